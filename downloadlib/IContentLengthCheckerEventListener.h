#pragma once
// What the size checker reports to its owner. Called on the worker thread with the library lock held.

#include <cstdint>

class IContentLengthCheckerEventListener {
public:
    virtual void OnSizeCheckDone(int64_t total) = 0;
    virtual void OnSizeCheckFailed(const char* url) = 0;
    virtual void OnSizeCheckUnreachable() = 0;
    virtual ~IContentLengthCheckerEventListener() = default;

protected:
    IContentLengthCheckerEventListener() = default;
};
