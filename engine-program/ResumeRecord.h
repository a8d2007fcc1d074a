#pragma once
// The resume record of an unfinished file: the finished byte ranges of its partial data file, the
// server's validator, and what identifies that data file as the one the ranges describe (its device,
// inode, size and birth time, and a hash of a few of its finished blocks). A record is trusted only while the data
// file still matches: anyone who rewrote, replaced or truncated it makes the record worthless.
//
// Beside a file NAME in its folder: the bytes in transfer are in NAME.qmpart, the record is
// NAME.qmresume. The record is replaced whole (new file, flushed, renamed over), so a kill at any moment
// leaves the old record or the new one, never half of one. Ranges are saved only once their bytes were
// written and flushed to the data file. Every file is opened relative to the folder, following no link.

#include "engine-program/RangeSet.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {
class Folder;
}

namespace qm::engine {

struct ResumeRecord {
    struct Sample {
        int64_t offset = 0;
        int64_t length = 0;
        uint64_t hash = 0;
    };

    int64_t size = -1; // the file's whole length, -1 unknown
    std::string etag;
    std::string lastModified;
    RangeSet done;
    // The data file as it was when the record was saved.
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t dataSize = -1;
    int64_t bornNs = 0; // its creation time where the file system keeps one (a copy put in its place
        // may get the same inode number, never the same birth), else 0
    std::vector<Sample> samples;

    static std::string DataName(const std::string& name) { return name + ".qmpart"; }
    static std::string RecordName(const std::string& name) { return name + ".qmresume"; }
    static std::string PathFor(const std::string& filePath) { return filePath + ".qmresume"; }

    // The record of the file `name` in the folder; nullopt when there is none or it is not one of ours.
    static std::optional<ResumeRecord> Load(const platform::Folder& folder, const std::string& name);
    bool Save(const platform::Folder& folder, const std::string& name) const;
    static void Remove(const platform::Folder& folder, const std::string& name);

    // Takes the identity of the open data file (flushed, so the samples read what is on disk).
    bool Describe(int dataFd);
    // Whether the open data file is still the one this record was saved for.
    bool Matches(int dataFd) const;

    // The text form; Parse is its inverse (nullopt on anything malformed).
    std::string Format() const;
    static std::optional<ResumeRecord> Parse(const std::string& text);
};

} // namespace qm::engine
