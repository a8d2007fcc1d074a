#pragma once
// The engine's own log ("tvDownload.log" in the downloader folder). Bounded: past kMaxBytes the file
// becomes "tvDownload.log.old" (replacing the one before) and a new one starts, so the two never hold
// more than twice that.

#include <cstddef>
#include <string>

namespace qm::engine {

class EngineLog {
public:
    static constexpr size_t kMaxBytes = 512 * 1024;

    // Opens (appends to) the log at path; without a call, lines go to standard error only.
    static void Open(const std::string& path);
    static void Write(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static const std::string& Path();
};

} // namespace qm::engine
