#pragma once
// The public face of the agent report layer (class id 8195), in slot order.
//
// The report protocol is framed (see net/nwCStreamDispatcher.h) in group 768:
//   to the agent:   type 154, payload u32 record count n, then n records of 298 bytes back to back
//   from the agent: type 131, payload u8 acknowledgement (further bytes are ignored)
// The agent answers each report message with one acknowledgement.

#include "core/kmIUnknown.h"

#include <cstdint>

class nwIAgentListener;

constexpr uint16_t NW_AGENT_MSG_REPORT = 154;
constexpr uint16_t NW_AGENT_MSG_ACK = 131;
constexpr int32_t NW_AGENT_RECORD_SIZE = 298;
// The most records one report message can carry within the agent protocol's payload limit.
constexpr uint32_t NW_AGENT_MAX_RECORDS_PER_MESSAGE = 219;

struct nwAgentReportBatch {
    uint32_t count = 0;
    const uint8_t* records = nullptr; // count * NW_AGENT_RECORD_SIZE bytes
};

class kmIAgentLayer : public kmIUnknown {
public:
    // Not counted; `user` is handed back on every listener call.
    virtual kmResult SetListener(nwIAgentListener* listener, void* user) = 0;
    // Sends the batch as one report message. NW_E_FAIL for an empty or oversized batch (more than
    // NW_AGENT_MAX_RECORDS_PER_MESSAGE records), or without a connection.
    virtual kmResult SendReport(const nwAgentReportBatch& batch) = 0;
};
