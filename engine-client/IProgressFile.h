#pragma once
// One thing the updater fetches, as its sessions see it.

#include "core/kmCString.h"

#include <cstdint>

class IProgressFile {
public:
    // The URL to fetch next: the hash file, then the signature, then the package itself. Returns 1.
    virtual int32_t GetNextUrl(kmCString& out) = 0;
    // False while there is more of this file to fetch (its hash file or signature has just arrived).
    virtual bool IsFinished() = 0;
    // Takes one fetched document; the code is the updater's result code. state: see CDownloadFile.
    virtual int32_t OnDownloaded(const char* url, const uint8_t* data, int64_t size, int32_t* state) = 0;
    // What a URL is for this file: see CDownloadFile::UrlKind.
    virtual int32_t GetUrlKind(const char* url) = 0;
    virtual ~IProgressFile() = default;
};
