// The TLS layer over real loopback connections: against the scripted fixture server, and against a
// small TLS peer of this file that can hold its answer back until the test lets it go, so that several
// records are waiting in the socket when the client reads.

#include "HttpTestSupport.h"

#include "net/Lib_SSL/COpenSSL.h"
#include "net/Lib_SSL/nwCSecureSocketClientLayer.h"
#include "net/nwLog.h"
#include "net/nwTApplicationLayer.h"
#include "tests/support/FixtureHttpServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <thread>

namespace qm::test {
namespace {

using Reply = FixtureHttpServer::Reply;

// A layer above TLS that records what reaches it and consumes everything.
class kmIProbeLayer : public kmIUnknown {};

// Stands in for the HTTP layer so that a test can see exactly what TLS hands up and when. The
// counters and text are plain members because the layer and the test both run on the loop thread.
// The two hooks run inside the layer's own callbacks, which lets a test act in the middle of a
// call from below.
class ProbeLayer : public nwTApplicationLayer<kmIProbeLayer> {
public:
    static constexpr uint32_t kClassId = 0x7F31;
    static kmIUnknown* CreateInstance() { return CreateLayer<ProbeLayer>(); }

    bool OnConnected() override
    {
        ++connected;
        if (onConnected)
            onConnected();
        return true;
    }
    int32_t OnReceive(const uint8_t* bytes, int32_t length) override
    {
        ++deliveries;
        received.append(reinterpret_cast<const char*>(bytes), size_t(length));
        // Runs after the bytes are stored but before this call returns, so a hook that closes the
        // connection does so while the TLS layer is still delivering.
        if (onReceive)
            onReceive();
        return length;
    }
    void OnClosed() override { ++closed; }

    void Send(const std::string& text)
    {
        // The buffer only points into the text, and callers pass temporaries, so the pointer is
        // good only until this call returns.
        SendDown(nwBuffer{reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size())});
    }

    int connected = 0;
    int deliveries = 0;
    int closed = 0;
    std::string received;
    std::function<void()> onConnected;
    std::function<void()> onReceive;
};

// A TLS peer: for each connection it completes the handshake, notes the SNI name, reads the request,
// waits for Go() (when asked to), writes `records` records of `recordSize` bytes back to back, and
// waits for the client to close.
class RecordTlsServer {
public:
    // The socket is already listening when the constructor returns, so a client may connect at
    // once, even before the thread reaches accept. m_go starts as the opposite of waitForGo:
    // without a wait, the gate is open from the beginning.
    RecordTlsServer(const TestCa& ca, int records, size_t recordSize, bool waitForGo)
        : m_records(records), m_recordSize(recordSize), m_go(!waitForGo)
    {
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(m_ctx, ca.ServerCertificate().c_str());
        SSL_CTX_use_PrivateKey_file(m_ctx, ca.ServerKey().c_str(), SSL_FILETYPE_PEM);
        // A TLS 1.3 server otherwise sends session tickets after the handshake. With none, the
        // only application-phase records the client gets are the payload, which keeps the record
        // counts exact.
        SSL_CTX_set_num_tickets(m_ctx, 0);
        // A client that drops the TCP connection without a TLS close alert then counts as an
        // ordinary end of stream.
        SSL_CTX_set_options(m_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length);
        // The port was left at zero for bind, so the kernel chose a free one, and getsockname has
        // just read it back.
        m_port = ntohs(addr.sin_port);
        // Started last, since Run() uses the context and the listening socket straight away.
        m_thread = std::thread([this] { Run(); });
    }
    ~RecordTlsServer()
    {
        // The flag goes up before Go(), so a server thread woken from its wait sees it and skips
        // the records. The join must come before the listener is closed and the context freed,
        // because the thread uses both.
        m_stop = true;
        Go();
        ::shutdown(m_serving.load(), SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        SSL_CTX_free(m_ctx);
    }

    uint16_t Port() const { return m_port; }
    // Builds the text the client should end up with, using the same letter rule as Serve(); change
    // both together. Record 0 is all 'a', record 25 all 'z', record 26 'a' again, so neighbouring
    // records differ and a lost or swapped one shows in the comparison.
    std::string Payload() const
    {
        std::string all;
        for (int i = 0; i < m_records; ++i)
            all += std::string(m_recordSize, char('a' + i % 26));
        return all;
    }
    int Requests() const { return m_requests.load(); }
    // The gate stays open once opened: nothing sets m_go back, so later connections to the same
    // server do not wait.
    void Go()
    {
        std::lock_guard lock(m_mutex);
        m_go = true;
        m_changed.notify_all();
    }
    // The count is of connections whose records have all been written, not of records. The call
    // blocks its thread for up to 20 seconds, so when the loop thread makes it, the client cannot
    // read in the meantime.
    bool WaitWritten(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_written >= count; });
    }
    std::vector<std::string> ServerNames()
    {
        std::lock_guard lock(m_mutex);
        return m_names;
    }

private:
    void Run()
    {
        // Writes to a peer that has gone must fail, not kill the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // The mask belongs to this thread alone; the rest of the test process keeps its own signal
        // handling.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            // The 50 ms limit is what lets the loop notice m_stop when no client comes.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            // The accepted socket is left blocking, so each SSL call in Serve() waits for its data
            // and needs no retry loop.
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            m_serving = fd;
            // Connections are served one after another: a second client gets no handshake until
            // the first has closed or timed out.
            Serve(fd);
            m_serving = -1;
        }
    }

    void Serve(int fd)
    {
        // Limits each wait for the client to 20 seconds, so a silent one cannot hold the thread
        // for good.
        timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        // A failed handshake goes straight to the clean-up and leaves the names, the request count
        // and the written count untouched.
        if (SSL_accept(ssl) == 1) {
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard lock(m_mutex);
                // OpenSSL gives null when the client sent no server name. It is stored as an empty
                // string so that each completed handshake has its entry, in order.
                m_names.push_back(name ? name : "");
            }
            std::string request;
            char buffer[4096];
            int n;
            while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
                request.append(buffer, size_t(n));
            // Counted before the wait below, so a test that sees Requests() reach 1 knows the
            // answer is still being held back.
            ++m_requests;
            {
                std::unique_lock lock(m_mutex);
                // After 20 seconds the records go out even if Go() was not called.
                m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_go; });
            }
            for (int i = 0; i < m_records && !m_stop; ++i) {
                std::string record(m_recordSize, char('a' + i % 26));
                // One SSL_write of at most 16384 bytes makes one TLS record, so the 300-byte and
                // 2-byte sizes used here give exactly one record per turn.
                SSL_write(ssl, record.data(), int(record.size()));
            }
            {
                std::lock_guard lock(m_mutex);
                ++m_written;
                m_changed.notify_all();
            }
            // Keeps the connection open until the client leaves, so the client does not meet a
            // close while it is still reading the payload.
            while (!m_stop && SSL_read(ssl, buffer, sizeof buffer) > 0) {}
        }
        // OpenSSL's error queue is per thread and this thread goes on to the next connection, so
        // leftovers must not carry over.
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    }

    int m_records;
    size_t m_recordSize;
    SSL_CTX* m_ctx = nullptr;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_serving{-1}; // the connection being served, shut down on stop
    // Guards m_go, m_written and m_names, which the server thread and the test thread share; the
    // atomics above are used without it.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_go;
    int m_written = 0;
    std::vector<std::string> m_names;
    std::thread m_thread;
};

class TlsLayerTest : public NetRuntimeTest {
protected:
    void SetUp() override
    {
        NetRuntimeTest::SetUp();
        // The connection creates its layers by class id, so the probe must be registered before
        // ConnectProbe asks for one.
        kmRegisterClass(ProbeLayer::kClassId, &ProbeLayer::CreateInstance);
    }

    // A connection with the probe on top of a TLS layer, connecting to 127.0.0.1:port as `host`.
    ProbeLayer* ConnectProbe(const char* host, uint16_t port, cpCQoSContext** connectionOut,
                             nwCSecureSocketClientLayer** tlsOut, bool connect = true)
    {
        // The probe goes in first and TLS is then added at position 1, beneath it, so GetTopLayer
        // still returns the probe at the end.
        cpCQoSContext* connection = NewConnection(ProbeLayer::kClassId);
        EXPECT_EQ(connection->AddLayer(KM_CLSID_SECURE_SOCKET_CLIENT_LAYER, 1), CP_OK);
        // Set before connecting, because the handshake needs the name. The address dialled is
        // loopback whatever the host says, so tests can vary the name alone.
        EXPECT_EQ(connection->SetHost(host), CP_OK);
        kmIUnknown* tls = nullptr;
        connection->GetLayer(KM_CLSID_SECURE_SOCKET_CLIENT_LAYER, &tls);
        *tlsOut = dynamic_cast<nwCSecureSocketClientLayer*>(tls);
        *connectionOut = connection;
        if (connect) {
            // The address is in network byte order but the port in host order, as the servers'
            // Port() returns it.
            cpPeerAddress peer{htonl(INADDR_LOOPBACK), port};
            EXPECT_EQ(connection->Connect(&peer), CP_OK);
        }
        return dynamic_cast<ProbeLayer*>(connection->GetTopLayer());
    }
};

TEST_F(TlsLayerTest, DataSentBeforeTheHandshakeGoesOutAfterItInOrder)
{
    FixtureHttpServer server;
    server.Route("/q", Reply::Ok("pong"));
    ASSERT_TRUE(server.StartTls(Ca().ServerCertificate(), Ca().ServerKey()));

    cpCQoSContext* connection = nullptr;
    nwCSecureSocketClientLayer* tls = nullptr;
    ProbeLayer* probe = ConnectProbe("127.0.0.1", server.Port(), &connection, &tls);
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(tls, nullptr);
    bool verifiedWhenConnected = false;
    // Sampled inside the callback: a check after the pump would pass even if the probe had been
    // told too early.
    probe->onConnected = [&] { verifiedWhenConnected = tls->IsHandshakeDone(); };

    const std::string parts[] = {"GET /q HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "X-Order: 1\r\n", "\r\n"};
    // The loop is not pumped between Connect and these sends, so the handshake cannot have
    // finished and the four pieces must wait in the TLS layer as four entries.
    for (const std::string& part : parts)
        probe->Send(part);
    EXPECT_FALSE(tls->IsHandshakeDone());
    EXPECT_EQ(tls->QueuedEntries(), 4u);

    ASSERT_TRUE(PumpUntil([&] { return probe->received.find("pong") != std::string::npos; }));
    EXPECT_EQ(probe->connected, 1);
    EXPECT_TRUE(verifiedWhenConnected) << "the layers above hear of the connection once TLS is up";
    EXPECT_EQ(tls->QueuedEntries(), 0u);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, parts[0] + parts[1] + parts[2] + parts[3]);
}

// One server identity and the host a client asks for. The host goes into the URL and is what the
// certificate is checked against; both spellings lead to the local machine.
struct VerifyCase {
    const char* name;
    std::string certificate;
    std::string key;
    const char* host;
    bool accepted;
};

TEST_F(TlsLayerTest, OnlyAVerifiedChainForTheHostIsAccepted)
{
    const VerifyCase cases[] = {
        {"trusted, by address", Ca().ServerCertificate(), Ca().ServerKey(), "127.0.0.1", true},
        {"trusted, by name", Ca().ServerCertificate(), Ca().ServerKey(), "localhost", true},
        {"untrusted chain", Ca().UntrustedServerCertificate(), Ca().UntrustedServerKey(), "127.0.0.1", false},
        {"untrusted chain, by name", Ca().UntrustedServerCertificate(), Ca().UntrustedServerKey(), "localhost", false},
        {"another host's certificate", Ca().OtherHostCertificate(), Ca().OtherHostKey(), "127.0.0.1", false},
        {"another host's certificate, by name", Ca().OtherHostCertificate(), Ca().OtherHostKey(), "localhost", false},
    };
    for (const VerifyCase& c : cases) {
        FixtureHttpServer server;
        server.Route("/f", Reply::Ok("secret body"));
        ASSERT_TRUE(server.StartTls(c.certificate, c.key)) << c.name;
        RecordingListener listener;
        std::string url = std::string("https://") + c.host + ":" + std::to_string(server.Port()) + "/f";
        // Fetch ends on completion or on close, so accepted and refused cases can share it.
        Fetch(listener, url);
        if (c.accepted) {
            EXPECT_TRUE(listener.Completed()) << c.name;
            EXPECT_EQ(listener.body, "secret body") << c.name;
            continue;
        }
        // The listener sends its GET from OnConnected, so the absence of "connected" also means
        // that no request was ever made.
        EXPECT_EQ(listener.events, std::vector<std::string>{"closed"}) << c.name << ": nothing but the close";
        EXPECT_TRUE(listener.offers.empty()) << c.name;
        // An entry for the refused connection is allowed; what must not be there is any request
        // byte in it.
        for (const auto& request : server.Requests())
            EXPECT_TRUE(request.raw.empty()) << c.name << ": no request may leave before verification";
    }
}

TEST_F(TlsLayerTest, SeveralRecordsInOneReadAreAllDecrypted)
{
    // 40 records of 300 bytes make 12000 bytes of plain text, held back until Go().
    RecordTlsServer server(Ca(), 40, 300, true);
    cpCQoSContext* connection = nullptr;
    nwCSecureSocketClientLayer* tls = nullptr;
    ProbeLayer* probe = ConnectProbe("localhost", server.Port(), &connection, &tls);
    probe->onConnected = [&] { probe->Send("GET / HTTP/1.1\r\n\r\n"); };
    // The pump has to finish the handshake and deliver the request first, since the server waits
    // for Go() only after reading it.
    ASSERT_TRUE(PumpUntil([&] { return server.Requests() == 1; }));

    // Everything is in the client's socket before the client reads any of it.
    server.Go();
    // Blocks the loop thread, which is why the client reads nothing while the records pile up.
    ASSERT_TRUE(server.WaitWritten(1));
    // At least, not exactly, the expected size: surplus bytes end the wait too and then fail the
    // comparison below.
    ASSERT_TRUE(PumpUntil([&] { return probe->received.size() >= server.Payload().size(); }));
    EXPECT_EQ(probe->received, server.Payload());
    EXPECT_EQ(probe->deliveries, 40) << "one delivery per record";
    EXPECT_EQ(connection->ReceiveBuffer().length, 0) << "all ciphertext consumed";
}

TEST_F(TlsLayerTest, SniCarriesTheHostNameButNeverAnAddress)
{
    // The gate is open from the start, and the answer is a single record, "aa", just enough to
    // show that the connection works.
    RecordTlsServer server(Ca(), 1, 2, false);
    for (const char* host : {"localhost", "127.0.0.1"}) {
        cpCQoSContext* connection = nullptr;
        nwCSecureSocketClientLayer* tls = nullptr;
        ProbeLayer* probe = ConnectProbe(host, server.Port(), &connection, &tls);
        probe->onConnected = [&] { probe->Send("GET / HTTP/1.1\r\n\r\n"); };
        ASSERT_TRUE(PumpUntil([&] { return probe->received.size() == 2; })) << host;
        // The server handles one connection at a time and is waiting for this one to end, so the
        // next host would get no handshake without the close.
        connection->Close();
    }
    // TLS allows only DNS names in the server name field, so the connection made by address must
    // have sent none, recorded as "".
    EXPECT_EQ(server.ServerNames(), (std::vector<std::string>{"localhost", ""}));
}

TEST_F(TlsLayerTest, CloseDuringTheReadKeepsTheSessionUntilTheCallReturns)
{
    FixtureHttpServer server;
    server.Route("/f", Reply::Ok(std::string(200 * 1024, 'x')));
    ASSERT_TRUE(server.StartTls(Ca().ServerCertificate(), Ca().ServerKey()));
    // The count covers the whole process, so it has to start at zero for the values below to mean
    // this session.
    ASSERT_EQ(COpenSSL::LiveCount(), 0);

    cpCQoSContext* connection = nullptr;
    nwCSecureSocketClientLayer* tls = nullptr;
    ProbeLayer* probe = ConnectProbe("127.0.0.1", server.Port(), &connection, &tls);
    probe->onConnected = [&] { probe->Send("GET /f HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); };
    int liveInside = -1;
    bool sessionInside = false;
    probe->onReceive = [&] {
        // Closes from within the TLS layer's own delivery. Freeing the session here would pull it
        // from under the decrypting code further up the call stack, so the two samples that follow
        // must still find it alive.
        connection->Close();
        liveInside = COpenSSL::LiveCount();
        sessionInside = tls->HasSession();
    };
    ASSERT_TRUE(PumpUntil([&] { return probe->closed == 1; }));
    EXPECT_EQ(liveInside, 1);
    EXPECT_TRUE(sessionInside) << "released only once the call has returned";
    // The fixture still holds the connection and its layers after Close(), so the TLS layer can be
    // asked about its session.
    EXPECT_FALSE(tls->HasSession());
    EXPECT_EQ(COpenSSL::LiveCount(), 0);
    PumpFor(100);
    // The body is 204800 bytes, at least 13 records of up to 16384, so plenty was left to deliver
    // when the first delivery closed the connection. The extra pumping gives a stray one time to
    // appear.
    EXPECT_EQ(probe->deliveries, 1) << "nothing is delivered after the close";
}

std::mutex g_logMutex;
std::vector<std::string> g_log;

// The sink is a plain function with no user pointer, so the lines go to a global. Each message is
// copied into a string and need not outlive the call.
void CaptureLog(const char* message)
{
    std::lock_guard lock(g_logMutex);
    g_log.emplace_back(message);
}

size_t CountPemBlocks(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    size_t count = 0;
    std::string all = text.str();
    // Stepping one character past each match keeps find from returning it again. A file that
    // cannot be opened leaves the text empty and counts 0.
    for (size_t at = 0; (at = all.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at)
        ++count;
    return count;
}

TEST_F(TlsLayerTest, TrustListIsTheBundlePlusTheAddedFileEachLogged)
{
    // The added file: a broken entry, then the test CA.
    std::ifstream caFile(Ca().CaCertificate());
    std::stringstream ca;
    ca << caFile.rdbuf();
    std::string extra = Ca().Folder() + "/extra.pem";
    std::ofstream(extra) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
                         << ca.str();

    // The trust list lasts as long as the runtime, so the runtime must go down and come up again
    // for the changed file setting to take effect.
    m_dax.reset();
    EXPECT_EQ(COpenSSL::TrustListSize(), 0u) << "the runtime's teardown drops the trust list";
    ::setenv(COpenSSL::kExtraCaFileVariable, extra.c_str(), 1);
    g_log.clear();
    // Installed before the runtime starts, so that a list loaded too early would show up in the
    // log.
    nwSetLogSink(&CaptureLog);
    m_dax = std::make_unique<CDax>(m_lock);
    ASSERT_TRUE(m_dax->IsRunning());
    EXPECT_EQ(COpenSSL::TrustListSize(), 0u) << "a runtime that makes no TLS session never loads it";
    EXPECT_TRUE(g_log.empty());
    // The first session loads it.
    auto ignore = [](const uint8_t*, int32_t, void*) {};
    // The returned session is dropped at once; only the loading it sets off matters here.
    EXPECT_NE(COpenSSL::Create(
                  "localhost", ignore, ignore, [](void*) {}, nullptr),
              nullptr);
    // The sink and the variable are both process-wide. The sink is removed so later messages do
    // not reach g_log, and the variable goes back to the plain test CA because the suite sets it
    // only once, before its first test.
    nwSetLogSink(nullptr);
    ::setenv(COpenSSL::kExtraCaFileVariable, Ca().CaCertificate().c_str(), 1);

    size_t bundle = CountPemBlocks(COpenSSL::BundlePath());
    // The added file holds two entries, but the broken one counts neither here nor in the log,
    // hence plus one and not plus two.
    EXPECT_EQ(COpenSSL::TrustListSize(), bundle + 1);
    ASSERT_EQ(g_log.size(), bundle + 1);
    for (const std::string& line : g_log)
        EXPECT_EQ(line.rfind("Add Certificate Ok - ", 0), 0u) << line;
    // The test CA comes last because the added file is read after the bundle.
    EXPECT_EQ(g_log.back(), "Add Certificate Ok - Test CA\n");
}

TEST_F(TlsLayerTest, AServerOfferingOnlyTls11IsRefusedAndTheCauseLogged)
{
    for (int version : {TLS1_1_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_1_VERSION ? "TLS 1.1" : "TLS 1.2");
        FixtureHttpServer server;
        server.Route("/f", Reply::Ok("secret body"));
        ASSERT_TRUE(server.StartTlsOnly(Ca().ServerCertificate(), Ca().ServerKey(), version));
        RecordingListener listener;
        {
            std::lock_guard lock(g_logMutex);
            g_log.clear();
        }
        // Captures only around the fetch, so messages from starting the server or from the next
        // turn stay out of the count.
        nwSetLogSink(&CaptureLog);
        Fetch(listener, server.Url("/f"));
        nwSetLogSink(nullptr);
        if (version == TLS1_2_VERSION) {
            // The same server at 1.2 is fine: the refusal is the version's alone.
            EXPECT_TRUE(listener.Completed());
            EXPECT_EQ(listener.body, "secret body");
            continue;
        }
        EXPECT_EQ(listener.events, std::vector<std::string>{"closed"});
        for (const auto& request : server.Requests())
            EXPECT_TRUE(request.raw.empty()) << "no request over TLS 1.1";
        std::lock_guard lock(g_logMutex);
        size_t causes = 0;
        // A search from position 0 that returns 0 means the line starts with this text. The prefix
        // stops before the cause itself, whose wording is left open.
        for (const std::string& line : g_log)
            causes += line.rfind("[TessloadLib] Cause: TLS handshake with 127.0.0.1: ", 0) == 0;
        EXPECT_EQ(causes, 1u);
    }
}

TEST_F(TlsLayerTest, SessionOutlivingTheRuntimeIsFreedSafelyAndTheRuntimeStartsAgain)
{
    // Declared before the sessions, which hold a pointer to it, so it is destroyed after them.
    std::string sent;
    auto sendDown = [](const uint8_t* data, int32_t length, void* user) {
        static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), size_t(length));
    };
    auto deliverUp = [](const uint8_t*, int32_t, void*) {};
    auto finished = [](void*) {};
    std::unique_ptr<COpenSSL> session = COpenSSL::Create("localhost", sendDown, deliverUp, finished, &sent);
    ASSERT_NE(session, nullptr);
    int32_t consumed = -1;
    // A TLS client speaks first, so a call with no input is enough to produce the opening message
    // through sendDown. Starting consumed at -1 shows that the call really sets it to 0.
    EXPECT_EQ(session->Handshake(nullptr, 0, consumed), COpenSSL::Result::kWantMore);
    EXPECT_EQ(consumed, 0);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(uint8_t(sent[0]), 0x16) << "the first flight is a handshake record";

    m_dax.reset(); // TLS clean-up runs while the session still exists
    // With no runtime up, a new session must be refused, though the old one still exists.
    EXPECT_EQ(COpenSSL::Create("localhost", sendDown, deliverUp, finished, &sent), nullptr);
    // The point of the test: the session is freed when the runtime it was made under has already
    // gone.
    session.reset();

    m_dax = std::make_unique<CDax>(m_lock);
    ASSERT_TRUE(m_dax->IsRunning());
    // Shows that the earlier teardown and the late release left nothing behind that stops a second
    // runtime from making sessions.
    EXPECT_NE(COpenSSL::Create("localhost", sendDown, deliverUp, finished, &sent), nullptr);
    EXPECT_EQ(COpenSSL::Create("", sendDown, deliverUp, finished, &sent), nullptr) << "no host, nothing to verify";
}

} // namespace
} // namespace qm::test
