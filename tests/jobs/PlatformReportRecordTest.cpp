// The 298-byte report record: every field at its offset, little-endian, texts cut where a character
// begins.

#include "jobs/PlatformReportRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Walks the text character by character and checks its structure: a lead byte, then the right
// number of continuation bytes. That is what a cut in the wrong place breaks. Empty text passes.
bool IsValidUtf8Prefix(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length: 0xEA & 0xF0 is 0xE0, so 3 bytes. A stray
        // continuation byte such as 0x80 matches no row and gives 0.
        size_t length = lead < 0x80             ? 1
                        : (lead & 0xE0) == 0xC0 ? 2
                        : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4
                                                : 0;
        // Refusing 0 keeps the loop from standing still, and the length test keeps text[i + k] in
        // range. For a syllable cut to two bytes, 0 + 3 > 2 fails here.
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

TEST(PlatformReportRecordTest, FieldsSitAtTheirOffsets)
{
    // Every byte of the number differs, so a swapped or shifted byte shows in the comparison. The
    // layout checked is service name 0 to 32, URL 33 to 288, byte count 289 to 296 and mark 297.
    const PlatformReportRecord record =
        PlatformReportRecord::Make("quillmark", "http://h/a.bin|http://g/a.bin", int64_t(0x0102030405060708));
    const uint8_t* b = record.bytes;

    EXPECT_EQ(std::memcmp(b, "quillmark", 9), 0);
    for (size_t i = 9; i < 33; ++i)
        EXPECT_EQ(b[i], 0) << "service name zero-filled at " << i;
    EXPECT_EQ(std::memcmp(b + 33, "http://h/a.bin|http://g/a.bin", 29), 0) << "URL text whole, alternatives too";
    for (size_t i = 33 + 29; i < 289; ++i)
        EXPECT_EQ(b[i], 0) << "URL zero-filled at " << i;
    const uint8_t littleEndian[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(b + 289, littleEndian, 8), 0);
    EXPECT_EQ(b[297], 1);

    EXPECT_EQ(PlatformReportRecord::ReadServiceName(b), "quillmark");
    EXPECT_EQ(PlatformReportRecord::ReadUrl(b), "http://h/a.bin|http://g/a.bin");
    EXPECT_EQ(PlatformReportRecord::ReadBytesReceived(b), int64_t(0x0102030405060708));
    EXPECT_EQ(PlatformReportRecord::ReadMark(b), 1);
}

TEST(PlatformReportRecordTest, ByteCountsKeepAllSixtyFourBits)
{
    // 5368709120 is 5 * 2^30 and does not fit in 32 bits; -2 checks that the sign survives.
    for (int64_t value : {int64_t(0), int64_t(1), int64_t(5368709120), INT64_MAX, int64_t(-2)}) {
        PlatformReportRecord record = PlatformReportRecord::Make("s", "u", value);
        EXPECT_EQ(PlatformReportRecord::ReadBytesReceived(record.bytes), value);
        uint64_t raw = 0;
        // Built by shifts, so the check does not depend on the machine's byte order. The widening
        // to uint64_t must come first, as the shift goes up to 56.
        for (int i = 0; i < 8; ++i)
            raw |= uint64_t(record.bytes[289 + i]) << (8 * i);
        EXPECT_EQ(raw, uint64_t(value));
    }
}

TEST(PlatformReportRecordTest, LongTextsAreCutAtCharacterBoundariesAndStayTerminated)
{
    // "http://h/" is 9 bytes; each Hangul syllable 3. 9 + 3 * 82 = 255 fits exactly; with one more
    // ASCII byte in front the cut must back off to 253 rather than split a syllable.
    std::string syllables;
    for (int i = 0; i < 100; ++i)
        syllables += "\xEA\xB0\x80"; // U+AC00
    struct Case {
        std::string url;
        size_t expected;
    };
    // The second URL has a 10-byte start: 10 + 3 * 81 = 253, and one more syllable would make 256.
    // Plain ASCII can be cut anywhere, so it fills all 255.
    for (const Case& c :
         {Case{"http://h/" + syllables, 255}, Case{"http://hh/" + syllables, 253}, Case{std::string(300, 'a'), 255}}) {
        PlatformReportRecord record = PlatformReportRecord::Make("quillmark", c.url.c_str(), 1);
        std::string stored = PlatformReportRecord::ReadUrl(record.bytes);
        EXPECT_EQ(stored.size(), c.expected);
        EXPECT_EQ(stored, c.url.substr(0, c.expected));
        EXPECT_TRUE(IsValidUtf8Prefix(stored));
        EXPECT_EQ(record.bytes[33 + 255], 0) << "the URL field always keeps its terminator";
        EXPECT_EQ(record.bytes[297], 1) << "a long URL never runs into the byte count or the mark";
    }

    std::string longService = "quillmark-" + syllables;
    PlatformReportRecord record = PlatformReportRecord::Make(longService.c_str(), "u", 7);
    std::string service = PlatformReportRecord::ReadServiceName(record.bytes);
    EXPECT_EQ(service.size(), 31u) << "10 + 3 * 7: the eighth syllable would need byte 32";
    EXPECT_TRUE(IsValidUtf8Prefix(service));
    // Byte 32 is the last of the service name's field and the URL starts right behind it, so
    // without this zero the two texts would run together.
    EXPECT_EQ(record.bytes[32], 0);
    EXPECT_EQ(PlatformReportRecord::ReadUrl(record.bytes), "u");
}

TEST(PlatformReportRecordTest, NullTextsAreWrittenEmpty)
{
    PlatformReportRecord record;
    // Filled with a non-zero pattern first, so the zeros found below must have been written by
    // Write and not left over.
    std::memset(record.bytes, 0xAB, sizeof record.bytes);
    PlatformReportRecord::Write(record.bytes, nullptr, nullptr, 3);
    // 289 bytes take in both text fields whole, including the padding, and stop where the byte
    // count begins.
    for (size_t i = 0; i < 289; ++i)
        ASSERT_EQ(record.bytes[i], 0) << i;
    EXPECT_EQ(PlatformReportRecord::ReadBytesReceived(record.bytes), 3);
}

} // namespace
