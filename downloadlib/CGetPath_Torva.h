#pragma once
// The one path service of the process, under the user's application-data folder (the names are in
// settings/Places.h):
//   root        <app data>/Torva/
//   downloader  <root>tvDownloader/
//   engine      <downloader><engine program file name>
// The application-data folder is asked for again on every call (nothing is cached here).

#include "downloadlib/IGetPath.h"

#include <string>

class CGetPath_Torva : public IGetPath {
public:
    constexpr CGetPath_Torva() = default;

    void GetRootPath(kmCString& out) override;
    void GetDownloaderPath(kmCString& out) override;
    void GetEnginePath(kmCString& out) override;

    // The global object; never destroyed, so threads that log during process exit still find it.
    static CGetPath_Torva& Global();
};

// The user's application-data folder with a trailing "/"; empty when there is none.
std::string GetAppDataFolder();
// GetAppDataFolder, else the folder of the running program; with a trailing "/", or empty.
std::string GetBaseFolder();
