#pragma once
// What the engine updater reports to its launcher.

#include <cstdint>

class IDownloaderEventListener {
public:
    // The network is down; fetches are retried once a second without using up tries.
    virtual void OnWaitingForNetwork() = 0;
    virtual void OnFileSize(const char* url, int64_t size) = 0;
    virtual void OnFileProgress(const char* url, int64_t bytes) = 0;
    // launched: 1 when the engine program was started. allOk: no file failed. newVersion: the manifest's.
    virtual void OnUpdateFinished(int32_t launched, int32_t allOk, const char* newVersion) = 0;
    // The update stopped: a package could not be unpacked, or the downloader folder could not be made.
    virtual void OnEngineDownloadFailed(int32_t code) = 0;
    virtual ~IDownloaderEventListener() = default;
};
