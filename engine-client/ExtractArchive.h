#pragma once
// The engine updater's way into archive extraction: picks the unpacker for the archive type and turns
// its answer into the updater's result code.

#include <cstdint>

enum ArchiveType : int {
    kArchiveUnknown = 0,
    kArchive7z = 1,
    kArchiveZip = 2,
};

// The updater's codes for an extraction.
enum ExtractArchiveResult : int {
    kArchiveExtracted = 0,
    kArchiveFailed = 5, // unknown type, or the unpacker failed (its codes 1 to 4)
    kArchiveIncomplete = 6, // the unpacker finished with kExtractIncomplete
};

// The type named by a URL's extension, ignoring case: "7z" 1, "zip" 2, anything else 0. The extension
// is the text after the last "." when that dot is not the URL's first character.
int GetArchiveType(const char* url);

// Unpacks size bytes at data into folder (a narrow path; "/" is added when it does not end in one).
int ExtractArchive(int type, const void* data, int64_t size, const char* folder);
