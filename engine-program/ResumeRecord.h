#pragma once
// The resume record beside an unfinished file ("<file>.qmpart"): the finished byte ranges and the
// server's validator, so a later job can go on where this one stopped. It is replaced whole (new file,
// flushed, renamed over), so a kill at any moment leaves the old record or the new one, never half of one.
// Ranges are saved only once their bytes were written and flushed to the file.

#include "engine-program/RangeSet.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm::engine {

struct ResumeRecord {
    int64_t size = -1; // the file's whole length, -1 unknown
    std::string etag;
    std::string lastModified;
    RangeSet done;

    static std::string PathFor(const std::string& filePath) { return filePath + ".qmpart"; }

    // nullopt when there is no record or it is not one of ours.
    static std::optional<ResumeRecord> Load(const std::string& recordPath);
    bool Save(const std::string& recordPath) const;
    static void Remove(const std::string& recordPath);

    // The text form; Parse is its inverse (nullopt on anything malformed).
    std::string Format() const;
    static std::optional<ResumeRecord> Parse(const std::string& text);
};

} // namespace qm::engine
