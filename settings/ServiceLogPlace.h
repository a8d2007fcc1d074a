#pragma once
// Where the service log is and how its failure lines look. Header-only: the hosts, which link only the
// library's entries, read the log after a failure to say why in their own words.

#include "settings/Places.h"

#include <string>

namespace qm::servicelog {

// Every failure leaves one line with this text after the time: what failed (a URL or a folder) and why,
// in English.
inline constexpr const char* kCauseMarker = "[TessloadLib] Cause: ";

// The log in the downloader folder below the application-data folder; empty when there is none.
inline std::string Path()
{
    std::string folder = qm::places::DownloaderFolder();
    return folder.empty() ? std::string() : folder + qm::places::kServiceLogRelativePath;
}

} // namespace qm::servicelog
