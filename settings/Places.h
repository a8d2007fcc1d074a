#pragma once
// Where the downloader keeps its files, below the user's application-data folder:
//   <app data>/Torva/                      root
//   <app data>/Torva/tvDownloader/         downloader folder: the engine program, its log, config/
// Header-only: the library, the engine program and the hosts all name the same places. Each consumer links
// a platform layer of its own (shared or static).

#include "platform/FileSystem.h"

#include <string>

namespace qm::places {

inline constexpr const char* kRootFolderName = "Torva/";
inline constexpr const char* kDownloaderFolderName = "tvDownloader/";

// Inside the downloader folder.
inline constexpr const char* kEngineProgramFileName = "tvDownload.exe";
inline constexpr const char* kEngineLogFileName = "tvDownload.log";
inline constexpr const char* kServiceLogRelativePath = "config/service.log";
// The engine's port while it runs ("PORT\n"), and its journal of finished files.
inline constexpr const char* kEnginePortFileName = "engine.port";
inline constexpr const char* kFinishedFilesFileName = "finished-files";

// The application-data folder with a trailing "/"; empty when there is none. Asked for on every call.
inline std::string AppDataFolder()
{
    std::string folder = qm::platform::AppDataFolder();
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// <base>Torva/ and <base>Torva/tvDownloader/ for a base folder that ends with "/".
inline std::string RootFolderIn(const std::string& base)
{
    return base + kRootFolderName;
}

inline std::string DownloaderFolderIn(const std::string& base)
{
    return RootFolderIn(base) + kDownloaderFolderName;
}

// The downloader folder below the application-data folder; empty when there is none.
inline std::string DownloaderFolder()
{
    std::string base = AppDataFolder();
    return base.empty() ? std::string() : DownloaderFolderIn(base);
}

} // namespace qm::places
