/*
 * Checks conversion between UTF-8, UTF-16, CP949 and the C locale's encoding, and cutting UTF-8 to
 * a byte limit. Expected text is spelled as raw bytes and code units, so results are compared
 * exactly. A refused conversion is an empty optional, which differs from a successful conversion
 * of an empty string. The locale tests change process-wide state, so they go through a scope
 * object that puts the previous locale back.
 */
#include "platform/TextConversion.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace qm::platform {
namespace {

const std::string kQuillmarkUtf8 = "\xED\x80\xBC\xEB\xA7\x88\xED\x81\xAC"; // 퀼마크
const std::u16string kQuillmarkUtf16 = u"\uD03C\uB9C8\uD06C";

TEST(TextConversionTest, Utf8AndUtf16RoundTrip)
{
    // Compares the readable literals with the escaped ones first: if the compiler read this source
    // in another encoding, the test stops here instead of blaming the converters. The cast lets
    // the same line build where u8 literals are char8_t.
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(u8"퀼마크")), kQuillmarkUtf8);
    ASSERT_EQ(std::u16string(u"퀼마크"), kQuillmarkUtf16);

    const std::string cases[] = {"", "plain ascii", kQuillmarkUtf8, "mixed 퀼마크 setup.exe",
                                 "\xF0\x9F\x93\xA6 box (a surrogate pair)"};
    for (const std::string& utf8 : cases) {
        std::optional<std::u16string> utf16 = Utf8ToUtf16(utf8);
        ASSERT_TRUE(utf16.has_value()) << utf8;
        EXPECT_EQ(Utf16ToUtf8(*utf16), utf8);
    }
    EXPECT_EQ(Utf8ToUtf16(kQuillmarkUtf8), kQuillmarkUtf16);
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x93\xA6"), std::u16string(u"\U0001F4E6"));
    // U+1F4E6 lies above U+FFFF, so its four UTF-8 bytes become two code units, D83D and DCE6.
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x93\xA6")->size(), 2u);
}

TEST(TextConversionTest, Cp949ListsBecomeUtf8)
{
    // 퀼마크 lies outside the older Korean set (the extended part of CP949); 한글 inside it.
    EXPECT_EQ(Cp949ToUtf8("\xC4\xFE\xB8\xB6\xC5\xA9"), kQuillmarkUtf8);
    EXPECT_EQ(Cp949ToUtf8("setup_\xC7\xD1\xB1\xDB.exe"), "setup_\xED\x95\x9C\xEA\xB8\x80.exe");
    EXPECT_EQ(Cp949ToUtf8("ascii only"), "ascii only");
    EXPECT_FALSE(Cp949ToUtf8("cut \xC7").has_value()) << "a lead byte without its second byte";
    EXPECT_FALSE(Cp949ToUtf8("\xFF\xFF").has_value());
}

TEST(TextConversionTest, InvalidInputIsRefusedNotHalfConverted)
{
    const char* invalidUtf8[] = {
        "\xC3\x28", // second byte is no continuation
        "abc\xE2\x82", // cut off
        "\xC0\xAF", // overlong "/"
        "\xE0\x80\xAF", // overlong, three bytes
        "\xED\xA0\x80", // a surrogate
        "\xF4\x90\x80\x80", // past U+10FFFF
        "\xF5\x80\x80\x80", // no such lead byte
        "\x80", // continuation on its own
    };
    for (const char* text : invalidUtf8) {
        EXPECT_FALSE(IsValidUtf8(text)) << text;
        EXPECT_FALSE(Utf8ToUtf16(text).has_value()) << text;
        EXPECT_FALSE(Utf8ToLocale(text).has_value()) << text;
    }
    // Both sides of each limit: U+0080 and U+07FF for two bytes, U+0800 for three, U+D7FF and
    // U+E000 around the surrogates, U+10000 and U+10FFFF for four.
    const char* validUtf8[] = {"",
                               "a",
                               "\xC2\x80",
                               "\xDF\xBF",
                               "\xE0\xA0\x80",
                               "\xED\x9F\xBF",
                               "\xEE\x80\x80",
                               "\xF0\x90\x80\x80",
                               "\xF4\x8F\xBF\xBF"};
    for (const char* text : validUtf8)
        EXPECT_TRUE(IsValidUtf8(text)) << text;
    // The explicit length keeps all 12 bytes; without it the string would end at the NUL, after
    // four.
    EXPECT_TRUE(IsValidUtf8(std::string("nul \0 inside", 12)));

    EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))).has_value()) << "lone high surrogate";
    EXPECT_FALSE(Utf16ToUtf8(u"a" + std::u16string(1, char16_t(0xDC00))).has_value()) << "lone low surrogate";
}

class LocaleScope {
public:
    // A null name only queries the locale. The result is copied into a string because a later
    // setlocale call may overwrite the buffer it points to.
    explicit LocaleScope(const char* name) : old_(std::setlocale(LC_ALL, nullptr))
    {
        // Null, and so false, when the system lacks the locale; the current one then stays in
        // force.
        ok_ = std::setlocale(LC_ALL, name);
    }
    // Runs as well when a failed ASSERT returns early, so later tests don't inherit the locale.
    ~LocaleScope() { std::setlocale(LC_ALL, old_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

TEST(TextConversionTest, LocaleConversionsAreChecksInAUtf8Locale)
{
    LocaleScope utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    EXPECT_EQ(LocaleToUtf8(kQuillmarkUtf8), kQuillmarkUtf8);
    EXPECT_EQ(Utf8ToLocale(kQuillmarkUtf8), kQuillmarkUtf8);
    EXPECT_FALSE(LocaleToUtf8("\xC4\xFE").has_value()) << "CP949 bytes are not text in a UTF-8 locale";
}

TEST(TextConversionTest, LocaleConversionsConvertInANonUtf8Locale)
{
    LocaleScope ascii("C"); // plain ASCII
    ASSERT_TRUE(ascii.ok());
    EXPECT_EQ(LocaleToUtf8("setup.exe"), "setup.exe");
    EXPECT_EQ(Utf8ToLocale("setup.exe"), "setup.exe");
    EXPECT_FALSE(LocaleToUtf8("\xC7\xD1").has_value());
    EXPECT_FALSE(Utf8ToLocale(kQuillmarkUtf8).has_value()) << "not representable";
}

TEST(TextConversionTest, CutAtACharacterBoundaryWithinTheLimit)
{
    const std::string text = "a" + kQuillmarkUtf8; // 1 + 3 + 3 + 3 bytes
    struct Case {
        std::string input;
        size_t limit;
        size_t expectedBytes;
    };
    // In the first rows characters end at bytes 1, 4, 7 and 10, and the cut falls on the last end
    // within the limit: 9 gives 7, 6 gives 4, 3 gives 1.
    const Case cases[] = {
        {text, 100, 10},
        {text, 10, 10},
        {text, 9, 7},
        {text, 8, 7},
        {text, 7, 7},
        {text, 6, 4},
        {text, 4, 4},
        {text, 3, 1},
        {text, 1, 1},
        {text, 0, 0},
        {"\xF0\x9F\x93\xA6!", 3, 0}, // a four-byte character is kept whole or not at all
        {"ab\x80\x80\x80\x80\x80", 4, 4}, // stray continuation bytes: cut where the limit falls
        {"\xC3\xA9\x80\x80", 3, 3}, // a complete character, then strays
    };
    for (const Case& c : cases) {
        std::string_view cut = CutAtUtf8Boundary(c.input, c.limit);
        EXPECT_EQ(cut.size(), c.expectedBytes) << "limit " << c.limit;
        EXPECT_EQ(cut, std::string_view(c.input).substr(0, c.expectedBytes));
    }
    // Limit 5 falls inside the second Korean character.
    EXPECT_TRUE(IsValidUtf8(CutAtUtf8Boundary(text, 5)));
}

} // namespace
} // namespace qm::platform
