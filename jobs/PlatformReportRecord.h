#pragma once
// One download report as the report agent receives it: 298 bytes, packed, little-endian.
//
//   0    33  service name of the job, zero-terminated
//   33   256 the file's URL text (alternatives included), zero-terminated, at most 255 bytes
//   289  8   bytes received for the file since it was last opened, signed 64-bit
//   297  1   1
//
// Records travel back to back in a batch, so a record is nothing but its bytes: fields are written and
// read explicitly, never through a struct overlay. Texts too long for their field are cut at a UTF-8
// character boundary.

#include <cstddef>
#include <cstdint>
#include <string>

struct PlatformReportRecord {
    static constexpr size_t kServiceNameOffset = 0;
    static constexpr size_t kServiceNameSize = 33;
    static constexpr size_t kUrlOffset = 33;
    static constexpr size_t kUrlSize = 256;
    static constexpr size_t kBytesOffset = 289;
    static constexpr size_t kBytesSize = 8;
    static constexpr size_t kMarkOffset = 297;
    static constexpr size_t kSize = 298;
    static constexpr uint8_t kMark = 1;

    // Fills the kSize bytes at `out`. Null texts are written empty.
    static void Write(uint8_t* out, const char* serviceName, const char* url, int64_t bytesReceived);
    static PlatformReportRecord Make(const char* serviceName, const char* url, int64_t bytesReceived);

    // Readers of a record's kSize bytes; a text field without its terminator ends at the field's end.
    static std::string ReadServiceName(const uint8_t* in);
    static std::string ReadUrl(const uint8_t* in);
    static int64_t ReadBytesReceived(const uint8_t* in);
    static uint8_t ReadMark(const uint8_t* in);

    uint8_t bytes[kSize] = {};
};

static_assert(PlatformReportRecord::kUrlOffset ==
              PlatformReportRecord::kServiceNameOffset + PlatformReportRecord::kServiceNameSize);
static_assert(PlatformReportRecord::kBytesOffset == PlatformReportRecord::kUrlOffset + PlatformReportRecord::kUrlSize);
static_assert(PlatformReportRecord::kMarkOffset ==
              PlatformReportRecord::kBytesOffset + PlatformReportRecord::kBytesSize);
static_assert(PlatformReportRecord::kSize == PlatformReportRecord::kMarkOffset + 1);
static_assert(PlatformReportRecord::kSize == 298);
static_assert(sizeof(PlatformReportRecord) == PlatformReportRecord::kSize);

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8 character.
size_t Utf8CutLength(const char* text, size_t length, size_t maxBytes);
