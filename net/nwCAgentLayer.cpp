/*
 * Frames batches of fixed-size records as single report messages and turns each acknowledgement
 * frame back into a listener call. SendReport builds the payload and passes it to the base's
 * SendFrame; answers return through the dispatcher to OnAckFrame, which RegisterHandlers must have
 * hooked up first. Connection events go straight to the listener, which is forgotten at close.
 */
#include "net/nwCAgentLayer.h"

#include "net/nwCStreamDispatcher.h"

#include <algorithm>
#include <vector>

// With 219 records the payload is 4 + 219 * 298 = 65,266 bytes, under the 64 KiB limit of 65,536;
// a 220th would make 65,564.
static_assert(4 + int64_t(NW_AGENT_MAX_RECORDS_PER_MESSAGE) * NW_AGENT_RECORD_SIZE <= NW_FRAME_MAX_PAYLOAD_AGENT,
              "a full report message fits the agent protocol's payload limit");
static_assert(4 + int64_t(NW_AGENT_MAX_RECORDS_PER_MESSAGE + 1) * NW_AGENT_RECORD_SIZE > NW_FRAME_MAX_PAYLOAD_AGENT,
              "the per-message record limit is the largest that fits");

kmResult nwCAgentLayer::SetListener(nwIAgentListener* listener, void* user)
{
    m_listener = listener;
    m_user = user;
    return NW_OK;
}

// The count goes out byte by byte, lowest first, whatever the host's byte order. Two records give
// a 4 + 596 = 600 byte payload starting 02 00 00 00.
kmResult nwCAgentLayer::SendReport(const nwAgentReportBatch& batch)
{
    // The upper bound also keeps the size small enough for the int32_t cast below.
    if (batch.count == 0 || batch.count > NW_AGENT_MAX_RECORDS_PER_MESSAGE || !batch.records)
        return NW_E_FAIL;
    const size_t recordBytes = size_t(batch.count) * NW_AGENT_RECORD_SIZE;
    std::vector<uint8_t> payload(4 + recordBytes);
    payload[0] = uint8_t(batch.count);
    payload[1] = uint8_t(batch.count >> 8);
    payload[2] = uint8_t(batch.count >> 16);
    payload[3] = uint8_t(batch.count >> 24);
    std::copy(batch.records, batch.records + recordBytes, payload.begin() + 4);
    return SendFrame(NW_AGENT_MSG_REPORT, payload.data(), int32_t(payload.size()), NW_FRAME_GROUP_AGENT);
}

bool nwCAgentLayer::RegisterHandlers()
{
    Dispatcher().SetMaxPayloadLength(NW_FRAME_MAX_PAYLOAD_AGENT);
    Dispatcher().RegisterHandler(NW_FRAME_GROUP_AGENT, NW_AGENT_MSG_ACK, &nwCAgentLayer::OnAckFrame, this, 1);
    return true;
}

// `user` is the layer pointer given at registration. The length test guards the read of
// payload[0].
void nwCAgentLayer::OnAckFrame(const uint8_t* payload, int32_t length, void* user)
{
    auto* self = static_cast<nwCAgentLayer*>(user);
    if (self->m_listener && length >= 1)
        self->m_listener->OnReply(self->m_user, payload[0]);
}

bool nwCAgentLayer::OnConnected()
{
    if (m_listener)
        m_listener->OnConnected(m_user);
    return true;
}

// The listener is cleared before the call, so it hears of the close once and nothing reaches it
// afterwards.
void nwCAgentLayer::OnClosed()
{
    nwIAgentListener* listener = m_listener;
    void* user = m_user;
    m_listener = nullptr;
    if (listener)
        listener->OnClosed(user);
}

bool nwCAgentLayer::OnConnectFailed()
{
    if (m_listener)
        m_listener->OnConnectFailed(m_user);
    return true;
}

bool nwCAgentLayer::OnReceiveTimeout()
{
    if (m_listener)
        m_listener->OnReceiveTimeout(m_user);
    return true;
}
