#pragma once
// What the direct file-size check reports to the direct downloader. Each call passes first the user
// data the downloader gave the checker (its run record). Worker thread, library lock held.
//
// A listener may delete the checker from inside either call; the checker touches nothing of its own
// after it has called.

#include <cstdint>
#include <map>

// The outcome of a size check: every file of the job has a known size.
struct PlatformSizeResult {
    int64_t totalBytes = 0; // sum of the files' sizes
    int64_t presentBytes = 0; // sum of what the files had received already
    int32_t fileCount = 0;
    // Each file's size, by the file's index: what its download must deliver exactly.
    std::map<int32_t, int64_t> fileSizes;
};

class ICheckerEventListener {
public:
    virtual void OnFileSizeCheckDone(void* run, const PlatformSizeResult& result) = 0;
    // code: DLM_NO_DISK_SPACE (513) or DLM_FAILED (517, also for sizes whose sum does not fit in 64
    // bits); text: the file's URL text.
    virtual void OnFileSizeCheckFailed(void* run, int32_t code, const char* text) = 0;
    virtual ~ICheckerEventListener() = default;

protected:
    ICheckerEventListener() = default;
};
