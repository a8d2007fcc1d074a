#pragma once
// What the file-list session reports to its owner. Called on the worker thread with the library lock held.

#include <cstdint>

class IDataDownloadSessionEventListener {
public:
    // The list is complete; the buffer stays the session's.
    virtual void OnDataDownloaded(const char* buffer, int64_t size) = 0;
    virtual void OnDataDownloadFailed(int32_t reason) = 0;
    // Once a second while a fetch runs.
    virtual void OnDataDownloadTick() = 0;

protected:
    IDataDownloadSessionEventListener() = default;
    ~IDataDownloadSessionEventListener() = default;
};
