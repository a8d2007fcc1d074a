/*
 * Unpacks a ZIP archive from a memory block by giving minizip file callbacks that read a
 * MemoryStream in place of a disk file. Extract checks its arguments, opens a ZipReader on the
 * stream and walks the entries in archive order, while ExtractCurrent makes a folder, writes a
 * file, leaves the entry out or fails. An entry left out lets the walk go on; a failed one ends
 * it. The callbacks share the one read position kept in the stream.
 */
#include "engine-client/CGZipExtractAction.h"

#include "downloadlib/FileSystemUtil.h"
#include "engine-client/ExtractionTarget.h"
#include "platform/TextConversion.h"

#include <unzip.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

// The archive as a read-only file for the ZIP reader.
struct MemoryStream {
    const unsigned char* data;
    uint64_t size;
    uint64_t position = 0;
};

// The opaque pointer set in ZipReader is the MemoryStream itself, so opening just hands it back as
// the stream that the other callbacks receive.
voidpf OpenStream(voidpf opaque, const void* /*path*/, int /*mode*/)
{
    return opaque;
}

uLong ReadStream(voidpf /*opaque*/, voidpf stream, void* buffer, uLong size)
{
    auto* memory = static_cast<MemoryStream*>(stream);
    // Cannot wrap: SeekStream keeps the position within 0 to size, and a read moves it by no more
    // than what is left. With size 100 and position 90, a request for 16 bytes returns 10.
    uint64_t left = memory->size - memory->position;
    uLong count = size < left ? size : static_cast<uLong>(left);
    std::memcpy(buffer, memory->data + memory->position, count);
    memory->position += count;
    return count;
}

uLong WriteStream(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

ZPOS64_T TellStream(voidpf /*opaque*/, voidpf stream)
{
    return static_cast<MemoryStream*>(stream)->position;
}

// The reader moves back with SEEK_CUR and a negative offset passed as unsigned, as the standard file
// functions take it: offsets are signed here too.
long SeekStream(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* memory = static_cast<MemoryStream*>(stream);
    int64_t base;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        base = 0;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = static_cast<int64_t>(memory->position);
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        base = static_cast<int64_t>(memory->size);
        break;
    default:
        return -1;
    }
    // A step back of 20 arrives as 2^64 - 20 and becomes -20 here; from position 100 with SEEK_CUR
    // that gives 80.
    const auto delta = static_cast<int64_t>(offset);
    // Both stay within the archive, whose size fits in int64_t.
    if (delta < -base || delta > static_cast<int64_t>(memory->size) - base)
        return -1;
    memory->position = static_cast<uint64_t>(base + delta);
    return 0;
}

int CloseStream(voidpf, voidpf)
{
    return 0;
}

int ErrorStream(voidpf, voidpf)
{
    return 0;
}

// Owns the minizip handle and closes it on every way out of Extract. The stream is held by
// pointer, so it must outlive the reader; Extract declares it first for that reason.
class ZipReader {
public:
    explicit ZipReader(MemoryStream& stream)
    {
        zlib_filefunc64_def functions{};
        functions.zopen64_file = OpenStream;
        functions.zread_file = ReadStream;
        functions.zwrite_file = WriteStream;
        functions.ztell64_file = TellStream;
        functions.zseek64_file = SeekStream;
        functions.zclose_file = CloseStream;
        functions.zerror_file = ErrorStream;
        functions.opaque = &stream;
        handle_ = unzOpen2_64(nullptr, &functions);
    }
    ~ZipReader()
    {
        if (handle_)
            unzClose(handle_);
    }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    unzFile Get() const { return handle_; }

private:
    unzFile handle_ = nullptr;
};

constexpr unsigned kDosReadOnly = 0x01;
constexpr unsigned kDosFolder = 0x10;
constexpr unsigned kMadeByUnix = 3;
constexpr unsigned kTypeMask = 0170000;
constexpr unsigned kTypeFolder = 0040000;
constexpr unsigned kTypeFile = 0100000;
constexpr size_t kPiece = 16384;

// The modification time of an "UT" extra field, when it carries one.
std::optional<int64_t> ExtendedTime(const std::vector<unsigned char>& extra)
{
    size_t at = 0;
    // Each field is a two-byte id, a two-byte length and the data, low byte first. The length
    // check below keeps "at" within the vector, so the subtraction cannot wrap.
    while (extra.size() - at >= 4) {
        unsigned id = extra[at] | extra[at + 1] << 8;
        size_t length = extra[at + 2] | extra[at + 3] << 8;
        at += 4;
        if (length > extra.size() - at)
            return std::nullopt;
        // Five bytes are the least that hold the flag byte and a 32-bit time; bit 0 of the flags
        // says that the modification time is there.
        if (id == 0x5455 && length >= 5 && (extra[at] & 1)) {
            uint32_t seconds =
                extra[at + 1] | extra[at + 2] << 8 | extra[at + 3] << 16 | static_cast<uint32_t>(extra[at + 4]) << 24;
            // Going through int32_t keeps the sign, so 0xFFFFFFFF becomes -1, one second before
            // 1970, and not a date in 2106.
            return static_cast<int64_t>(static_cast<int32_t>(seconds));
        }
        at += length;
    }
    return std::nullopt;
}

// The DOS date and time are local time.
std::optional<int64_t> DosTime(const tm_unz& date)
{
    std::tm local{};
    // minizip gives the full year but a month already counted from 0: 2024 becomes 124, while the
    // month is taken as it is.
    local.tm_year = static_cast<int>(date.tm_year) - 1900;
    local.tm_mon = static_cast<int>(date.tm_mon);
    local.tm_mday = static_cast<int>(date.tm_mday);
    local.tm_hour = static_cast<int>(date.tm_hour);
    local.tm_min = static_cast<int>(date.tm_min);
    local.tm_sec = static_cast<int>(date.tm_sec);
    // A negative value lets mktime work out whether daylight saving applied on that date.
    local.tm_isdst = -1;
    std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1))
        return std::nullopt;
    return static_cast<int64_t>(seconds);
}

// The current entry written to its place: kExtractOk, kExtractIncomplete (left out) or kExtractEntryFailed.
int ExtractCurrent(unzFile zip, ExtractionTarget& target, std::vector<char>& buffer)
{
    unz_file_info64 info{};
    // Called twice: this first call yields the lengths of the name and the extra field, the second
    // one fills buffers of just that size.
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return kExtractEntryFailed;
    std::string rawName(info.size_filename, '\0');
    std::vector<unsigned char> extra(info.size_file_extra);
    if (unzGetCurrentFileInfo64(zip, &info, rawName.data(), rawName.size(), extra.data(), extra.size(), nullptr, 0) !=
        UNZ_OK)
        return kExtractEntryFailed;
    // Names are read as UTF-8; one that is not cannot be placed.
    if (!qm::platform::IsValidUtf8(rawName))
        return kExtractEntryFailed;
    std::optional<std::string> relative = ExtractionTarget::RelativePath(rawName);
    if (!relative)
        return kExtractIncomplete;

    // The low byte of the external attributes holds DOS flags. The upper 16 bits are a Unix mode,
    // used only when the high byte of the version names Unix as the maker and the mode is not
    // zero.
    const unsigned dosAttributes = static_cast<unsigned>(info.external_fa & 0xff);
    const bool unixMode = (info.version >> 8) == kMadeByUnix && (info.external_fa >> 16) != 0;
    const unsigned mode = unixMode ? static_cast<unsigned>(info.external_fa >> 16) : 0;
    const unsigned type = mode & kTypeMask;
    const bool folder =
        (dosAttributes & kDosFolder) != 0 || type == kTypeFolder || rawName.back() == '/' || rawName.back() == '\\';
    if (!target.MakeFolders(*relative, folder))
        return kExtractEntryFailed;
    if (folder)
        return kExtractOk;
    // Links and special files are never created.
    if (unixMode && type != 0 && type != kTypeFile)
        return kExtractIncomplete;
    if ((info.flag & 1) != 0 || info.uncompressed_size > ExtractionTarget::kMaxBytes)
        return kExtractEntryFailed; // encrypted, or beyond the cap

    unsigned permissions = unixMode ? mode : 0644u;
    ExtractionTarget::File file =
        target.Begin(*relative, ExtractionTarget::MaskMode(permissions, (dosAttributes & kDosReadOnly) != 0));
    if (!file.IsOpen())
        return kExtractEntryFailed;
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return kExtractEntryFailed;
    bool ok = true;
    for (;;) {
        int got = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got == 0)
            break;
        if (got < 0 || !file.Write(buffer.data(), static_cast<size_t>(got))) {
            ok = false;
            break;
        }
    }
    // Closing checks the CRC: a damaged entry never replaces the file at its place.
    if (unzCloseCurrentFile(zip) != UNZ_OK || !ok)
        return kExtractEntryFailed;
    // The extra field is preferred because it counts seconds in UTC; the DOS time depends on the
    // local time zone and has steps of two seconds.
    std::optional<int64_t> modified = ExtendedTime(extra);
    if (!modified)
        modified = DosTime(info.tmu_date);
    return file.Commit(modified) ? kExtractOk : kExtractEntryFailed;
}

} // namespace

int CGZipExtractAction::Extract(const void* data, int64_t size, const char* folder)
{
    if (!data || size <= 0 || !folder || !*folder)
        return kExtractBadArguments;
    MemoryStream stream{static_cast<const unsigned char*>(data), static_cast<uint64_t>(size)};
    ZipReader zip(stream);
    if (!zip.Get())
        return kExtractEntryFailed;
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip.Get(), &global) != UNZ_OK)
        return kExtractEntryFailed;
    EnsureDirectoryPath(std::string(folder).back() == '/' ? folder : std::string(folder) + "/");
    ExtractionTarget target(folder);
    // One buffer serves all entries, so the memory used for reading does not grow with the size of
    // a file.
    std::vector<char> buffer(kPiece);
    int result = kExtractOk;
    for (int status = unzGoToFirstFile(zip.Get()); status != UNZ_END_OF_LIST_OF_FILE;
         status = unzGoToNextFile(zip.Get())) {
        if (status != UNZ_OK)
            return kExtractEntryFailed;
        // With three entries of which the second is left out, the third is still written and the
        // result is kExtractIncomplete; a later kExtractOk does not reset it.
        int written = ExtractCurrent(zip.Get(), target, buffer);
        if (written == kExtractIncomplete)
            result = kExtractIncomplete;
        else if (written != kExtractOk)
            return written;
    }
    // Reached only when the walk came to the end of the list without a failed entry; the early
    // returns above skip this call.
    target.Keep();
    return result;
}
