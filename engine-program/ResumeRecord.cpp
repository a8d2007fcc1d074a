#include "engine-program/ResumeRecord.h"

#include "platform/FileSystem.h"
#include "platform/ReplacingFile.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace qm::engine {
namespace {

constexpr const char* kMagic = "qm-resume 1";
constexpr size_t kMaxRecordBytes = 4 << 20;

bool ParseInt(const std::string& text, int64_t& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != 0)
        return false;
    out = value;
    return true;
}

bool HasControl(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

std::string ResumeRecord::Format() const
{
    std::ostringstream out;
    out << kMagic << '\n' << "size " << size << '\n';
    out << "etag " << (HasControl(etag) ? std::string() : etag) << '\n';
    out << "last-modified " << (HasControl(lastModified) ? std::string() : lastModified) << '\n';
    for (const auto& [start, end] : done.Ranges())
        out << "range " << start << ' ' << end << '\n';
    out << "end\n";
    return out.str();
}

std::optional<ResumeRecord> ResumeRecord::Parse(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic)
        return std::nullopt;
    ResumeRecord record;
    bool ended = false;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "size") {
            if (!ParseInt(value, record.size) || record.size < -1)
                return std::nullopt;
        } else if (key == "etag") {
            record.etag = value;
        } else if (key == "last-modified") {
            record.lastModified = value;
        } else if (key == "range") {
            size_t gap = value.find(' ');
            int64_t start = 0, end = 0;
            if (gap == std::string::npos || !ParseInt(value.substr(0, gap), start) ||
                !ParseInt(value.substr(gap + 1), end) || start < 0 || end < start ||
                (record.size >= 0 && end > record.size))
                return std::nullopt;
            record.done.Add(start, end);
        } else if (key == "end") {
            ended = true;
            break;
        } else {
            return std::nullopt;
        }
    }
    // A record without its last line was cut short: not ours to trust.
    if (!ended)
        return std::nullopt;
    return record;
}

std::optional<ResumeRecord> ResumeRecord::Load(const std::string& recordPath)
{
    std::optional<std::string> text = platform::ReadFileContents(recordPath, kMaxRecordBytes);
    if (!text)
        return std::nullopt;
    return Parse(*text);
}

bool ResumeRecord::Save(const std::string& recordPath) const
{
    platform::ReplacingFile file = platform::ReplacingFile::Begin(recordPath, 0600);
    if (!file.IsOpen())
        return false;
    std::string text = Format();
    return file.Write(text.data(), text.size()) && file.Commit();
}

void ResumeRecord::Remove(const std::string& recordPath)
{
    platform::RemoveFile(recordPath);
}

} // namespace qm::engine
