#pragma once
// The public face of the local engine client layer (class id 8213), in slot order. The messages and their
// fields are those of the engine protocol codec (net/EngineProtocol.h).
//
// Sends given before the connection is up are queued and go out in order once it is; after a failure they
// are dropped. Each answers NW_OK, or NW_E_FAIL without a connection or for a message the wire cannot
// carry (nothing of it is sent then).

#include "core/kmIUnknown.h"
#include "net/EngineProtocol.h"

#include <cstdint>

class nwICDNLocalClientEventListener;

class kmICDNLocalClientLayer : public kmIUnknown {
public:
    // Not counted; `user` is handed back on the listener's calls.
    virtual kmResult SetListener(nwICDNLocalClientEventListener* listener, void* user) = 0; // 4
    virtual kmResult SendJobMode(const nwEngine::JobMode& record) = 0; // 5
    // Sends nothing for an empty text.
    virtual kmResult SendJobText(const nwEngine::JobText& record) = 0; // 6
    // The whole job: one frame while its description is below 130,048 bytes, else header, files and end.
    virtual kmResult SendJob(const nwEngine::Job& record) = 0; // 7
    virtual kmResult SendJobHeader(const nwEngine::JobHeader& record) = 0; // 8
    virtual kmResult SendJobFile(const nwEngine::JobFile& record) = 0; // 9
    virtual kmResult SendJobEnd(const nwEngine::JobEnd& record) = 0; // 10
    virtual kmResult SendRemoveJob(const nwEngine::RemoveJob& record) = 0; // 11
    // Null counts as empty.
    virtual kmResult SendServiceName(const char* name) = 0; // 12
    virtual kmResult SendJobControl(const nwEngine::JobControl& record) = 0; // 13
    virtual kmResult SendFirstStart(uint32_t jobKey) = 0; // 14
    virtual kmResult SendResumeAnswer(const nwEngine::ResumeAnswer& record) = 0; // 15
    virtual kmResult SendReconnectNotice() = 0; // 16
};
