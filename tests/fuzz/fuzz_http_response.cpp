// A download answer as a hostile server writes it: the header block and the body go through the HTTP
// client layer into the direct file session, with the size check's measurement as part of the input.
// The connection beneath is a stand-in (FuzzStandInConnection.h) that closes when the bytes run out; the
// session then makes its next attempt with the same answer until it gives up.
//
// Input: byte 0 picks the measurement (bit 0 clear: none), bytes 1-4 its value (little-endian), byte 5
// the read size (1-256); the rest is the answer. Traps: the file on disk outgrows the measurement, a
// file is done with other than exactly the measured bytes or than what the layer delivered, or the
// session neither finishes nor fails.

#include "core/kmSmartPtr.h"
#include "downloadlib/CJob.h"
#include "jobs/CPlatformSession.h"
#include "tests/fuzz/FuzzStandInConnection.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Outcome final : IPlatFormSessionEventListener {
    void OnSessionDone(void*) override { ended = true; }
    void OnSessionFailed(void*, const char*) override { ended = true; }
    void OnFileDone(void*, const PlatformSessionFile& file) override
    {
        ++filesDone;
        received = file.received;
        size = file.size;
    }
    void OnSessionProgress(void*) override {}
    void OnFileOpened(const char*, void*) override {}
    void OnSessionMessage(void*, int32_t, const char*) override {}

    bool ended = false;
    int filesDone = 0;
    int64_t received = -1;
    int64_t size = -1;
};

std::string g_root;
std::string g_folder;
kmSmartPtr g_lock;

void RemoveRoot()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
}

int64_t FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/qm-fuzz-response-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (!root)
        std::abort();
    // The service log has no folder there, so its lines are dropped.
    ::setenv("XDG_DATA_HOME", root, 1);
    g_root = root;
    std::atexit(&RemoveRoot);
    g_folder = g_root + "/save/";
    std::filesystem::create_directories(g_folder);
    fuzz::RegisterStandInClasses();
    if (!g_lock.Create(KM_CLSID_MUTEX))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
    int64_t checked = -1;
    if (data[0] & 1)
        checked = int64_t(data[1]) | int64_t(data[2]) << 8 | int64_t(data[3]) << 16 | int64_t(data[4]) << 24;
    size_t step = size_t(data[5]) + 1;
    const uint8_t* answer = data + 6;
    size_t length = size - 6;

    std::vector<std::unique_ptr<JobFileRecord>> records;
    auto record = std::make_unique<JobFileRecord>();
    record->url = "http://127.0.0.1/file.bin";
    record->folder = g_folder;
    record->fileName = "file.bin";
    records.push_back(std::move(record));
    std::map<int32_t, int64_t> sizes;
    if (checked >= 0)
        sizes[0] = checked;
    const std::string path = g_folder + "file.bin";
    // Bytes in transfer go to the partial name; what an earlier input left must not speak for this one.
    const std::string partial = path + ".qmpart";
    ::unlink(path.c_str());
    ::unlink(partial.c_str());

    Outcome outcome;
    {
        CPlatformSession session(&outcome, nullptr, g_lock);
        session.Start(records, sizes);
        // Each round is an attempt (redirects make more); a session that makes none and has not ended
        // is stuck.
        for (int round = 0; round < 64 && !outcome.ended && fuzz::g_latest; ++round) {
            kmSmartPtr connection(static_cast<kmIQoSContext*>(fuzz::g_latest));
            fuzz::g_latest->Serve(answer, length, step);
            int64_t onDisk = std::max(FileSize(path), FileSize(partial));
            if (checked >= 0 && onDisk > checked)
                std::abort(); // written past the measurement
        }
        if (!outcome.ended && !fuzz::g_latest)
            std::abort();
        if (outcome.filesDone == 1) {
            int64_t onDisk = FileSize(path);
            if (outcome.received != outcome.size || onDisk != outcome.size || (checked >= 0 && onDisk != checked))
                std::abort();
        }
    }
    return 0;
}
