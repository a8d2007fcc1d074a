#pragma once
// The agent report layer (class id 8195): frames report batches for the report agent and hands its
// acknowledgements to the listener. It only frames and unframes; its owner decides what to send and
// when to close.
//
// What arrives is checked before it is read: a payload above the agent protocol's limit (64 KiB), an
// acknowledgement without its byte, or a frame of any other group or type closes the connection.
//
// Worker thread, under the shared lock.

#include "net/kmIAgentLayer.h"
#include "net/nwIAgentListener.h"
#include "net/nwTApplicationLayer.h"

#include <cstdint>

class nwCAgentLayer : public nwTApplicationLayer<kmIAgentLayer> {
public:
    static kmIUnknown* CreateInstance() { return CreateLayer<nwCAgentLayer>(); }

    // kmIAgentLayer
    kmResult SetListener(nwIAgentListener* listener, void* user) override;
    kmResult SendReport(const nwAgentReportBatch& batch) override;

    // Layer-side view
    bool OnConnected() override;
    void OnClosed() override;
    bool OnConnectFailed() override;
    bool OnReceiveTimeout() override;
    bool RegisterHandlers() override;

private:
    friend class nwTApplicationLayer<kmIAgentLayer>;

    nwCAgentLayer() = default;
    ~nwCAgentLayer() override = default;

    static void OnAckFrame(const uint8_t* payload, int32_t length, void* user);

    nwIAgentListener* m_listener = nullptr; // not counted
    void* m_user = nullptr;
};
