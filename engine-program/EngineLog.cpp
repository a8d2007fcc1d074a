/*
 * Appends timestamped lines to one process-wide log file and starts a fresh one when a line would
 * push it past its bound. Each writer formats into local buffers first and takes the mutex only
 * for the output, so the descriptor, path and size count stay in step.
 */
#include "engine-program/EngineLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::engine {
namespace {

std::mutex g_lock;
std::string g_path;
int g_fd = -1;
size_t g_size = 0;

void OpenLocked()
{
    g_fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat info {};
    // Counting starts from what is already on disk, so a reopened log still turns over at the
    // bound.
    g_size = g_fd >= 0 && ::fstat(g_fd, &info) == 0 ? size_t(info.st_size) : 0;
}

} // namespace

void EngineLog::Open(const std::string& path)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_fd >= 0)
        ::close(g_fd);
    g_path = path;
    OpenLocked();
}

const std::string& EngineLog::Path()
{
    return g_path;
}

void EngineLog::Write(const char* format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    char stamp[64];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char line[1200];
    int length = std::snprintf(line, sizeof line, "[%s] [%d] %s\n", stamp, int(::getpid()), message);
    if (length < 0)
        return;
    // snprintf returns the length it wanted, not what fitted, so the count is clamped to the
    // buffer.
    size_t size = std::min(size_t(length), sizeof line - 1);

    std::lock_guard<std::mutex> hold(g_lock);
    if (g_fd < 0) {
        if (g_path.empty())
            (void)!::write(STDERR_FILENO, line, size);
        return;
    }
    // With 524,200 bytes counted, a 100-byte line would pass 524,288 and goes into the new file.
    if (g_size + size > kMaxBytes) {
        ::close(g_fd);
        std::string old = g_path + ".old";
        ::rename(g_path.c_str(), old.c_str());
        OpenLocked();
        if (g_fd < 0)
            return;
    }
    if (::write(g_fd, line, size) > 0)
        g_size += size;
}

} // namespace qm::engine
