/*
 * Gives the engine tests short ways to find the engine program and its downloader folder, to read
 * and write whole files, and to look at the service log and at processes. Paths are asked from the
 * CGetPath_Torva singleton on each call, so the helpers keep no state of their own. Emptying the
 * folder and the log before a run keeps one run's files and log lines out of the next one's
 * checks.
 */
#pragma once
// Helpers of the engine tests: the engine program's place, the service log, processes.

#include "core/kmCString.h"
#include "downloadlib/CGetPath_Torva.h"
#include "downloadlib/ServiceLog.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace qm::test {

inline std::string EngineProgramPath()
{
    kmCString path;
    CGetPath_Torva::Global().GetEnginePath(path);
    return path.c_str();
}

inline std::string DownloaderFolder()
{
    kmCString path;
    CGetPath_Torva::Global().GetDownloaderPath(path);
    return path.c_str();
}

// Empties the downloader folder and the service log.
inline void FreshDownloaderFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(DownloaderFolder(), ignored);
    ResetServiceLog();
}

inline std::string ReadWhole(const std::string& path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool WriteWhole(const std::string& path, const std::string& bytes, mode_t mode = 0644)
{
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    {
        // The inner scope closes the stream before chmod, so no write descriptor is still open
        // here when the caller starts the file as a program.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out)
            return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

inline std::string ServiceLogText()
{
    return ReadWhole(GetServiceLogPath());
}

inline bool FileExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// A process that exists, zombie or not.
inline bool ProcessExists(int pid)
{
    return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}

} // namespace qm::test
