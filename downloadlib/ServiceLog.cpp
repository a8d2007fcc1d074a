/*
 * Builds one text line per event and appends it to a log file whose path the writers and the reset
 * share. The formatted and failure-cause writers each finish their text first and end in WriteLog,
 * which adds the time prefix and the line ending. One process-wide mutex covers a whole append or
 * a whole reset, so a reset cannot fall between the pieces of a line.
 */
#include "downloadlib/ServiceLog.h"

#include "downloadlib/CGetPath_Torva.h"
#include "downloadlib/FileSystemUtil.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "settings/ServiceLogPlace.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

constexpr unsigned kLogFileMode = 0600;
// Formatted lines up to this size (terminator included) need no heap block.
constexpr size_t kStackLineBytes = 512;

std::mutex& LogLock()
{
    static auto* lock = new std::mutex; // never destroyed: threads may log during exit
    return *lock;
}

} // namespace

const std::string& GetServiceLogPath()
{
    // call_once makes concurrent first callers wait for one computation. The string is never
    // freed, so the returned reference stays good for threads that log during exit.
    static std::once_flag once;
    static std::string* path = nullptr;
    std::call_once(once, [] {
        kmCString folder;
        CGetPath_Torva::Global().GetDownloaderPath(folder);
        path = new std::string(std::string(folder.c_str()) + qm::places::kServiceLogRelativePath);
    });
    return *path;
}

std::string ServiceLogPrefix(int64_t seconds)
{
    // ctime's layout, spelled out: ctime itself shares one static buffer between threads, and strftime
    // would follow the locale's names.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    if (!localtime_r(&when, &local))
        return "[] ";
    char text[64];
    // The indexes are wrapped into the tables: a tm_wday of -1 would give 6, "Sat". The width in
    // %3d also supplies the space before the day, so 17 prints as "Dec 17" and 5 with two spaces.
    std::snprintf(text, sizeof text, "[%.3s %.3s%3d %.2d:%.2d:%.2d %d] ", kDays[(local.tm_wday % 7 + 7) % 7],
                  kMonths[(local.tm_mon % 12 + 12) % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_year + 1900);
    return text;
}

void WriteLog(const char* message)
{
    if (!message)
        return;
    const std::string& path = GetServiceLogPath();
    std::lock_guard<std::mutex> hold(LogLock());
    qm::platform::File file = qm::platform::File::Open(path, qm::platform::FileMode::Append, kLogFileMode);
    if (!file.IsOpen())
        return;
    std::string prefix = ServiceLogPrefix(qm::platform::WallClockNow().seconds);
    file.Write(prefix);
    file.Write(message, std::strlen(message));
    file.Write("\r\n", 2);
    file.Close();
}

void WriteFailureCause(const std::string& subject, const std::string& cause)
{
    std::string line = std::string(qm::servicelog::kCauseMarker) + subject + ": " + cause;
    // One line each: a subject or cause never breaks the log's line structure.
    for (char& c : line) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    // WriteLog takes plain text, so a percent sign in a URL is not read as a format.
    WriteLog(line.c_str());
}

void WriteLogF(const char* format, ...)
{
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    va_list measure;
    // Measuring uses up the list it is given, so it runs on a copy and args stays fresh for the
    // real formatting.
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        return;
    }
    // The measured length leaves out the terminator: 511 characters give size 512 and still fit
    // the stack buffer, 512 characters go to the heap.
    size_t size = static_cast<size_t>(length) + 1;
    if (size <= kStackLineBytes) {
        char line[kStackLineBytes];
        std::vsnprintf(line, size, format, args);
        va_end(args);
        WriteLog(line);
        return;
    }
    // A failed allocation gives null instead of throwing; the line is then dropped, but args is
    // still ended.
    std::unique_ptr<char[]> line(new (std::nothrow) char[size]);
    if (line)
        std::vsnprintf(line.get(), size, format, args);
    va_end(args);
    if (line)
        WriteLog(line.get());
}

void ResetServiceLog()
{
    const std::string& path = GetServiceLogPath();
    std::lock_guard<std::mutex> hold(LogLock());
    CreatePrefixFolders(path);
    qm::platform::RemoveFile(path);
    qm::platform::File::Open(path, qm::platform::FileMode::Write, kLogFileMode).Close();
}
