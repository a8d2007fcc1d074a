/*
 * Picks an unpacker by the extension of a URL, runs it over an archive held in memory and folds
 * its codes into the updater's three results.
 */
#include "engine-client/ExtractArchive.h"

#include "engine-client/C7ZipExtractAction.h"
#include "engine-client/CGZipExtractAction.h"

#include <memory>
#include <string>

int GetArchiveType(const char* url)
{
    if (!url)
        return kArchiveUnknown;
    std::string lower(url);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // Only the last dot counts, so "pack.7z.zip" gives "zip".
    std::string::size_type dot = lower.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return kArchiveUnknown;
    std::string extension = lower.substr(dot + 1);
    if (extension == "7z")
        return kArchive7z;
    if (extension == "zip")
        return kArchiveZip;
    return kArchiveUnknown;
}

int ExtractArchive(int type, const void* data, int64_t size, const char* folder)
{
    std::unique_ptr<IExtractAction> action;
    if (type == kArchive7z)
        action = std::make_unique<C7ZipExtractAction>();
    else if (type == kArchiveZip)
        action = std::make_unique<CGZipExtractAction>();
    else
        return kArchiveFailed;
    int code = action->Extract(data, size, folder);
    // Compared as a range, so the failure codes must stay contiguous; a new one outside it would
    // count as extracted unless handled here.
    if (code >= kExtractOutOfMemory && code <= kExtractEntryFailed)
        return kArchiveFailed;
    if (code == kExtractIncomplete)
        return kArchiveIncomplete;
    return kArchiveExtracted;
}
