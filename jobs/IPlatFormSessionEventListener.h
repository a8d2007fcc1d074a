#pragma once
// What the direct file session reports to the direct downloader, in slot order. Each call passes the
// user data the downloader gave the session (its run record). Worker thread, library lock held.
//
// A listener may stop the session from inside any call (it is deleted later, never inside one of its own
// calls); the session checks for that after every call and then does nothing more.

#include <cstdint>

struct PlatformSessionFile;

class IPlatFormSessionEventListener {
public:
    // Every file is done (or the session had none).
    virtual void OnSessionDone(void* run) = 0;
    // The session stopped for good at a file; text: the URL that failed.
    virtual void OnSessionFailed(void* run, const char* text) = 0;
    // One file is stored completely.
    virtual void OnFileDone(void* run, const PlatformSessionFile& file) = 0;
    // Bytes were written.
    virtual void OnSessionProgress(void* run) = 0;
    // A local file was (re)created empty for an attempt.
    virtual void OnFileOpened(const char* path, void* run) = 0;
    // A condition of the job: 513 when a write found the disk full (text: the URL).
    virtual void OnSessionMessage(void* run, int32_t code, const char* text) = 0;
    virtual ~IPlatFormSessionEventListener() = default;

protected:
    IPlatFormSessionEventListener() = default;
};
