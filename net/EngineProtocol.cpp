/*
 * Translates between typed messages and the framed bytes that the library and the engine exchange.
 * For sending, an Encode overload fills a Writer and Emit appends the finished frame to the
 * caller's buffer. For receiving, FrameIntake collects stream bytes, cuts out one frame at a time
 * and passes it to DecodeToEngine or DecodeToLibrary, where a Reader checks each access. A large
 * job travels as a header, its files in index order and an end frame, which JobAssembler joins
 * again. Encode and Decode of a message share one offset table, so a layout change belongs there.
 */
#include "net/EngineProtocol.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace nwEngine {

namespace {

// Payload offsets, one table per message. These are the only copies.
namespace ServiceNameAt {
constexpr size_t kName = 0, kSize = 260;
}
namespace JobModeAt {
// The mode fills the first 4 of the 17 bytes; the other 13 are sent as zeros.
constexpr size_t kMode = 0, kSize = 17;
}
namespace JobTextAt {
constexpr size_t kText = 0, kSize = 20;
}
namespace FirstStartAt {
constexpr size_t kKey = 0, kSize = 4;
}
namespace JobAt {
constexpr size_t kKey = 0, kCount = 4, kService = 8, kRecords = 41;
}
namespace RecordAt {
// Offsets count from the start of a record. Folder and name are 260 bytes apart, and the URL has
// no fixed length, so the next record's place is known only after this URL's terminator is found.
constexpr size_t kCounterA = 0, kCounterB = 1, kSizeLow = 2, kSizeHigh = 6, kFolder = 10, kName = 270, kUrl = 530;
constexpr size_t kFixed = 531; // with the URL's terminator
} // namespace RecordAt
namespace JobHeaderAt {
constexpr size_t kKey = 0, kCount = 4, kService = 8, kSize = 41;
}
namespace JobFileAt {
// The same file data as in RecordAt, shifted by the job key and the index. Here the URL comes with
// a 16-bit length in front and has no terminator.
constexpr size_t kKey = 0, kIndex = 4, kCounterA = 8, kCounterB = 9, kSizeLow = 10, kSizeHigh = 14, kFolder = 18,
                 kName = 278, kUrlLength = 538, kUrl = 540;
}
namespace JobEndAt {
constexpr size_t kKey = 0, kSize = 4;
}
namespace RemoveJobAt {
constexpr size_t kKey = 0, kId = 4, kSize = 8;
}
namespace ResumeAnswerAt {
constexpr size_t kId = 0, kKey = 4, kAnswer = 8, kSecond = 9, kSize = 10;
}
namespace JobControlAt {
constexpr size_t kKey = 0, kId = 4, kValue = 8, kSize = 9;
}

namespace AcceptedAt {
constexpr size_t kKey = 0, kId = 4, kCount = 8, kTotal = 12, kSize = 20;
}
namespace RejectedAt {
constexpr size_t kKey = 0, kReserved4 = 4, kReason = 8;
}
namespace ProgressAt {
// Several 8-byte values lie at offsets that are not multiples of 8, such as kTime at 44. Writer
// and Reader move single bytes, so alignment does not matter.
constexpr size_t kKey = 0, kId = 4, kReserved8 = 8, kFileCount = 12, kFilesDone = 16, kTotal = 20, kDone = 28,
                 kRate = 36, kReserved40 = 40, kTime = 44, kReserved52 = 52, kEntryCount = 60, kEntries = 64;
}
namespace EntryAt {
// Offsets count from the start of an entry. Bytes 0 to 32 and 53 to 63 have no field here: Encode
// leaves them zero and Decode skips them.
constexpr size_t kTotal = 33, kDone = 41, kRate = 49, kFlag = 64, kText = 65;
constexpr size_t kMinimum = 66; // 64 bytes, the flag, an empty text
} // namespace EntryAt
namespace FileDoneAt {
// Both file-done messages agree up to the end of the first path at 301. There the plain one has
// its URL, while the extended one has a second path of 260 bytes and its URL at 561.
constexpr size_t kKey = 0, kId = 4, kReserved8 = 8, kReserved40 = 40, kPath = 41, kUrl = 301;
constexpr size_t kSecondPath = 301, kUrlEx = 561; // type 15
} // namespace FileDoneAt
namespace FinishedAt {
constexpr size_t kKey = 0, kId = 4, kReserved8 = 8, kError = 12, kGiveBack = 16, kSize = 20;
}
namespace NoticeAt {
constexpr size_t kKey = 0, kId = 4, kKind = 8, kText = 9;
}
namespace NetworkAt {
constexpr size_t kValues = 0, kSize = 16;
}
namespace ResumeQuestionAt {
constexpr size_t kKey = 0, kSize = 4;
}
namespace EngineStateAt {
constexpr size_t kState = 0, kSize = 4;
}

// The length a text keeps in a field of `limit` bytes: up to its first zero byte, and when cut, not
// inside a UTF-8 character.
size_t BoundedLength(const std::string& text, size_t limit)
{
    // A std::string may hold zero bytes, but the receiving side ends the text at the first one, so
    // the count stops there too.
    size_t length = std::min(text.size(), ::strnlen(text.c_str(), text.size()));
    if (length <= limit)
        return length;
    // text[cut] is the first byte to be dropped. If it is a continuation byte, the cut would split
    // a character, so it moves back to that character's lead byte. With limit 4 and "abc" followed
    // by a two-byte character, text[4] is a continuation byte and the result is 3.
    size_t cut = limit;
    while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// Builds one payload; writing past the end grows it with zeros.
class Writer {
public:
    // The starting size is filled with zeros, so fields that an Encode does not write still go out
    // with a defined value and the payload has at least that length.
    explicit Writer(size_t size = 0) : m_bytes(size, 0) {}

    void U8(size_t at, uint8_t v) { Room(at, 1)[0] = v; }
    void U16(size_t at, uint16_t v)
    {
        uint8_t* p = Room(at, 2);
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
    // Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
    void U32(size_t at, uint32_t v)
    {
        uint8_t* p = Room(at, 4);
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (8 * i));
    }
    void U64(size_t at, uint64_t v)
    {
        uint8_t* p = Room(at, 8);
        for (int i = 0; i < 8; ++i)
            p[i] = uint8_t(v >> (8 * i));
    }
    void Words(size_t at, const std::array<uint32_t, 4>& words)
    {
        for (size_t i = 0; i < words.size(); ++i)
            U32(at + 4 * i, words[i]);
    }
    // A zero length neither grows the payload nor calls memcpy, whose pointer might be null for an
    // empty source.
    void Raw(size_t at, const uint8_t* bytes, size_t length)
    {
        if (length)
            std::memcpy(Room(at, length), bytes, length);
    }
    // The whole field is claimed even for a short text, so fields behind it keep their offsets.
    void Fixed(size_t at, size_t field, const std::string& text) { WriteFixedText(Room(at, field), field, text); }
    // A free-length text with its terminator (cut at a zero byte); answers the offset behind it.
    size_t Text(size_t at, const std::string& text)
    {
        // The limit is the text's own size, so nothing is shortened for length; the call just
        // finds the first zero byte.
        size_t length = BoundedLength(text, text.size());
        Raw(at, reinterpret_cast<const uint8_t*>(text.data()), length);
        U8(at + length, 0);
        return at + length + 1;
    }

    size_t Size() const { return m_bytes.size(); }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    // Growing may move the buffer, so the pointer returned is good only until the next call. The
    // writing methods above each use it at once and do not keep it.
    uint8_t* Room(size_t at, size_t length)
    {
        if (m_bytes.size() < at + length)
            m_bytes.resize(at + length, 0);
        return m_bytes.data() + at;
    }

    std::vector<uint8_t> m_bytes;
};

// Reads one payload; any read outside it, or a text without its terminator, marks it bad.
class Reader {
public:
    // A null pointer is treated as an empty payload, so reads fail the bounds check instead of
    // touching it.
    Reader(const uint8_t* bytes, size_t length) : m_bytes(bytes), m_length(bytes ? length : 0) {}

    bool Ok() const { return m_ok; }
    // The failure is sticky: after one bad access, later ones are refused too, even inside the
    // payload. That lets a Decode read its fields in a row and ask Ok once at the end. The
    // subtraction comes after the test of at, so it cannot wrap, and at + length is never formed.
    bool Has(size_t at, size_t length)
    {
        if (at > m_length || length > m_length - at)
            m_ok = false;
        return m_ok;
    }

    uint8_t U8(size_t at) { return Has(at, 1) ? m_bytes[at] : 0; }
    uint16_t U16(size_t at) { return Has(at, 2) ? uint16_t(m_bytes[at] | (m_bytes[at + 1] << 8)) : 0; }
    // A refused read gives 0, which is no sign of failure by itself; Ok tells a real zero from a
    // missing field.
    uint32_t U32(size_t at)
    {
        if (!Has(at, 4))
            return 0;
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | m_bytes[at + size_t(i)];
        return v;
    }
    uint64_t U64(size_t at)
    {
        if (!Has(at, 8))
            return 0;
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | m_bytes[at + size_t(i)];
        return v;
    }
    std::array<uint32_t, 4> Words(size_t at)
    {
        std::array<uint32_t, 4> words{};
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = U32(at + 4 * i);
        return words;
    }
    // On a refused read the destination keeps its former contents.
    void Raw(size_t at, uint8_t* out, size_t length)
    {
        if (Has(at, length) && length)
            std::memcpy(out, m_bytes + at, length);
    }
    // A fixed field must hold its terminator.
    void Fixed(size_t at, size_t field, std::string& out)
    {
        if (!Has(at, field))
            return;
        // The text ends at the first zero byte, and whatever follows it inside the field is
        // ignored.
        const void* end = std::memchr(m_bytes + at, 0, field);
        if (!end) {
            m_ok = false;
            return;
        }
        out.assign(reinterpret_cast<const char*>(m_bytes + at),
                   size_t(static_cast<const uint8_t*>(end) - (m_bytes + at)));
    }
    // A free-length text ends at its terminator within the payload; answers the offset behind it.
    size_t Text(size_t at, std::string& out)
    {
        // The failure paths answer m_length, so a caller that goes on reading at the returned
        // offset stays at the end and the Reader stays bad.
        if (!Has(at, 1))
            return m_length;
        // The search covers the rest of the payload; Has above made sure that at lies before its
        // end, so the length is at least 1.
        const void* end = std::memchr(m_bytes + at, 0, m_length - at);
        if (!end) {
            m_ok = false;
            return m_length;
        }
        size_t length = size_t(static_cast<const uint8_t*>(end) - (m_bytes + at));
        out.assign(reinterpret_cast<const char*>(m_bytes + at), length);
        return at + length + 1;
    }

    size_t Length() const { return m_length; }

private:
    const uint8_t* m_bytes;
    size_t m_length;
    bool m_ok = true;
};

// A zero byte is refused because Writer::Text would cut the URL there without notice, and the
// receiver would get a different address.
bool UrlFits(const std::string& url)
{
    return url.size() <= kMaxUrlLength && std::memchr(url.data(), 0, url.size()) == nullptr;
}

// Appends one frame: header, payload, zero padding.
bool Emit(std::vector<uint8_t>& out, uint16_t group, uint16_t type, const Writer& payload)
{
    // Tested before out is touched, so a refused payload leaves no partial frame behind.
    if (payload.Size() > kMaxPayload)
        return false;
    const size_t total = size_t(nwPaddedFrameLength(payload.Size()));
    const size_t at = out.size();
    out.resize(at + total, 0);
    // The announced length includes the padding. The receiver thus skips it together with the
    // payload, and a Decode has to accept extra bytes behind its last field.
    nwWriteFrameHeader(out.data() + at, group, type, uint32_t(total - NW_FRAME_HEADER_SIZE));
    if (payload.Size())
        std::memcpy(out.data() + at + NW_FRAME_HEADER_SIZE, payload.Bytes().data(), payload.Size());
    return true;
}

bool Emit(std::vector<uint8_t>& out, uint16_t type, const Writer& payload)
{
    return Emit(out, NW_FRAME_GROUP_ENGINE, type, payload);
}

// The 64-bit size goes out as two 32-bit halves: 5368709120 bytes (5 GiB) becomes low 0x40000000
// and high 1. The casts keep the bit pattern, so a negative size survives the trip through
// ReadSize.
void WriteSize(Writer& w, size_t lowAt, size_t highAt, int64_t size)
{
    w.U32(lowAt, uint32_t(uint64_t(size)));
    w.U32(highAt, uint32_t(uint64_t(size) >> 32));
}

int64_t ReadSize(Reader& r, size_t lowAt, size_t highAt)
{
    return int64_t(uint64_t(r.U32(lowAt)) | (uint64_t(r.U32(highAt)) << 32));
}

} // namespace

void WriteFixedText(uint8_t* field, size_t fieldSize, const std::string& text)
{
    if (fieldSize == 0)
        return;
    // One byte of the field is kept back for the terminator that Reader::Fixed insists on. A text
    // that is too long is shortened, not refused.
    size_t length = BoundedLength(text, fieldSize - 1);
    std::memcpy(field, text.data(), length);
    // Clears the whole rest of the field, not just one byte, so nothing the buffer held before is
    // sent along.
    std::memset(field + length, 0, fieldSize - length);
}

// The payload length of the single-frame form, worked out without building it. Two files with URLs
// of 50 and 60 bytes give 41 + 581 + 591 = 1213. Encode uses it to choose between the two forms of
// a job.
size_t JobDescriptionSize(const Job& job)
{
    size_t size = JobAt::kRecords;
    for (const FileRecord& file : job.files)
        size += RecordAt::kFixed + file.url.size();
    return size;
}

// ---- library to engine ----

bool Encode(const ServiceName& m, std::vector<uint8_t>& out)
{
    Writer w(ServiceNameAt::kSize);
    w.Fixed(ServiceNameAt::kName, kServiceNameField, m.name);
    return Emit(out, kTypeServiceName, w);
}

bool Decode(const uint8_t* p, size_t n, ServiceName& out)
{
    Reader r(p, n);
    r.Fixed(ServiceNameAt::kName, kServiceNameField, out.name);
    return r.Ok();
}

bool Encode(const JobMode& m, std::vector<uint8_t>& out)
{
    Writer w(JobModeAt::kSize);
    w.U32(JobModeAt::kMode, m.mode);
    return Emit(out, kTypeJobMode, w);
}

bool Decode(const uint8_t* p, size_t n, JobMode& out)
{
    Reader r(p, n);
    // The mode itself needs 4 bytes; this check also refuses a payload shorter than the full 17.
    r.Has(0, JobModeAt::kSize);
    out.mode = r.U32(JobModeAt::kMode);
    return r.Ok();
}

bool Encode(const JobText& m, std::vector<uint8_t>& out)
{
    Writer w(JobTextAt::kSize);
    w.Fixed(JobTextAt::kText, kJobTextField, m.text);
    return Emit(out, kTypeJobText, w);
}

bool Decode(const uint8_t* p, size_t n, JobText& out)
{
    Reader r(p, n);
    r.Fixed(JobTextAt::kText, kJobTextField, out.text);
    return r.Ok();
}

bool Encode(const FirstStart& m, std::vector<uint8_t>& out)
{
    Writer w(FirstStartAt::kSize);
    w.U32(FirstStartAt::kKey, m.jobKey);
    return Emit(out, kTypeFirstStart, w);
}

bool Decode(const uint8_t* p, size_t n, FirstStart& out)
{
    Reader r(p, n);
    out.jobKey = r.U32(FirstStartAt::kKey);
    return r.Ok();
}

// Builds the records one behind the other in a local Writer. Because out is not touched before
// Emit, a URL that is refused halfway through the list leaves it unchanged.
bool EncodeSingleFrameJob(const Job& m, std::vector<uint8_t>& out)
{
    if (JobDescriptionSize(m) > kMaxPayload || m.files.size() > UINT32_MAX)
        return false;
    Writer w(JobAt::kRecords);
    w.U32(JobAt::kKey, m.jobKey);
    w.U32(JobAt::kCount, uint32_t(m.files.size()));
    w.Fixed(JobAt::kService, kJobServiceNameField, m.serviceName);
    size_t at = JobAt::kRecords;
    for (const FileRecord& file : m.files) {
        if (!UrlFits(file.url))
            return false;
        w.U8(at + RecordAt::kCounterA, file.counterA);
        w.U8(at + RecordAt::kCounterB, file.counterB);
        WriteSize(w, at + RecordAt::kSizeLow, at + RecordAt::kSizeHigh, file.size);
        w.Fixed(at + RecordAt::kFolder, kPathField, file.folder);
        w.Fixed(at + RecordAt::kName, kPathField, file.name);
        // Text answers the start of the next record. A first record at 41 with a URL of 50 bytes
        // puts the second at 41 + 530 + 50 + 1 = 622.
        at = w.Text(at + RecordAt::kUrl, file.url);
    }
    // This form has its own frame group, and DecodeToEngine refuses kTypeJob in any other.
    return Emit(out, kJobFrameGroup, kTypeJob, w);
}

bool Encode(const Job& m, std::vector<uint8_t>& out)
{
    // A description of exactly the limit already goes out in separate frames.
    if (JobDescriptionSize(m) < kSingleFrameJobLimit)
        return EncodeSingleFrameJob(m, out);
    if (m.files.size() > UINT32_MAX)
        return false;
    // Straight into out, sized once: a large job is megabytes, and a second copy or a doubling buffer
    // would cost as much again. A failure leaves out as it was.
    const size_t start = out.size();
    size_t total = size_t(nwPaddedFrameLength(JobHeaderAt::kSize)) + size_t(nwPaddedFrameLength(JobEndAt::kSize));
    // The clamp keeps the length within the 32-bit argument. This is just an estimate for reserve;
    // a URL that is too long is refused when its own frame is encoded.
    for (const FileRecord& file : m.files)
        total += size_t(nwPaddedFrameLength(uint32_t(std::min<size_t>(JobFileAt::kUrl + file.url.size(), UINT32_MAX))));
    out.reserve(start + total);
    bool ok = Encode(JobHeader{m.jobKey, uint32_t(m.files.size()), m.serviceName}, out);
    // The index is the file's place in the list, and the loop stops at the first frame that fails.
    // JobAssembler relies on this order.
    for (size_t i = 0; ok && i < m.files.size(); ++i)
        ok = Encode(JobFile{m.jobKey, uint32_t(i), m.files[i]}, out);
    ok = ok && Encode(JobEnd{m.jobKey}, out);
    // Takes back the header and file frames that were already appended, so the receiver never sees
    // the beginning of a job without its end.
    if (!ok)
        out.resize(start);
    return ok;
}

bool Decode(const uint8_t* p, size_t n, Job& out)
{
    Reader r(p, n);
    r.Has(0, JobAt::kRecords);
    out.jobKey = r.U32(JobAt::kKey);
    const uint32_t count = r.U32(JobAt::kCount);
    r.Fixed(JobAt::kService, kJobServiceNameField, out.serviceName);
    // Bounds the count before memory is set aside for it, since a record takes at least 531 bytes.
    // A payload of 1213 bytes has room for (1213 - 41) / 531 = 2 records, so a count of 3 is
    // refused. Ok is tested first, as it proves n is at least 41 and the subtraction cannot wrap.
    if (!r.Ok() || count > (n - JobAt::kRecords) / RecordAt::kFixed)
        return false;
    out.files.assign(count, FileRecord{});
    size_t at = JobAt::kRecords;
    for (FileRecord& file : out.files) {
        // The count check assumed empty URLs. Real ones use up the payload sooner, so the room is
        // checked again for each record.
        if (!r.Has(at, RecordAt::kFixed))
            return false;
        file.counterA = r.U8(at + RecordAt::kCounterA);
        file.counterB = r.U8(at + RecordAt::kCounterB);
        file.size = ReadSize(r, at + RecordAt::kSizeLow, at + RecordAt::kSizeHigh);
        r.Fixed(at + RecordAt::kFolder, kPathField, file.folder);
        r.Fixed(at + RecordAt::kName, kPathField, file.name);
        at = r.Text(at + RecordAt::kUrl, file.url);
        if (!r.Ok())
            return false;
    }
    return r.Ok();
}

bool Encode(const JobHeader& m, std::vector<uint8_t>& out)
{
    Writer w(JobHeaderAt::kSize);
    w.U32(JobHeaderAt::kKey, m.jobKey);
    w.U32(JobHeaderAt::kCount, m.fileCount);
    w.Fixed(JobHeaderAt::kService, kJobServiceNameField, m.serviceName);
    return Emit(out, kTypeJobHeader, w);
}

bool Decode(const uint8_t* p, size_t n, JobHeader& out)
{
    Reader r(p, n);
    out.jobKey = r.U32(JobHeaderAt::kKey);
    out.fileCount = r.U32(JobHeaderAt::kCount);
    r.Fixed(JobHeaderAt::kService, kJobServiceNameField, out.serviceName);
    return r.Ok();
}

bool Encode(const JobFile& m, std::vector<uint8_t>& out)
{
    const FileRecord& file = m.file;
    if (!UrlFits(file.url))
        return false;
    // Sized for the whole message in advance, so the payload does not grow while it is filled, and
    // an empty URL still yields all 540 fixed bytes.
    Writer w(JobFileAt::kUrl + file.url.size());
    w.U32(JobFileAt::kKey, m.jobKey);
    w.U32(JobFileAt::kIndex, m.fileIndex);
    w.U8(JobFileAt::kCounterA, file.counterA);
    w.U8(JobFileAt::kCounterB, file.counterB);
    WriteSize(w, JobFileAt::kSizeLow, JobFileAt::kSizeHigh, file.size);
    w.Fixed(JobFileAt::kFolder, kPathField, file.folder);
    w.Fixed(JobFileAt::kName, kPathField, file.name);
    w.U16(JobFileAt::kUrlLength, uint16_t(file.url.size()));
    w.Raw(JobFileAt::kUrl, reinterpret_cast<const uint8_t*>(file.url.data()), file.url.size());
    return Emit(out, kTypeJobFile, w);
}

bool Decode(const uint8_t* p, size_t n, JobFile& out)
{
    Reader r(p, n);
    FileRecord& file = out.file;
    out.jobKey = r.U32(JobFileAt::kKey);
    out.fileIndex = r.U32(JobFileAt::kIndex);
    file.counterA = r.U8(JobFileAt::kCounterA);
    file.counterB = r.U8(JobFileAt::kCounterB);
    file.size = ReadSize(r, JobFileAt::kSizeLow, JobFileAt::kSizeHigh);
    r.Fixed(JobFileAt::kFolder, kPathField, file.folder);
    r.Fixed(JobFileAt::kName, kPathField, file.name);
    const uint16_t urlLength = r.U16(JobFileAt::kUrlLength);
    // Since Has remembers earlier failures, passing it also proves that the fields before the URL
    // were read and that p is not null. The assign below, which uses p directly, depends on that.
    if (!r.Has(JobFileAt::kUrl, urlLength))
        return false;
    file.url.assign(reinterpret_cast<const char*>(p + JobFileAt::kUrl), urlLength);
    return r.Ok();
}

bool Encode(const JobEnd& m, std::vector<uint8_t>& out)
{
    Writer w(JobEndAt::kSize);
    w.U32(JobEndAt::kKey, m.jobKey);
    return Emit(out, kTypeJobEnd, w);
}

bool Decode(const uint8_t* p, size_t n, JobEnd& out)
{
    Reader r(p, n);
    out.jobKey = r.U32(JobEndAt::kKey);
    return r.Ok();
}

bool Encode(const RemoveJob& m, std::vector<uint8_t>& out)
{
    Writer w(RemoveJobAt::kSize);
    w.U32(RemoveJobAt::kKey, m.jobKey);
    w.U32(RemoveJobAt::kId, m.engineJobId);
    return Emit(out, kTypeRemoveJob, w);
}

bool Decode(const uint8_t* p, size_t n, RemoveJob& out)
{
    Reader r(p, n);
    out.jobKey = r.U32(RemoveJobAt::kKey);
    out.engineJobId = r.U32(RemoveJobAt::kId);
    return r.Ok();
}

bool Encode(const ResumeAnswer& m, std::vector<uint8_t>& out)
{
    Writer w(ResumeAnswerAt::kSize);
    // The engine's job id comes first here and the key second, the other way round from RemoveJob
    // and JobControl.
    w.U32(ResumeAnswerAt::kId, m.engineJobId);
    w.U32(ResumeAnswerAt::kKey, m.jobKey);
    w.U8(ResumeAnswerAt::kAnswer, m.answer);
    w.U8(ResumeAnswerAt::kSecond, m.second);
    return Emit(out, kTypeResumeAnswer, w);
}

bool Decode(const uint8_t* p, size_t n, ResumeAnswer& out)
{
    Reader r(p, n);
    out.engineJobId = r.U32(ResumeAnswerAt::kId);
    out.jobKey = r.U32(ResumeAnswerAt::kKey);
    out.answer = r.U8(ResumeAnswerAt::kAnswer);
    out.second = r.U8(ResumeAnswerAt::kSecond);
    return r.Ok();
}

bool Encode(const JobControl& m, std::vector<uint8_t>& out)
{
    Writer w(JobControlAt::kSize);
    w.U32(JobControlAt::kKey, m.jobKey);
    w.U32(JobControlAt::kId, m.engineJobId);
    w.U8(JobControlAt::kValue, m.value);
    return Emit(out, kTypeJobControl, w);
}

bool Decode(const uint8_t* p, size_t n, JobControl& out)
{
    Reader r(p, n);
    out.jobKey = r.U32(JobControlAt::kKey);
    out.engineJobId = r.U32(JobControlAt::kId);
    out.value = r.U8(JobControlAt::kValue);
    return r.Ok();
}

bool Encode(const ReconnectNotice&, std::vector<uint8_t>& out)
{
    // The frame type is the whole message, so the payload is empty.
    return Emit(out, kTypeReconnectNotice, Writer());
}

bool Decode(const uint8_t*, size_t, ReconnectNotice&)
{
    // There is nothing to read, and a payload of any length is accepted, padding included.
    return true;
}

// ---- engine to library ----

bool Encode(const JobAccepted& m, std::vector<uint8_t>& out)
{
    Writer w(AcceptedAt::kSize);
    w.U32(AcceptedAt::kKey, m.jobKey);
    w.U32(AcceptedAt::kId, m.engineJobId);
    w.U32(AcceptedAt::kCount, m.fileCount);
    // The total is one 8-byte value at 12, lowest byte first, which is the same byte order as the
    // split sizes in a job.
    w.U64(AcceptedAt::kTotal, m.totalSize);
    return Emit(out, kTypeJobAccepted, w);
}

bool Decode(const uint8_t* p, size_t n, JobAccepted& out)
{
    Reader r(p, n);
    out.jobKey = r.U32(AcceptedAt::kKey);
    out.engineJobId = r.U32(AcceptedAt::kId);
    out.fileCount = r.U32(AcceptedAt::kCount);
    out.totalSize = r.U64(AcceptedAt::kTotal);
    return r.Ok();
}

bool Encode(const JobRejected& m, std::vector<uint8_t>& out)
{
    Writer w;
    w.U32(RejectedAt::kKey, m.jobKey);
    w.U32(RejectedAt::kReserved4, m.reserved4);
    // The trailing words have no fixed offset: Text answers where they begin. A reason of 4
    // characters ends with its terminator at 12, so they start at 13.
    w.Words(w.Text(RejectedAt::kReason, m.reason), m.trailing);
    return Emit(out, kTypeJobRejected, w);
}

bool Decode(const uint8_t* p, size_t n, JobRejected& out)
{
    Reader r(p, n);
    out.jobKey = r.U32(RejectedAt::kKey);
    out.reserved4 = r.U32(RejectedAt::kReserved4);
    size_t at = r.Text(RejectedAt::kReason, out.reason);
    // If the reason had no terminator, at is the payload's end and the words read as zeros; Ok
    // then reports the failure.
    out.trailing = r.Words(at);
    return r.Ok();
}

bool Encode(const JobProgress& m, std::vector<uint8_t>& out)
{
    // Refuses a list that could not fit even if each text were empty, before any of it is built.
    // It also keeps the count well inside 32 bits.
    if (m.entries.size() > kMaxPayload / EntryAt::kMinimum)
        return false;
    Writer w(ProgressAt::kEntries);
    w.U32(ProgressAt::kKey, m.jobKey);
    w.U32(ProgressAt::kId, m.engineJobId);
    w.U32(ProgressAt::kReserved8, m.reserved8);
    w.U32(ProgressAt::kFileCount, m.fileCount);
    w.U32(ProgressAt::kFilesDone, m.filesDone);
    w.U64(ProgressAt::kTotal, uint64_t(m.totalBytes));
    w.U64(ProgressAt::kDone, uint64_t(m.doneBytes));
    w.U32(ProgressAt::kRate, m.rate);
    w.U32(ProgressAt::kReserved40, m.reserved40);
    w.U64(ProgressAt::kTime, uint64_t(m.timeValue));
    w.U64(ProgressAt::kReserved52, m.reserved52);
    w.U32(ProgressAt::kEntryCount, uint32_t(m.entries.size()));
    size_t at = ProgressAt::kEntries;
    for (const ProgressEntry& e : m.entries) {
        w.U64(at + EntryAt::kTotal, uint64_t(e.totalBytes));
        w.U64(at + EntryAt::kDone, uint64_t(e.doneBytes));
        w.U32(at + EntryAt::kRate, e.rate);
        w.U8(at + EntryAt::kFlag, e.flag);
        // Moves on to the next entry. With an empty text the first entry runs from 64 to 129 and
        // the second starts at 130.
        at = w.Text(at + EntryAt::kText, e.text);
        // Stops as soon as the limit is passed, so long texts do not make the payload grow to the
        // end of the list just for Emit to refuse it.
        if (at > kMaxPayload)
            return false;
    }
    return Emit(out, kTypeJobProgress, w);
}

bool Decode(const uint8_t* p, size_t n, JobProgress& out)
{
    Reader r(p, n);
    r.Has(0, ProgressAt::kEntries);
    out.jobKey = r.U32(ProgressAt::kKey);
    out.engineJobId = r.U32(ProgressAt::kId);
    out.reserved8 = r.U32(ProgressAt::kReserved8);
    out.fileCount = r.U32(ProgressAt::kFileCount);
    out.filesDone = r.U32(ProgressAt::kFilesDone);
    out.totalBytes = int64_t(r.U64(ProgressAt::kTotal));
    out.doneBytes = int64_t(r.U64(ProgressAt::kDone));
    out.rate = r.U32(ProgressAt::kRate);
    out.reserved40 = r.U32(ProgressAt::kReserved40);
    out.timeValue = int64_t(r.U64(ProgressAt::kTime));
    out.reserved52 = r.U64(ProgressAt::kReserved52);
    const uint32_t count = r.U32(ProgressAt::kEntryCount);
    // As with a job's records, the count is held against the bytes present before the entries are
    // allocated. The Has call above guarantees that n is at least 64 once Ok holds.
    if (!r.Ok() || count > (n - ProgressAt::kEntries) / EntryAt::kMinimum)
        return false;
    out.entries.assign(count, ProgressEntry{});
    size_t at = ProgressAt::kEntries;
    for (ProgressEntry& e : out.entries) {
        if (!r.Has(at, EntryAt::kMinimum))
            return false;
        e.totalBytes = int64_t(r.U64(at + EntryAt::kTotal));
        e.doneBytes = int64_t(r.U64(at + EntryAt::kDone));
        e.rate = r.U32(at + EntryAt::kRate);
        e.flag = r.U8(at + EntryAt::kFlag);
        at = r.Text(at + EntryAt::kText, e.text);
        if (!r.Ok())
            return false;
    }
    return r.Ok();
}

namespace {

// Shared by FileDone and FileDoneEx, which have the same fields up to the first path. The Writer
// starts empty and grows as the head is written; the caller adds what follows.
template <class Done>
void WriteFileDoneHead(Writer& w, const Done& m)
{
    w.U32(FileDoneAt::kKey, m.jobKey);
    w.U32(FileDoneAt::kId, m.engineJobId);
    w.Raw(FileDoneAt::kReserved8, m.reserved8.data(), m.reserved8.size());
    w.U8(FileDoneAt::kReserved40, m.reserved40);
    w.Fixed(FileDoneAt::kPath, kPathField, m.path);
}

// Reports nothing itself. A failed read marks the Reader, and the calling Decode finds that
// through Ok after reading its own fields.
template <class Done>
void ReadFileDoneHead(Reader& r, Done& out)
{
    out.jobKey = r.U32(FileDoneAt::kKey);
    out.engineJobId = r.U32(FileDoneAt::kId);
    r.Raw(FileDoneAt::kReserved8, out.reserved8.data(), out.reserved8.size());
    out.reserved40 = r.U8(FileDoneAt::kReserved40);
    r.Fixed(FileDoneAt::kPath, kPathField, out.path);
}

} // namespace

bool Encode(const FileDone& m, std::vector<uint8_t>& out)
{
    Writer w;
    WriteFileDoneHead(w, m);
    w.Text(FileDoneAt::kUrl, m.url);
    return Emit(out, kTypeFileDone, w);
}

bool Decode(const uint8_t* p, size_t n, FileDone& out)
{
    Reader r(p, n);
    ReadFileDoneHead(r, out);
    r.Text(FileDoneAt::kUrl, out.url);
    return r.Ok();
}

bool Encode(const FileDoneEx& m, std::vector<uint8_t>& out)
{
    Writer w;
    WriteFileDoneHead(w, m);
    // The second path takes the place where FileDone has its URL, so the two payloads cannot be
    // decoded as each other; the frame type has to tell them apart.
    w.Fixed(FileDoneAt::kSecondPath, kPathField, m.secondPath);
    w.Text(FileDoneAt::kUrlEx, m.url);
    return Emit(out, kTypeFileDoneEx, w);
}

bool Decode(const uint8_t* p, size_t n, FileDoneEx& out)
{
    Reader r(p, n);
    ReadFileDoneHead(r, out);
    r.Fixed(FileDoneAt::kSecondPath, kPathField, out.secondPath);
    r.Text(FileDoneAt::kUrlEx, out.url);
    return r.Ok();
}

bool Encode(const JobFinished& m, std::vector<uint8_t>& out)
{
    Writer w(FinishedAt::kSize);
    w.U32(FinishedAt::kKey, m.jobKey);
    w.U32(FinishedAt::kId, m.engineJobId);
    w.U32(FinishedAt::kReserved8, m.reserved8);
    w.U32(FinishedAt::kError, m.errorCode);
    w.U32(FinishedAt::kGiveBack, m.giveBack);
    return Emit(out, kTypeJobFinished, w);
}

bool Decode(const uint8_t* p, size_t n, JobFinished& out)
{
    Reader r(p, n);
    out.jobKey = r.U32(FinishedAt::kKey);
    out.engineJobId = r.U32(FinishedAt::kId);
    out.reserved8 = r.U32(FinishedAt::kReserved8);
    out.errorCode = r.U32(FinishedAt::kError);
    out.giveBack = r.U32(FinishedAt::kGiveBack);
    return r.Ok();
}

bool Encode(const JobNotice& m, std::vector<uint8_t>& out)
{
    Writer w;
    w.U32(NoticeAt::kKey, m.jobKey);
    w.U32(NoticeAt::kId, m.engineJobId);
    w.U8(NoticeAt::kKind, m.kind);
    // The words follow the text directly, as in JobRejected. A text of 2 characters at 9 has its
    // terminator at 11, so they start at 12.
    w.Words(w.Text(NoticeAt::kText, m.text), m.trailing);
    return Emit(out, kTypeJobNotice, w);
}

bool Decode(const uint8_t* p, size_t n, JobNotice& out)
{
    Reader r(p, n);
    out.jobKey = r.U32(NoticeAt::kKey);
    out.engineJobId = r.U32(NoticeAt::kId);
    out.kind = r.U8(NoticeAt::kKind);
    size_t at = r.Text(NoticeAt::kText, out.text);
    out.trailing = r.Words(at);
    return r.Ok();
}

bool Encode(const NetworkLost& m, std::vector<uint8_t>& out)
{
    Writer w(NetworkAt::kSize);
    w.Words(NetworkAt::kValues, m.values);
    return Emit(out, kTypeNetworkLost, w);
}

bool Decode(const uint8_t* p, size_t n, NetworkLost& out)
{
    Reader r(p, n);
    out.values = r.Words(NetworkAt::kValues);
    return r.Ok();
}

bool Encode(const NetworkRestored& m, std::vector<uint8_t>& out)
{
    Writer w(NetworkAt::kSize);
    // The payload is laid out like NetworkLost, so the frame type alone carries the difference
    // between the two.
    w.Words(NetworkAt::kValues, m.values);
    return Emit(out, kTypeNetworkRestored, w);
}

bool Decode(const uint8_t* p, size_t n, NetworkRestored& out)
{
    Reader r(p, n);
    out.values = r.Words(NetworkAt::kValues);
    return r.Ok();
}

bool Encode(const ResumeQuestion& m, std::vector<uint8_t>& out)
{
    Writer w(ResumeQuestionAt::kSize);
    w.U32(ResumeQuestionAt::kKey, m.jobKey);
    return Emit(out, kTypeResumeQuestion, w);
}

bool Decode(const uint8_t* p, size_t n, ResumeQuestion& out)
{
    Reader r(p, n);
    out.jobKey = r.U32(ResumeQuestionAt::kKey);
    return r.Ok();
}

bool Encode(const EngineState& m, std::vector<uint8_t>& out)
{
    Writer w(EngineStateAt::kSize);
    w.U32(EngineStateAt::kState, m.state);
    return Emit(out, kTypeEngineState, w);
}

bool Decode(const uint8_t* p, size_t n, EngineState& out)
{
    Reader r(p, n);
    out.state = r.U32(EngineStateAt::kState);
    return r.Ok();
}

// ---- by direction ----

bool Encode(const ToEngineMessage& message, std::vector<uint8_t>& out)
{
    // The overload is chosen by the alternative that the variant holds, so each message type in it
    // needs an Encode of its own.
    return std::visit([&](const auto& m) { return Encode(m, out); }, message);
}

bool Encode(const ToLibraryMessage& message, std::vector<uint8_t>& out)
{
    return std::visit([&](const auto& m) { return Encode(m, out); }, message);
}

namespace {

// Decodes into a local message and moves it into the variant only on success, so a malformed
// payload leaves the caller's message as it was instead of half filled.
template <class Message, class Variant>
bool DecodeAs(const uint8_t* payload, size_t length, Variant& out)
{
    Message message;
    if (!Decode(payload, length, message))
        return false;
    out = std::move(message);
    return true;
}

} // namespace

bool DecodeToEngine(const nwFrameHeader& header, const uint8_t* payload, size_t length, ToEngineMessage& out)
{
    // The single-frame job is the one type expected in kJobFrameGroup; the other types must come
    // in the engine group. A known type in the wrong group is refused before its payload is looked
    // at.
    if (header.group != (header.type == kTypeJob ? kJobFrameGroup : NW_FRAME_GROUP_ENGINE))
        return false;
    switch (header.type) {
    case kTypeServiceName:
        return DecodeAs<ServiceName>(payload, length, out);
    case kTypeJobMode:
        return DecodeAs<JobMode>(payload, length, out);
    case kTypeJobText:
        return DecodeAs<JobText>(payload, length, out);
    case kTypeFirstStart:
        return DecodeAs<FirstStart>(payload, length, out);
    case kTypeJob:
        return DecodeAs<Job>(payload, length, out);
    case kTypeJobHeader:
        return DecodeAs<JobHeader>(payload, length, out);
    case kTypeJobFile:
        return DecodeAs<JobFile>(payload, length, out);
    case kTypeJobEnd:
        return DecodeAs<JobEnd>(payload, length, out);
    case kTypeRemoveJob:
        return DecodeAs<RemoveJob>(payload, length, out);
    case kTypeResumeAnswer:
        return DecodeAs<ResumeAnswer>(payload, length, out);
    case kTypeJobControl:
        return DecodeAs<JobControl>(payload, length, out);
    case kTypeReconnectNotice:
        return DecodeAs<ReconnectNotice>(payload, length, out);
    // An unknown type is refused, not skipped, and FrameIntake::Next turns that into an error.
    default:
        return false;
    }
}

bool DecodeToLibrary(const nwFrameHeader& header, const uint8_t* payload, size_t length, ToLibraryMessage& out)
{
    // In this direction no type has a group of its own, so one comparison is enough. A message
    // meant for the engine ends in the default case below.
    if (header.group != NW_FRAME_GROUP_ENGINE)
        return false;
    switch (header.type) {
    case kTypeJobAccepted:
        return DecodeAs<JobAccepted>(payload, length, out);
    case kTypeJobRejected:
        return DecodeAs<JobRejected>(payload, length, out);
    case kTypeJobProgress:
        return DecodeAs<JobProgress>(payload, length, out);
    case kTypeFileDone:
        return DecodeAs<FileDone>(payload, length, out);
    case kTypeFileDoneEx:
        return DecodeAs<FileDoneEx>(payload, length, out);
    case kTypeJobFinished:
        return DecodeAs<JobFinished>(payload, length, out);
    case kTypeJobNotice:
        return DecodeAs<JobNotice>(payload, length, out);
    case kTypeNetworkLost:
        return DecodeAs<NetworkLost>(payload, length, out);
    case kTypeNetworkRestored:
        return DecodeAs<NetworkRestored>(payload, length, out);
    case kTypeResumeQuestion:
        return DecodeAs<ResumeQuestion>(payload, length, out);
    case kTypeEngineState:
        return DecodeAs<EngineState>(payload, length, out);
    default:
        return false;
    }
}

// ---- job assembler ----

JobAssembler::Step JobAssembler::Fail()
{
    // Drops what was collected, so no part of a broken sequence can end up in the next job. The
    // assembler then accepts a new header.
    m_open = false;
    m_complete = false;
    m_job = Job{};
    return Step::kError;
}

JobAssembler::Step JobAssembler::Take(const JobHeader& header)
{
    // A second header is an error while a job is still open, and also after it is complete until
    // TakeJob has fetched it.
    if (m_open || m_complete)
        return Fail();
    m_open = true;
    // The count is kept for checking, and no memory is reserved for it; the list grows only as
    // files arrive.
    m_announced = header.fileCount;
    m_job = Job{header.jobKey, header.serviceName, {}};
    return Step::kPending;
}

JobAssembler::Step JobAssembler::Take(JobFile file)
{
    // The index must equal the number of files held, so after files 0 and 1 only index 2 is
    // accepted. Gaps, repeats and changed order fail, as does a file beyond the announced count.
    if (!m_open || file.jobKey != m_job.jobKey || file.fileIndex != m_job.files.size() ||
        m_job.files.size() >= m_announced)
        return Fail();
    m_job.files.push_back(std::move(file.file));
    return Step::kPending;
}

JobAssembler::Step JobAssembler::Take(const JobEnd& end)
{
    // An end that comes early fails: with 3 files announced and 2 received the job is dropped.
    // With 0 announced, the end may follow the header directly.
    if (!m_open || end.jobKey != m_job.jobKey || m_job.files.size() != m_announced)
        return Fail();
    m_open = false;
    m_complete = true;
    return Step::kComplete;
}

// Hands over the job and clears the state for the next header. It does not test for completeness,
// so the caller should wait for Step::kComplete; earlier it would get the files received so far.
// The moved-from job is replaced because its contents are unspecified after the move.
Job JobAssembler::TakeJob()
{
    Job job = std::move(m_job);
    m_job = Job{};
    m_open = false;
    m_complete = false;
    return job;
}

// ---- frame intake ----

void FrameIntake::Append(const uint8_t* bytes, size_t length)
{
    if (Failed() || !bytes || length == 0)
        return;
    // Drop what was taken, so the buffer holds at most one frame and the latest read.
    if (m_start > 0) {
        // Shifts the remaining bytes to the front, which ends the life of a payload pointer given
        // out by NextFrame. Next has decoded the payload into the message by then.
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(m_start));
        m_start = 0;
    }
    m_bytes.insert(m_bytes.end(), bytes, bytes + length);
}

IntakeStatus FrameIntake::Fail(const std::string& why)
{
    // The first reason is kept, since later errors would merely follow from it.
    if (m_error.empty())
        m_error = why;
    return IntakeStatus::kError;
}

// Cuts the next frame out of the buffer without copying it. While header or payload is incomplete
// nothing is consumed, and the same bytes are looked at again after the next Append.
IntakeStatus FrameIntake::NextFrame(nwFrameHeader& header, const uint8_t*& payload)
{
    if (Failed())
        return IntakeStatus::kError;
    if (Buffered() < size_t(NW_FRAME_HEADER_SIZE))
        return IntakeStatus::kNeedMore;
    header = nwReadFrameHeader(m_bytes.data() + m_start);
    // Tested before waiting for the payload, so a length above the limit is refused at once
    // instead of being collected in memory.
    if (header.payloadLength > kMaxPayload)
        return Fail("frame of type " + std::to_string(header.type) + " announces " +
                    std::to_string(header.payloadLength) + " payload bytes, above the limit");
    // The earlier check ensured a whole header is there, so the subtraction cannot wrap.
    if (Buffered() - size_t(NW_FRAME_HEADER_SIZE) < header.payloadLength)
        return IntakeStatus::kNeedMore;
    // Points into m_bytes, so it must be used before the next Append.
    payload = m_bytes.data() + m_start + NW_FRAME_HEADER_SIZE;
    // Steps over the header and the announced length, padding included, to land on the next
    // frame's header. The bytes themselves stay until Append removes them.
    m_start += size_t(NW_FRAME_HEADER_SIZE) + header.payloadLength;
    return IntakeStatus::kMessage;
}

namespace {

std::string Refusal(const nwFrameHeader& header)
{
    return "unknown or malformed frame: group " + std::to_string(header.group) + ", type " +
           std::to_string(header.type) + ", " + std::to_string(header.payloadLength) + " payload bytes";
}

} // namespace

// Gives one message per call. One Append may bring several frames, so the caller should repeat the
// call until it no longer answers kMessage.
IntakeStatus FrameIntake::Next(ToEngineMessage& out)
{
    nwFrameHeader header;
    const uint8_t* payload = nullptr;
    IntakeStatus status = NextFrame(header, payload);
    if (status != IntakeStatus::kMessage)
        return status;
    // The frame has already been consumed here, so a refusal is recorded as an error rather than
    // tried again with the same bytes.
    return DecodeToEngine(header, payload, header.payloadLength, out) ? status : Fail(Refusal(header));
}

// The library's side of the same intake. The type of out selects the direction, and with it the
// set of frame types that are accepted.
IntakeStatus FrameIntake::Next(ToLibraryMessage& out)
{
    nwFrameHeader header;
    const uint8_t* payload = nullptr;
    IntakeStatus status = NextFrame(header, payload);
    if (status != IntakeStatus::kMessage)
        return status;
    return DecodeToLibrary(header, payload, header.payloadLength, out) ? status : Fail(Refusal(header));
}

} // namespace nwEngine
