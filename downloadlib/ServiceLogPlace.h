#pragma once
// Where the service log is and how its failure lines look. Header-only: the hosts, which link only the
// library's entries, read the log after a failure to say why in their own words.

#include "platform/FileSystem.h"

#include <string>

namespace qm::servicelog {

// Below the application-data folder.
inline constexpr const char* kRelativePath = "Torva/tvDownloader/config/service.log";

// Every failure leaves one line with this text after the time: what failed (a URL or a folder) and why,
// in English.
inline constexpr const char* kCauseMarker = "[TessloadLib] Cause: ";

inline std::string Path()
{
    std::string folder = qm::platform::AppDataFolder();
    if (folder.empty())
        return {};
    if (folder.back() != '/')
        folder += '/';
    return folder + kRelativePath;
}

} // namespace qm::servicelog
