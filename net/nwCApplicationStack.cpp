/*
 * Supplies the behaviour a protocol layer inherits. Downward calls are handed to the connection,
 * which finds the neighbouring layer; upward events are split into hooks that answer true unless
 * overridden, so they travel on. SendFrame builds an outgoing frame and sends it through SendDown,
 * while OnReceive feeds arriving bytes to the embedded dispatcher. Both directions depend on the
 * pointer stored by SetConnection, which the forwarding calls test for null first.
 */
#include "net/nwCApplicationStack.h"

#include <algorithm>
#include <vector>

nwCApplicationStack::nwCApplicationStack() = default;

nwCApplicationStack::~nwCApplicationStack() = default;

// A failed query for an unknown id also clears *out, so the caller is not left with a stale
// pointer. No reference is added here.
kmResult nwCApplicationStack::QueryInterface(uint32_t id, void** out)
{
    if (!out)
        return NW_E_FAIL;
    if (id == NW_IID_QOS_NET_STACK) {
        *out = static_cast<nwIQoSNetStack*>(this);
        return NW_OK;
    }
    *out = nullptr;
    return NW_E_FAIL;
}

kmResult nwCApplicationStack::GetReceiveRate(int32_t* out)
{
    return m_connection ? m_connection->GetReceiveRate(out) : NW_E_FAIL;
}

kmResult nwCApplicationStack::GetSendRate(int32_t* out)
{
    return m_connection ? m_connection->GetSendRate(out) : NW_E_FAIL;
}

kmResult nwCApplicationStack::SendFromAbove(const nwBuffer&)
{
    return NW_E_FAIL;
}

kmResult nwCApplicationStack::Close()
{
    return m_connection ? m_connection->Close() : NW_E_FAIL;
}

bool nwCApplicationStack::OnHostUnreachable()
{
    return true;
}

// An unlisted kind answers true, so a layer that does not know an event still lets it travel up.
bool nwCApplicationStack::OnEvent(int32_t kind)
{
    switch (kind) {
    case CP_EVENT_CONNECT_FAILED:
        return OnConnectFailed();
    case CP_EVENT_SEND_READY:
        return OnSendReady();
    case CP_EVENT_IDLE:
        return OnReceiveTimeout();
    case NW_EVENT_64:
        return OnEvent64();
    default:
        return true;
    }
}

// The answer is what Parse writes to `consumed`, not its return value; starting from 0 means that
// nothing counts as taken unless Parse says so.
int32_t nwCApplicationStack::OnReceive(const uint8_t* bytes, int32_t length)
{
    int32_t consumed = 0;
    m_dispatcher.Parse(bytes, length, &consumed);
    return consumed;
}

// Parsing stops first because the concrete layer may drop its listener in OnClosed.
void nwCApplicationStack::OnClose()
{
    m_dispatcher.Stop();
    OnClosed();
}

kmResult nwCApplicationStack::SetEventMask(int32_t bits)
{
    return m_connection ? m_connection->SetEventMask(bits) : NW_E_FAIL;
}

kmResult nwCApplicationStack::AddEventMask(int32_t bits)
{
    return m_connection ? m_connection->AddEventMask(bits) : NW_E_FAIL;
}

kmResult nwCApplicationStack::RemoveEventMask(int32_t bits)
{
    return m_connection ? m_connection->RemoveEventMask(bits) : NW_E_FAIL;
}

kmResult nwCApplicationStack::Connect(const cpPeerAddress& peer)
{
    return m_connection ? m_connection->Connect(&peer) : NW_E_FAIL;
}

// Passing `this` tells the connection where in the stack to continue: the layers above this one
// are notified, not this one again.
void nwCApplicationStack::NotifyConnected()
{
    if (m_connection)
        m_connection->NotifyConnectedAbove(this);
}

int32_t nwCApplicationStack::DeliverUp(const uint8_t* bytes, int32_t length)
{
    return m_connection ? m_connection->DeliverFromLayer(this, bytes, length) : 0;
}

kmResult nwCApplicationStack::SendDown(const nwBuffer& buffer)
{
    return m_connection ? m_connection->SendFromLayer(this, buffer) : NW_E_FAIL;
}

bool nwCApplicationStack::OnConnectFailed()
{
    return true;
}

bool nwCApplicationStack::OnSendReady()
{
    return true;
}

bool nwCApplicationStack::OnReceiveTimeout()
{
    return true;
}

bool nwCApplicationStack::OnEvent64()
{
    return true;
}

bool nwCApplicationStack::RegisterHandlers()
{
    return true;
}

void nwCApplicationStack::SetConnection(kmIQoSContext* connection)
{
    m_connection = connection;
}

// The header's length is the padded total minus the 14 header bytes: a total of 24 announces 10.
// The receiver therefore sees the padding as payload and must find the real end from the message's
// own fields.
kmResult nwCApplicationStack::SendFrame(uint32_t type, const uint8_t* payload, int32_t payloadLength, uint16_t group)
{
    int32_t total = nwCStreamDispatcher::PaddedFrameLength(payloadLength);
    // The sign is tested before the total becomes a vector size. The type is tested because the
    // header field has 16 bits: 0x10001 would go out as type 1.
    if (total < 0 || type > 0xFFFF || (payloadLength > 0 && !payload) || !m_connection)
        return NW_E_FAIL;
    // Zero-filling the whole frame also makes the padding, since only the header and the payload
    // are written over it.
    std::vector<uint8_t> frame(size_t(total), 0);
    nwCStreamDispatcher::WriteHeader(frame.data(), group, uint16_t(type), uint32_t(total - NW_FRAME_HEADER_SIZE));
    if (payloadLength > 0)
        std::copy(payload, payload + payloadLength, frame.begin() + NW_FRAME_HEADER_SIZE);
    return kmSucceeded(SendDown(nwBuffer{frame.data(), total})) ? NW_OK : NW_E_FAIL;
}
