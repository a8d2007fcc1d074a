// The size checks' arithmetic: file sizes (and bytes already present) from the input are summed by the
// direct downloader's size check (every size known, so nothing is probed) and, one probe result at a
// time, by the launcher's content-length check. Each total is compared with a 128-bit reference: a sum
// that fits must be exact, one that does not must fail the check, never wrap.
//
// Input: 16 bytes per file, a size and a present count (little-endian, sign bit cleared), up to 64 files.

#include "core/kmSmartPtr.h"
#include "downloadlib/CJob.h"
#include "downloadlib/IContentLengthCheckerEventListener.h"
#include "downloadlib/TessloadLib.h"
#include "jobs/CContentLengthChecker.h"
#include "jobs/CPlatformFileSizeChecker.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace {

__extension__ typedef __int128 Wide;

int64_t ReadValue(const uint8_t* bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return int64_t(value & uint64_t(std::numeric_limits<int64_t>::max()));
}

bool Fits(Wide value)
{
    return value <= Wide(std::numeric_limits<int64_t>::max());
}

struct DirectOutcome final : ICheckerEventListener {
    void OnFileSizeCheckDone(void*, const PlatformSizeResult& r) override
    {
        ++done;
        result = r;
    }
    void OnFileSizeCheckFailed(void*, int32_t c, const char*) override
    {
        ++failed;
        code = c;
    }
    int done = 0;
    int failed = 0;
    int32_t code = 0;
    PlatformSizeResult result;
};

struct LauncherOutcome final : IContentLengthCheckerEventListener {
    void OnSizeCheckDone(int64_t total) override { totals.push_back(total); }
    void OnSizeCheckFailed(const char*) override { ++failed; }
    void OnSizeCheckUnreachable() override { std::abort(); }
    std::vector<int64_t> totals;
    int failed = 0;
};

kmSmartPtr g_lock;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!g_lock.Create(KM_CLSID_MUTEX))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t count = std::min<size_t>(size / 16, 64);
    std::vector<std::unique_ptr<JobFileRecord>> files;
    Wide total = 0;
    Wide present = 0;
    bool fits = true;
    for (size_t i = 0; i < count; ++i) {
        auto file = std::make_unique<JobFileRecord>();
        file->index = int32_t(i);
        file->url = "http://127.0.0.1/f";
        file->folder = "/tmp/";
        file->fileName = "f";
        file->size = ReadValue(data + 16 * i);
        file->bytesReceived = ReadValue(data + 16 * i + 8);
        total += file->size;
        present += file->bytesReceived;
        fits = fits && Fits(total) && Fits(present);
        files.push_back(std::move(file));
    }

    // The direct check: all sizes known, so it reports from inside Start.
    DirectOutcome direct;
    CPlatformFileSizeChecker checker(&direct, nullptr, g_lock);
    checker.Start(files);
    if (direct.done + direct.failed != 1)
        std::abort();
    if (fits) {
        if (direct.done != 1 || direct.result.totalBytes != int64_t(total) ||
            direct.result.presentBytes != int64_t(present) || direct.result.fileCount != int32_t(count) ||
            direct.result.fileSizes.size() != count)
            std::abort();
    } else if (direct.failed != 1 || direct.code != DLM_FAILED) {
        std::abort();
    }

    // The launcher's check, one probe result at a time (without probes of its own, each result ends a
    // check and reports the total so far).
    LauncherOutcome launcher;
    CContentLengthChecker lengths(launcher, g_lock);
    Wide sum = 0;
    for (size_t i = 0; i < count; ++i) {
        int64_t before = lengths.Total();
        size_t reports = launcher.totals.size() + size_t(launcher.failed);
        lengths.OnProbeDone(int32_t(i), files[i]->size);
        if (launcher.totals.size() + size_t(launcher.failed) != reports + 1)
            std::abort();
        if (Fits(sum + files[i]->size)) {
            sum += files[i]->size;
            if (launcher.totals.empty() || launcher.totals.back() != int64_t(sum) || lengths.Total() != int64_t(sum))
                std::abort();
        } else if (launcher.failed == 0 || lengths.Total() != before) {
            std::abort();
        }
    }
    return 0;
}
