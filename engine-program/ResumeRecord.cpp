/*
 * Turns a resume record into line-based text and back, and ties it to one data file by that file's
 * identity and the hashes of a few finished blocks. For saving, `done` is filled first, then
 * Describe picks its sample blocks from those ranges, then Save writes the text Format gives. For
 * resuming, Load reads that text and hands it to Parse, and Matches compares the result with an
 * open data file. Failures come back as false or nullopt without a reason.
 */
#include "engine-program/ResumeRecord.h"

#include "platform/Folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::engine {
namespace {

constexpr const char* kMagic = "qm-resume 2";
constexpr size_t kMaxRecordBytes = 4 << 20;
// Both the longest sample and the size of HashAt's buffer. Lowering it makes Parse refuse records
// saved with longer samples.
constexpr int64_t kSampleBytes = 4096;
constexpr int kSamples = 4;

// Takes a sign, which a size of -1 needs. `out` changes only on success.
bool ParseInt(const std::string& text, int64_t& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an older error would
    // make a good number fail.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != 0)
        return false;
    out = value;
    return true;
}

// The first character must be a digit because strtoull accepts a minus sign and wraps: "-1" would
// become the largest 64-bit value.
bool ParseUnsigned(const std::string& text, uint64_t& out)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != 0)
        return false;
    out = value;
    return true;
}

bool HasControl(const std::string& text)
{
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and count as
    // control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// FNV-1a over the bytes at [offset, offset + length); nullopt when they cannot all be read.
std::optional<uint64_t> HashAt(int fd, int64_t offset, int64_t length)
{
    char buffer[kSampleBytes];
    if (length <= 0 || length > kSampleBytes)
        return std::nullopt;
    int64_t got = 0;
    while (got < length) {
        // pread leaves the descriptor's file position alone. A short read goes on from `got`; 0
        // means the file ends before the block does.
        ssize_t n = ::pread(fd, buffer + got, size_t(length - got), offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        got += n;
    }
    uint64_t hash = 1469598103934665603ull;
    for (int64_t i = 0; i < length; ++i) {
        hash ^= uint8_t(buffer[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

// Birth time in nanoseconds, or 0 where it can't be had. Two zeros compare equal in Matches, so
// the check then rests on the other fields.
int64_t BirthNs(int fd)
{
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &info) != 0 || !(info.stx_mask & STATX_BTIME))
        return 0;
    return int64_t(info.stx_btime.tv_sec) * 1000000000 + info.stx_btime.tv_nsec;
}

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (in >> part)
        parts.push_back(part);
    return parts;
}

} // namespace

std::string ResumeRecord::Format() const
{
    std::ostringstream out;
    out << kMagic << '\n' << "size " << size << '\n';
    // A validator with control characters is saved as empty: a line break inside it would make
    // Parse read the remainder as a line of its own.
    out << "etag " << (HasControl(etag) ? std::string() : etag) << '\n';
    out << "last-modified " << (HasControl(lastModified) ? std::string() : lastModified) << '\n';
    out << "data " << device << ' ' << inode << ' ' << dataSize << ' ' << bornNs << '\n';
    for (const Sample& sample : samples)
        out << "sample " << sample.offset << ' ' << sample.length << ' ' << sample.hash << '\n';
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
    bool ended = false, identified = false;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        // Cut at the first space only, so a validator keeps its inner spaces. A line without a
        // space has an empty value, which the number fields refuse.
        std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "size") {
            if (!ParseInt(value, record.size) || record.size < -1)
                return std::nullopt;
        } else if (key == "etag") {
            record.etag = value;
        } else if (key == "last-modified") {
            record.lastModified = value;
        } else if (key == "data") {
            std::vector<std::string> parts = Split(value);
            // A negative data size is refused, so a record saved with the default -1, without
            // Describe having run, does not load.
            if (parts.size() != 4 || !ParseUnsigned(parts[0], record.device) ||
                !ParseUnsigned(parts[1], record.inode) || !ParseInt(parts[2], record.dataSize) ||
                !ParseInt(parts[3], record.bornNs) || record.dataSize < 0)
                return std::nullopt;
            identified = true;
        } else if (key == "sample") {
            std::vector<std::string> parts = Split(value);
            Sample sample;
            if (parts.size() != 3 || !ParseInt(parts[0], sample.offset) || !ParseInt(parts[1], sample.length) ||
                !ParseUnsigned(parts[2], sample.hash) || sample.offset < 0 || sample.length <= 0 ||
                sample.length > kSampleBytes || record.samples.size() >= size_t(kSamples))
                return std::nullopt;
            record.samples.push_back(sample);
        } else if (key == "range") {
            // The upper bound works only if the size line came earlier, as Format writes it. With
            // size 1000, "range 900 1001" rejects the whole record; an empty range such as "5 5"
            // passes, and Add ignores it.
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
    // A record without its last line was cut short; one that names no data file cannot be checked.
    if (!ended || !identified)
        return std::nullopt;
    return record;
}

// On false, some fields may already be overwritten and the samples incomplete, so the record
// should be saved only after true. With nothing finished it succeeds without samples.
bool ResumeRecord::Describe(int dataFd)
{
    struct stat info {};
    if (::fstat(dataFd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    device = info.st_dev;
    inode = info.st_ino;
    dataSize = info.st_size;
    bornNs = BirthNs(dataFd);
    samples.clear();
    // Samples spread over the finished bytes: the first, and at each quarter of what is done.
    int64_t total = done.Total();
    std::vector<std::pair<int64_t, int64_t>> ranges = done.Ranges();
    for (int k = 0; k < kSamples && total > 0; ++k) {
        // `skip` counts finished bytes, not file offsets. With [0, 10000) and [50000, 140000)
        // done, the total is 100000; k = 1 gives 25000, the first range uses up 10000, and the
        // sample starts at 50000 + 15000 = 65000.
        int64_t skip = total * k / kSamples;
        for (const auto& [start, end] : ranges) {
            if (skip >= end - start) {
                skip -= end - start;
                continue;
            }
            int64_t offset = start + skip;
            // Cut at the end of the range, since bytes beyond it are not finished and may still
            // change, which would break the hash.
            int64_t length = std::min(kSampleBytes, end - offset);
            // Tiny totals give the same place twice: with 3 bytes done the skips are 0, 0, 1, 2,
            // and the second is dropped.
            if (!samples.empty() && samples.back().offset == offset)
                break;
            std::optional<uint64_t> hash = HashAt(dataFd, offset, length);
            if (!hash)
                return false;
            samples.push_back(Sample{offset, length, *hash});
            break;
        }
    }
    return true;
}

// The size must be equal, not just large enough, so a data file that grew after Describe no longer
// matches.
bool ResumeRecord::Matches(int dataFd) const
{
    struct stat info {};
    if (::fstat(dataFd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_dev) != device ||
        uint64_t(info.st_ino) != inode || int64_t(info.st_size) != dataSize || BirthNs(dataFd) != bornNs)
        return false;
    // Describe takes at least one sample when anything is done, so ranges without samples leave
    // the content unproven.
    if (!done.Empty() && samples.empty())
        return false;
    for (const Sample& sample : samples) {
        std::optional<uint64_t> hash = HashAt(dataFd, sample.offset, sample.length);
        if (!hash || *hash != sample.hash)
            return false;
    }
    return true;
}

std::optional<ResumeRecord> ResumeRecord::Load(const platform::Folder& folder, const std::string& name)
{
    platform::File file = folder.OpenFile(RecordName(name), platform::FileMode::Read);
    if (!file.IsOpen())
        return std::nullopt;
    std::string text;
    char chunk[16384];
    for (;;) {
        long n = file.Read(chunk, sizeof chunk);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        text.append(chunk, size_t(n));
        // Checked after each chunk, so memory use passes the limit by one chunk at most.
        if (text.size() > kMaxRecordBytes)
            return std::nullopt;
    }
    return Parse(text);
}

bool ResumeRecord::Save(const platform::Folder& folder, const std::string& name) const
{
    std::string temporary = RecordName(name) + ".new";
    platform::File file = folder.OpenFile(temporary, platform::FileMode::Write, 0600);
    if (!file.IsOpen())
        return false;
    std::string text = Format();
    // The data is flushed before the rename; otherwise a power loss could leave the record's name
    // on a file whose content never reached the disk.
    bool written = file.Write(text) && ::fdatasync(file.Descriptor()) == 0;
    // Close stands first so that it runs even when the write failed; its own failure also counts.
    written = file.Close() && written;
    if (!written || !folder.Rename(temporary, RecordName(name))) {
        folder.Remove(temporary);
        return false;
    }
    return true;
}

// Removes only the record, not the data file beside it, and does not report whether that worked.
void ResumeRecord::Remove(const platform::Folder& folder, const std::string& name)
{
    folder.Remove(RecordName(name));
}

} // namespace qm::engine
