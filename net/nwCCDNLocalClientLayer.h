#pragma once
// The local engine client layer (class id 8213): turns its owner's requests into engine protocol frames
// and the engine's frames into listener calls. Every message stands alone; the layer keeps no protocol
// state. All encoding and decoding is the codec's (net/EngineProtocol.h).
//
// What arrives is checked before it is used: a payload above 1 MiB, a type the library does not receive,
// or a payload the codec finds malformed closes the connection.
//
// Worker thread, under the shared lock.

#include "net/kmICDNLocalClientLayer.h"
#include "net/nwICDNLocalClientEventListener.h"
#include "net/nwTApplicationLayer.h"

#include <cstdint>

class nwCCDNLocalClientLayer : public nwTApplicationLayer<kmICDNLocalClientLayer> {
public:
    static kmIUnknown* CreateInstance() { return CreateLayer<nwCCDNLocalClientLayer>(); }

    // kmICDNLocalClientLayer
    kmResult SetListener(nwICDNLocalClientEventListener* listener, void* user) override;
    kmResult SendJobMode(const nwEngine::JobMode& record) override;
    kmResult SendJobText(const nwEngine::JobText& record) override;
    kmResult SendJob(const nwEngine::Job& record) override;
    kmResult SendJobHeader(const nwEngine::JobHeader& record) override;
    kmResult SendJobFile(const nwEngine::JobFile& record) override;
    kmResult SendJobEnd(const nwEngine::JobEnd& record) override;
    kmResult SendRemoveJob(const nwEngine::RemoveJob& record) override;
    kmResult SendServiceName(const char* name) override;
    kmResult SendJobControl(const nwEngine::JobControl& record) override;
    kmResult SendFirstStart(uint32_t jobKey) override;
    kmResult SendResumeAnswer(const nwEngine::ResumeAnswer& record) override;
    kmResult SendReconnectNotice() override;

    // Layer-side view
    bool OnConnected() override;
    void OnClosed() override;
    bool OnConnectFailed() override;
    bool RegisterHandlers() override;

private:
    friend class nwTApplicationLayer<kmICDNLocalClientLayer>;

    nwCCDNLocalClientLayer() = default;
    ~nwCCDNLocalClientLayer() override = default;

    template <class Message>
    kmResult Send(const Message& message);

    template <class Message, void (nwICDNLocalClientEventListener::*Slot)(void*, const Message&)>
    static void OnFrame(const uint8_t* payload, int32_t length, void* user);
    static void OnResumeQuestionFrame(const uint8_t* payload, int32_t length, void* user);

    nwICDNLocalClientEventListener* m_listener = nullptr; // not counted
    void* m_user = nullptr;
};
