/*
 * Remembers downloaded files by local path, in memory and in a tab-separated journal that outlives
 * the process. Load replays the journal from the top: a "+" line puts an entry, a "-" line erases
 * one, and later lines win. After that Remember and Forget change the memory first and then append
 * one line, so a replay ends in the same state. Dead lines pile up until Compact rewrites the
 * journal with the live entries alone. An empty path keeps it all in memory.
 */
#include "engine-program/FinishedFiles.h"

#include "engine-program/EngineLog.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/ReplacingFile.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace qm::engine {
namespace {

constexpr size_t kMaxJournalBytes = 64 << 20;

// A tab would shift the fields of a journal line and a newline would split it, so text with
// control characters is kept out. The bytes are read as unsigned, so UTF-8 above 0x7f passes.
bool Clean(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool ToInt(const std::string& text, int64_t& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old error would refuse a good
    // number.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0)
        return false;
    out = value;
    return true;
}

bool ToUnsigned(const std::string& text, uint64_t& out)
{
    // strtoull takes "-1" and wraps it to a huge value, so the first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0)
        return false;
    out = value;
    return true;
}

// Empty fields are kept, so a missing etag doesn't move the ones after it: "a\t\tb" gives "a", ""
// and "b".
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// The field order must match the indexes Load reads: ten fields, from "+" at 0 to modifiedNs at 9.
std::string Line(const std::string& path, const FinishedFile& file)
{
    std::ostringstream out;
    out << "+\t" << path << '\t' << file.url << '\t' << file.size << '\t' << file.etag << '\t' << file.lastModified
        << '\t' << file.identity.device << '\t' << file.identity.inode << '\t' << file.identity.size << '\t'
        << file.identity.modifiedNs << '\n';
    return out.str();
}

} // namespace

FinishedFiles::FinishedFiles(std::string journalPath, size_t limit) : path_(std::move(journalPath)), limit_(limit) {}

void FinishedFiles::Load()
{
    entries_.clear();
    byAge_.clear();
    lines_ = 0;
    std::optional<std::string> text = platform::ReadFileContents(path_, kMaxJournalBytes);
    if (!text)
        return;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // Lines that are skipped count too, as they take up room in the journal until it is
        // rewritten.
        ++lines_;
        std::vector<std::string> f = Fields(line);
        if (f.size() == 2 && f[0] == "-") {
            Erase(f[1]);
            continue;
        }
        FinishedFile file;
        if (f.size() != 10 || f[0] != "+" || !ToInt(f[3], file.size) || !ToUnsigned(f[6], file.identity.device) ||
            !ToUnsigned(f[7], file.identity.inode) || !ToInt(f[8], file.identity.size) ||
            !ToInt(f[9], file.identity.modifiedNs))
            continue; // a line cut by a kill, or not ours
        file.url = f[2];
        file.etag = f[4];
        file.lastModified = f[5];
        file.identity.regular = true;
        Put(f[1], file);
    }
    // A line cut by a kill would swallow the next one appended: the journal is rewritten whole.
    if (lines_ > 2 * entries_.size() + 64 || (!text->empty() && text->back() != '\n'))
        Compact();
}

// The pointer leads into the entry itself, so don't keep it across a call that may change or evict
// entries. A lookup doesn't make an entry younger.
const FinishedFile* FinishedFiles::Find(const std::string& localPath) const
{
    auto it = entries_.find(localPath);
    return it == entries_.end() ? nullptr : &it->second.file;
}

void FinishedFiles::Put(const std::string& localPath, const FinishedFile& file)
{
    auto it = entries_.find(localPath);
    // The old age goes first, else it would still lead to this entry and evict it too early.
    if (it != entries_.end())
        byAge_.erase(it->second.age);
    else
        it = entries_.emplace(localPath, Entry{}).first;
    it->second.age = nextAge_++;
    it->second.file = file;
    byAge_[it->second.age] = it;
    // Evictions aren't journaled: a replay with the same limit repeats them. With a limit of 2,
    // putting a, b and c drops a each time.
    while (entries_.size() > limit_ && !byAge_.empty()) {
        entries_.erase(byAge_.begin()->second);
        byAge_.erase(byAge_.begin());
    }
}

void FinishedFiles::Remember(const std::string& localPath, const FinishedFile& file)
{
    // With neither an etag nor a modification date there is nothing to compare with the server
    // later, so an older entry goes as well.
    if (file.etag.empty() && file.lastModified.empty()) {
        Forget(localPath);
        return;
    }
    if (!Clean(localPath) || !Clean(file.url) || !Clean(file.etag) || !Clean(file.lastModified))
        return;
    Put(localPath, file);
    Append(Line(localPath, file));
    if (lines_ > 2 * entries_.size() + 64)
        Compact();
}

bool FinishedFiles::Erase(const std::string& localPath)
{
    auto it = entries_.find(localPath);
    if (it == entries_.end())
        return false;
    byAge_.erase(it->second.age);
    entries_.erase(it);
    return true;
}

void FinishedFiles::Forget(const std::string& localPath)
{
    if (Erase(localPath) && Clean(localPath))
        Append("-\t" + localPath + "\n");
}

void FinishedFiles::Append(const std::string& line)
{
    if (path_.empty())
        return;
    // One descriptor for every line: a job of many small files appends one line a file.
    if (!journal_.IsOpen())
        journal_ = platform::File::Open(path_, platform::FileMode::Append, 0600);
    if (!journal_.IsOpen() || !journal_.Write(line)) {
        EngineLog::Write("cannot write the finished-file journal %s", path_.c_str());
        journal_ = platform::File(); // opened again for the next line
    }
    ++lines_;
}

void FinishedFiles::Compact()
{
    if (path_.empty())
        return;
    std::string text;
    // Oldest first, so that a replay hands out ages in the same order.
    for (const auto& [age, entry] : byAge_)
        text += Line(entry->first, entry->second.file);
    journal_ = platform::File(); // it names the journal being replaced
    platform::ReplacingFile file = platform::ReplacingFile::Begin(path_, 0600);
    // The count drops only once the new journal is in place; after a failure the next Remember
    // over the threshold tries again.
    if (file.IsOpen() && file.Write(text) && file.Commit())
        lines_ = entries_.size();
}

} // namespace qm::engine
