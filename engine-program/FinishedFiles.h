#pragma once
// What the engine knows of the files it finished: for each local path, the URL it came from, its size,
// the server's validators and the local file's identity as the engine left it. A later job naming the
// same file finds it here; when the file on disk is unchanged and the server's copy still answers with
// the same size and validators, the file is not fetched again.
//
// Kept in the engine's data folder as a journal of one line per change, appended at once (a kill loses
// nothing that was finished), and rewritten compactly when it has grown well past its entries. At most
// `limit` entries: the oldest go first.

#include "platform/File.h"
#include "platform/Folder.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qm::engine {

struct FinishedFile {
    std::string url;
    int64_t size = -1;
    std::string etag;
    std::string lastModified;
    platform::FileIdentity identity;
};

class FinishedFiles {
public:
    explicit FinishedFiles(std::string journalPath, size_t limit = 20000);

    // Reads the journal (a missing or damaged one holds nothing; damaged lines are skipped).
    void Load();

    const FinishedFile* Find(const std::string& localPath) const;
    // Nothing is kept for a file without a validator: it could never be checked.
    void Remember(const std::string& localPath, const FinishedFile& file);
    void Forget(const std::string& localPath);
    size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        uint64_t age = 0;
        FinishedFile file;
    };
    void Put(const std::string& localPath, const FinishedFile& file);
    bool Erase(const std::string& localPath);
    void Append(const std::string& line);
    void Compact();

    std::string path_;
    size_t limit_;
    std::map<std::string, Entry> entries_;
    std::map<uint64_t, std::map<std::string, Entry>::iterator> byAge_; // the path is kept once
    uint64_t nextAge_ = 1;
    size_t lines_ = 0; // lines in the journal on disk
    platform::File journal_; // open for appending from the first line on, until it is rewritten
};

} // namespace qm::engine
