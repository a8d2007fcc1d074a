#pragma once
// What the engine launcher reports to the engine downloader.

#include <cstdint>

class ILauncherEventListener {
public:
    virtual void OnEngineFileSize(const char* url, int64_t size) = 0;
    virtual void OnEngineFileProgress(const char* url, int64_t bytes) = 0;
    // The engine can be connected to (it was started, or nothing failed).
    virtual void OnEngineReady() = 0;
    virtual void OnEngineUpdateFailed() = 0;
    virtual void OnEngineWaitingForNetwork() = 0;
    virtual void OnEngineDownloadFailed(int32_t code) = 0;
    virtual ~ILauncherEventListener() = default;
};
