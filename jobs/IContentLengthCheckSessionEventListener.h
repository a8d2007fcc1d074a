#pragma once
// What one content-length probe reports to its checker. Called on the worker thread with the library
// lock held, from inside the probe's own HTTP callbacks: the checker must not delete the probe there.

#include <cstdint>

class IContentLengthCheckSessionEventListener {
public:
    // The probe found its length (0 for an empty file or a response without one).
    virtual void OnProbeDone(int32_t fileIndex, int64_t length) = 0;
    // Every attempt at every one of the probe's URLs failed; url is the last one tried.
    virtual void OnProbeFailed(int32_t fileIndex, const char* url) = 0;
    // The last of the probe's URLs named a host that cannot be reached.
    virtual void OnProbeUnreachable(int32_t fileIndex) = 0;
    virtual ~IContentLengthCheckSessionEventListener() = default;

protected:
    IContentLengthCheckSessionEventListener() = default;
};
