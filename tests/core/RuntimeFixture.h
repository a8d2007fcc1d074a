#pragma once
// A running network runtime on the test thread, a loop pump that waits for a condition, and a loopback
// listener to connect to.

#include "TestClock.h"
#include "TestLayer.h"
#include "core/CDax.h"
#include "core/cpCMutex.h"
#include "core/cpCQoS.h"
#include "core/cpCQoSContext.h"
#include "platform/MessageLoop.h"
#include "platform/ThreadId.h"
#include "tests/support/LoopWait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

namespace qm::test {

class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 16)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(m_fd, backlog), 0);
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~LoopbackListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    int Accept() { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

inline cpPeerAddress Loopback(uint16_t port)
{
    return cpPeerAddress{htonl(INADDR_LOOPBACK), port};
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestLayer::Register();
        ASSERT_TRUE(m_lock.Create(KM_CLSID_MUTEX));
        m_dax = std::make_unique<CDax>(m_lock);
        ASSERT_TRUE(m_dax->IsRunning());
    }
    void TearDown() override { m_dax.reset(); }

    cpCQoS* Table() { return cpCQoS::Instance(); }

    // A connection with a test layer on top, opened with the given strategy and mask.
    cpCQoSContext* NewConnection(kmSmartPtr& holder, int32_t strategy = 1, int32_t mask = 5)
    {
        EXPECT_TRUE(holder.Create(KM_CLSID_QOS_CONTEXT));
        auto* connection = holder.As<cpCQoSContext>();
        EXPECT_EQ(connection->Open(strategy, mask, nullptr), CP_OK);
        EXPECT_EQ(connection->AddLayer(kTestLayerClassId, 0), CP_OK);
        return connection;
    }
    static TestLayer* LayerOf(cpCQoSContext* connection)
    {
        kmIUnknown* top = connection->GetTopLayer();
        return dynamic_cast<TestLayer*>(top);
    }

    // Frozen unless a test moves it, so the runtime's own timers stay out of the way.
    TestClock m_clock{1700000000000};
    kmSmartPtr m_lock;
    std::unique_ptr<CDax> m_dax;
};

} // namespace qm::test
