#pragma once
// What a fetched file hands its list once the last piece of it has arrived. Both return the updater's
// result code. cookie: the CDownloadFile itself.

#include <cstdint>
#include <vector>

class IDownloadFileEventListener {
public:
    virtual int32_t OnManifestDownloaded(void* cookie, const uint8_t* data, int64_t size) = 0;
    // expectedHash: the fetched hash file, or null when the file has none.
    virtual int32_t OnFileDownloaded(void* cookie, const std::vector<uint8_t>* expectedHash, const uint8_t* data,
                                     int64_t size) = 0;
    virtual ~IDownloadFileEventListener() = default;
};
