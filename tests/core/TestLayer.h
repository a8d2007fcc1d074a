/*
 * Stands in for a protocol layer above a connection. Rate, mask, connect, close and downward calls
 * go on to the connection given to SetConnection, while selected notifications are written to
 * public fields for the test to inspect. Register must run before the layer can be created by its
 * class id.
 */
#pragma once
// A protocol layer for connection tests: records every notification and consumes received bytes by a
// rule the test sets.

#include "core/kmIQoSContext.h"
#include "core/kmSmartPtr.h"

#include <functional>
#include <string>
#include <vector>

namespace qm::test {

constexpr uint32_t kTestLayerClassId = 0x7F10;

class TestLayer : public kmTRefCounted<nwIQoSNetStack> {
public:
    static void Register();
    static kmIUnknown* CreateInstance() { return new TestLayer(); }

    kmResult QueryInterface(uint32_t id, void** out) override
    {
        if (id == NW_IID_QOS_NET_STACK) {
            *out = static_cast<nwIQoSNetStack*>(this);
            return NW_OK;
        }
        *out = nullptr;
        return NW_E_FAIL;
    }
    kmResult GetReceiveRate(int32_t* out) override { return m_connection->GetReceiveRate(out); }
    kmResult GetSendRate(int32_t* out) override { return m_connection->GetSendRate(out); }
    // Reports success but drops the buffer; SendDown is the call that passes bytes to the
    // connection.
    kmResult SendFromAbove(const nwBuffer&) override { return NW_OK; }
    kmResult Close() override { return m_connection->Close(); }
    bool OnConnected() override
    {
        events.push_back("connected");
        return true;
    }
    bool OnHostUnreachable() override
    {
        events.push_back("unreachable");
        return true;
    }
    bool OnEvent(int32_t kind) override
    {
        events.push_back("event " + std::to_string(kind));
        // The event is recorded first, so onSendReady already finds it in events.
        if (kind == 2 && onSendReady)
            onSendReady();
        return true;
    }
    // Logs the offered length before asking consume, so refused deliveries show up too. If 10
    // bytes arrive and consume answers 3, deliveries gets 10, received gains the first 3 bytes and
    // 3 is returned. Zero or a negative answer stores nothing and is returned unchanged. The
    // answer must not exceed length, or the append would read past the buffer.
    int32_t OnReceive(const uint8_t* bytes, int32_t length) override
    {
        deliveries.push_back(length);
        int32_t take = consume ? consume(length) : length;
        if (take > 0)
            received.append(reinterpret_cast<const char*>(bytes), size_t(take));
        return take;
    }
    void OnClose() override { events.push_back("close"); }
    kmResult SetEventMask(int32_t bits) override { return m_connection->SetEventMask(bits); }
    kmResult AddEventMask(int32_t bits) override { return m_connection->AddEventMask(bits); }
    kmResult RemoveEventMask(int32_t bits) override { return m_connection->RemoveEventMask(bits); }
    kmResult Connect(const cpPeerAddress& peer) override { return m_connection->Connect(&peer); }
    void NotifyConnected() override { m_connection->NotifyConnectedAbove(this); }
    int32_t DeliverUp(const uint8_t* bytes, int32_t length) override
    {
        return m_connection->DeliverFromLayer(this, bytes, length);
    }
    kmResult SendDown(const nwBuffer& buffer) override { return m_connection->SendFromLayer(this, buffer); }
    void OnClosed() override {}
    bool OnConnectFailed() override { return true; }
    bool OnSendReady() override { return true; }
    bool OnReceiveTimeout() override { return true; }
    bool OnEvent64() override { return true; }
    bool RegisterHandlers() override { return true; }
    void SetConnection(kmIQoSContext* connection) override { m_connection = connection; }

    // Compares the whole text, so an event must be given with its kind, as in "event 2".
    int Count(const std::string& event) const
    {
        int n = 0;
        for (const std::string& e : events)
            n += e == event;
        return n;
    }

    std::vector<std::string> events;
    std::vector<int32_t> deliveries;
    std::string received;
    // Left empty, it means that everything offered is taken.
    std::function<int32_t(int32_t)> consume;
    std::function<void()> onSendReady;

private:
    // Held as a plain pointer that this class never releases. The forwarding methods use it
    // unchecked, so SetConnection must come before them.
    kmIQoSContext* m_connection = nullptr;
};

inline void TestLayer::Register()
{
    kmRegisterClass(kTestLayerClassId, &TestLayer::CreateInstance);
}

} // namespace qm::test
