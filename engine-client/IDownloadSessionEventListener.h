#pragma once
// What an updater session tells its owner. Every call names the session.

#include "core/kmCString.h"

#include <cstdint>

class CDownloadSession;

struct DownloadSessionResult {
    kmCString url; // the URL whose document completed the file
    int32_t state = 0;
    int32_t code = 0;
};

class IDownloadSessionEventListener {
public:
    virtual void OnSessionConnected(CDownloadSession* session) = 0;
    // The session's file took its last document; the session is idle again.
    virtual void OnSessionCompleted(CDownloadSession* session, const DownloadSessionResult& result) = 0;
    // The fetch failed (codes in CDownloadSession); the session is idle again.
    virtual void OnSessionError(CDownloadSession* session, int32_t code) = 0;
    virtual void OnSessionSize(CDownloadSession* session, const char* url, int64_t size) = 0;
    virtual void OnSessionReceived(CDownloadSession* session, const char* url, int64_t bytes) = 0;
    virtual ~IDownloadSessionEventListener() = default;
};
