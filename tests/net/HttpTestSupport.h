#pragma once
// What the HTTP and TLS layer tests share: a running network runtime on the test thread that trusts the
// suite's test CA, a loop pump that waits for a condition, a listener that records what it hears, and a
// plain TCP peer the test scripts byte by byte (for cases about read boundaries).

#include "core/CDax.h"
#include "core/cpCQoSContext.h"
#include "core/kmSmartPtr.h"
#include "net/Lib_SSL/COpenSSL.h"
#include "net/kmIHttpClientExLayer.h"
#include "net/nwCHttpClientExLayer.h"
#include "net/nwIHttpClientExEventListener.h"
#include "net/nwRegisterClasses.h"
#include "platform/MessageLoop.h"
#include "tests/support/LoopWait.h"
#include "tests/support/TestCa.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// Records every call in order. By default it sends the GET when connected and consumes all body bytes.
// It leaves its layer when it goes (the fixture keeps layers alive until the end of the test).
class RecordingListener : public nwIHttpClientExEventListener {
public:
    RecordingListener() = default;
    RecordingListener(const RecordingListener&) = delete;
    RecordingListener& operator=(const RecordingListener&) = delete;
    ~RecordingListener() override
    {
        if (layer)
            layer->SetListener(nullptr, nullptr);
    }

    kmIHttpClientExLayer* layer = nullptr;
    std::vector<std::string> events;
    std::string body;
    std::vector<int32_t> offers; // the length of every OnReceive
    int wrongUser = 0;
    // Answers how many of the offered bytes to take (default: all).
    std::function<int32_t(const uint8_t*, int32_t)> consume;
    std::function<void()> onConnected;
    std::function<void()> onResponseHeader;
    std::function<void()> onSendReady;

    void* User() { return &events; }

    void OnConnected(void* user) override
    {
        Note(user, "connected");
        if (onConnected)
            onConnected();
        else if (layer)
            layer->SendGet();
    }
    void OnResponseHeader(void* user) override
    {
        Note(user, "header");
        if (onResponseHeader)
            onResponseHeader();
    }
    int32_t OnReceive(void* user, const uint8_t* bytes, int32_t length) override
    {
        if (user != User())
            ++wrongUser;
        offers.push_back(length);
        int32_t taken = consume ? consume(bytes, length) : length;
        if (taken > 0)
            body.append(reinterpret_cast<const char*>(bytes), size_t(taken));
        return taken;
    }
    void OnResponseComplete(void* user) override { Note(user, "complete"); }
    void OnSendReady(void* user) override
    {
        Note(user, "send-ready");
        if (onSendReady)
            onSendReady();
    }
    void OnClosed(void* user) override { Note(user, "closed"); }
    void OnConnectFailed(void* user) override { Note(user, "connect-failed"); }
    void OnReceiveTimeout(void* user) override { Note(user, "timeout"); }
    void OnHostUnreachable(void* user) override { Note(user, "unreachable"); }

    int Count(std::string_view event) const
    {
        int n = 0;
        for (const std::string& e : events)
            n += e == event;
        return n;
    }
    bool Closed() const { return Count("closed") > 0; }
    bool Completed() const { return Count("complete") > 0; }

private:
    void Note(void* user, const char* event)
    {
        if (user != User())
            ++wrongUser;
        events.emplace_back(event);
    }
};

// The network runtime on the test thread, trusting the suite's test CA (through QUILLMARK_CA_FILE, read
// when the runtime starts). Connections made through the fixture are closed before the runtime goes.
class NetRuntimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_ca = new TestCa();
        ::setenv(COpenSSL::kExtraCaFileVariable, s_ca->CaCertificate().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        ::unsetenv(COpenSSL::kExtraCaFileVariable);
        delete s_ca;
        s_ca = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_ca->Ok()) << s_ca->Error();
        nwRegisterClasses();
        ASSERT_TRUE(m_lock.Create(KM_CLSID_MUTEX));
        m_dax = std::make_unique<CDax>(m_lock);
        ASSERT_TRUE(m_dax->IsRunning());
    }
    void TearDown() override
    {
        for (kmSmartPtr& connection : m_connections)
            if (auto* c = connection.As<kmIQoSContext>())
                c->Close();
        m_connections.clear();
        m_dax.reset();
    }

    static const TestCa& Ca() { return *s_ca; }

    // A connection opened as the library opens HTTP connections (unlimited strategy, mask 5) with a
    // layer of `classId` on top. The fixture keeps it and closes it at the end of the test.
    cpCQoSContext* NewConnection(uint32_t classId = KM_CLSID_HTTP_CLIENT_LAYER)
    {
        kmSmartPtr holder;
        EXPECT_TRUE(holder.Create(KM_CLSID_QOS_CONTEXT));
        auto* connection = holder.As<cpCQoSContext>();
        EXPECT_EQ(connection->Open(1, CP_EVENT_CONNECT_FAILED | CP_EVENT_IDLE, nullptr), CP_OK);
        EXPECT_EQ(connection->AddLayer(classId, 0), CP_OK);
        m_connections.push_back(holder);
        return connection;
    }

    // An HTTP client layer on a new connection, listened to by `listener`.
    kmIHttpClientExLayer* NewHttpLayer(RecordingListener& listener, cpCQoSContext** connectionOut = nullptr)
    {
        cpCQoSContext* connection = NewConnection();
        auto* layer = dynamic_cast<kmIHttpClientExLayer*>(connection->GetTopLayer());
        EXPECT_NE(layer, nullptr);
        if (layer)
            layer->SetListener(&listener, listener.User());
        listener.layer = layer;
        if (connectionOut)
            *connectionOut = connection;
        return layer;
    }

    // Opens `url` with the HTTP layer and pumps until the connection has closed or the response is
    // complete.
    void Fetch(RecordingListener& listener, const std::string& url, cpCQoSContext** connectionOut = nullptr)
    {
        kmIHttpClientExLayer* layer = NewHttpLayer(listener, connectionOut);
        ASSERT_NE(layer, nullptr);
        ASSERT_EQ(layer->Open(url.c_str()), NW_OK) << url;
        ASSERT_TRUE(PumpUntil([&] { return listener.Closed() || listener.Completed(); })) << url;
    }

    kmSmartPtr m_lock;
    std::unique_ptr<CDax> m_dax;
    std::vector<kmSmartPtr> m_connections;

private:
    static inline TestCa* s_ca = nullptr;
};

// A plain TCP peer on 127.0.0.1 that the test drives byte by byte from the loop thread; every call is
// non-blocking, so it can sit in a PumpUntil condition.
class ScriptedPeer {
public:
    ScriptedPeer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 4) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return;
        m_port = ntohs(addr.sin_port);
    }
    ~ScriptedPeer()
    {
        Close();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t Port() const { return m_port; }
    std::string Url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

    // True once a client is accepted and its request's header block has arrived.
    bool RequestArrived()
    {
        if (m_fd < 0) {
            m_fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (m_fd < 0)
                return false;
        }
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0)
            request.append(buffer, size_t(n));
        return request.find("\r\n\r\n") != std::string::npos;
    }

    // Sends all of `bytes` (waiting for room when the socket is full). False when the client is gone.
    bool Write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(size_t(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return false;
        }
        return true;
    }

    // True once the client has closed its end (or reset it).
    bool ClientClosed()
    {
        if (m_fd < 0)
            return false;
        char buffer[4096];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0)
            request.append(buffer, size_t(n));
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    std::string request;

private:
    int m_listener = -1;
    int m_fd = -1;
    uint16_t m_port = 0;
};

} // namespace qm::test
