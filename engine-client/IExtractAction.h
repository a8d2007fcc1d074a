#pragma once
// An unpacker for one archive format. The archive is a block in memory; its entries are written under
// the target folder and nowhere else (see ExtractionTarget).

#include <cstdint>

// What Extract answers.
enum ExtractResult : int {
    kExtractOk = 0, // every entry extracted
    kExtractOutOfMemory = 1, // the reader ran out of memory
    kExtractOpenFailed = 2, // (7z) the archive could not be opened
    kExtractBadArguments = 3, // no data, a size of 0 or less, or no target folder
    kExtractEntryFailed = 4, // (ZIP) the archive could not be opened; an entry could not be read or written
    kExtractIncomplete = 5, // finished, but entries that cannot be written safely (links, device
    // files, names that climb out) were left out
};

class IExtractAction {
public:
    virtual int Extract(const void* data, int64_t size, const char* folder) = 0;
    virtual ~IExtractAction() = default;
};
