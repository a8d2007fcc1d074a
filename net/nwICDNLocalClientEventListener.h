#pragma once
// What the owner of a local engine client layer hears, in slot order. Every call but OnResumeQuestion
// passes first the user data the owner gave to SetListener. Records are valid only during the call. The
// layer holds no reference on its listener; after OnClosed it forgets it.

#include "net/EngineProtocol.h"

#include <cstdint>

class nwICDNLocalClientEventListener {
public:
    virtual void OnConnected(void* user) = 0; // 0
    virtual void OnJobAccepted(void* user, const nwEngine::JobAccepted& record) = 0; // 1
    virtual void OnJobRejected(void* user, const nwEngine::JobRejected& record) = 0; // 2
    virtual void OnJobProgress(void* user, const nwEngine::JobProgress& record) = 0; // 3
    virtual void OnFileDone(void* user, const nwEngine::FileDone& record) = 0; // 4
    virtual void OnFileDoneEx(void* user, const nwEngine::FileDoneEx& record) = 0; // 5
    virtual void OnJobFinished(void* user, const nwEngine::JobFinished& record) = 0; // 6
    virtual void OnJobNotice(void* user, const nwEngine::JobNotice& record) = 0; // 7
    virtual void OnNetworkLost(void* user, const nwEngine::NetworkLost& record) = 0; // 8
    virtual void OnNetworkRestored(void* user, const nwEngine::NetworkRestored& record) = 0; // 9
    virtual void OnClosed(void* user) = 0; // 10
    // Refused, or no answer within the connect timeout; the close follows.
    virtual void OnConnectFailed(void* user) = 0; // 11
    // The engine found data of the job already present; the answer goes back with SendResumeAnswer.
    virtual void OnResumeQuestion(uint32_t jobKey) = 0; // 12
    virtual void OnEngineState(void* user, const nwEngine::EngineState& record) = 0; // 13
    virtual ~nwICDNLocalClientEventListener() = default;
};
