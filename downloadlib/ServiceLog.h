#pragma once
// The library's one diagnostic channel: config/service.log in the downloader folder. Each line is
// "[" + the local time in ctime form (without its newline) + "] " + the message + CR LF.
//
// Any thread. The file is opened, written and closed for every line; lines are never cut and never
// interleave within the process. A line that cannot be written (no config folder yet: only
// ResetServiceLog creates it) is dropped silently. The file is readable by its owner only.

#include <cstdarg>
#include <cstdint>
#include <string>

void WriteLog(const char* message);
void WriteLogF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One failure's line: what failed (a URL or folder, with its role) and why, after kCauseMarker of
// ServiceLogPlace.h. Hosts read these lines to name the cause.
void WriteFailureCause(const std::string& subject, const std::string& cause);

// Creates the log's folders and leaves the log empty.
void ResetServiceLog();

// The log file's full path, computed by the first call of the process and the same ever after.
const std::string& GetServiceLogPath();

// The line prefix for a time in seconds since 1970: "[Thu Dec 17 09:06:41 2026] " in local time.
std::string ServiceLogPrefix(int64_t seconds);
