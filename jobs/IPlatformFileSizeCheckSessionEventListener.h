#pragma once
// What one size probe reports to its checker. Worker thread, library lock held. The probe calls as the
// last thing it does: the checker may retire it (or be deleted itself) from inside the call.

#include <cstdint>

class CPlatformFileSizeCheckSession;

class IPlatformFileSizeCheckSessionEventListener {
public:
    // The probe's file now has its size.
    virtual void OnSizeProbeDone(CPlatformFileSizeCheckSession* probe) = 0;
    // The file cannot be downloaded: code 513 (no room) or 517, text the file's URL text.
    virtual void OnSizeProbeFailed(CPlatformFileSizeCheckSession* probe, int32_t code, const char* text) = 0;
    virtual ~IPlatformFileSizeCheckSessionEventListener() = default;

protected:
    IPlatformFileSizeCheckSessionEventListener() = default;
};
