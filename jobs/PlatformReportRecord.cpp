/*
 * Turns one download report into a fixed block of bytes and back, addressing each field by its
 * offset. Write zeroes and fills the text fields through one helper and lays the number out byte
 * by byte; Make runs it on a fresh record. The readers take a bare pointer and check no length, so
 * the caller must hand them a full record.
 */
#include "jobs/PlatformReportRecord.h"

#include <cstring>

namespace {

// Copies the text into a zeroed field, cut to leave room for its terminator.
void WriteText(uint8_t* field, size_t fieldSize, const char* text)
{
    std::memset(field, 0, fieldSize);
    if (!text)
        return;
    // One byte stays free for the terminator: a 40-byte ASCII name in the 33-byte field is cut to
    // 32.
    size_t length = Utf8CutLength(text, std::strlen(text), fieldSize - 1);
    std::memcpy(field, text, length);
}

std::string ReadText(const uint8_t* field, size_t fieldSize)
{
    const void* end = std::memchr(field, 0, fieldSize);
    size_t length = end ? size_t(static_cast<const uint8_t*>(end) - field) : fieldSize;
    return std::string(reinterpret_cast<const char*>(field), length);
}

} // namespace

size_t Utf8CutLength(const char* text, size_t length, size_t maxBytes)
{
    if (length <= maxBytes)
        return length;
    // text[cut] is the first byte left out. With a limit of 255 and a two-byte character at 254
    // and 255, text[255] is a continuation byte, so the cut moves to 254 and drops the whole
    // character.
    size_t cut = maxBytes;
    // Back off over continuation bytes to the lead byte of the character the cut would split.
    while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

void PlatformReportRecord::Write(uint8_t* out, const char* serviceName, const char* url, int64_t bytesReceived)
{
    WriteText(out + kServiceNameOffset, kServiceNameSize, serviceName);
    WriteText(out + kUrlOffset, kUrlSize, url);
    // Unsigned, so that shifting a negative count is well defined; 258 is stored as 2, 1 and six
    // zeros.
    uint64_t value = uint64_t(bytesReceived);
    for (size_t i = 0; i < kBytesSize; ++i)
        out[kBytesOffset + i] = uint8_t(value >> (8 * i));
    out[kMarkOffset] = kMark;
}

PlatformReportRecord PlatformReportRecord::Make(const char* serviceName, const char* url, int64_t bytesReceived)
{
    PlatformReportRecord record;
    Write(record.bytes, serviceName, url, bytesReceived);
    return record;
}

std::string PlatformReportRecord::ReadServiceName(const uint8_t* in)
{
    return ReadText(in + kServiceNameOffset, kServiceNameSize);
}

std::string PlatformReportRecord::ReadUrl(const uint8_t* in)
{
    return ReadText(in + kUrlOffset, kUrlSize);
}

int64_t PlatformReportRecord::ReadBytesReceived(const uint8_t* in)
{
    uint64_t value = 0;
    for (size_t i = 0; i < kBytesSize; ++i)
        value |= uint64_t(in[kBytesOffset + i]) << (8 * i);
    return int64_t(value);
}

uint8_t PlatformReportRecord::ReadMark(const uint8_t* in)
{
    return in[kMarkOffset];
}
