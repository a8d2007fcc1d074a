#pragma once
// What the job manager needs of the file-list session: fetch one URL into memory and hold the data.

#include <cstdint>

class IFileListSession {
public:
    virtual ~IFileListSession() = default;

    virtual void SetUrl(const char* url) = 0;
    // Begins (or restarts) the fetch; the outcome reaches the session's listener.
    virtual void Start() = 0;
    // The size of the data held; 0 or less while there is none.
    virtual int64_t ContentLength() const = 0;
    // ContentLength() bytes, or null.
    virtual const char* Data() const = 0;

protected:
    IFileListSession() = default;
};
