/*
 * Checks the text helpers: reading decimal numbers from the start of a string, spotting control
 * characters, and converting between UTF-8 and the locale's own encoding. The conversions follow
 * the locale in force, so those tests select one first and a scoped object holds it for the test.
 */
#include "net/utText.h"
#include "tests/net/ScopedLocale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(utTextTest, ParseDecimalReadsTheLeadingDigits)
{
    struct Case {
        const char* text;
        int32_t expected;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"abc", 0},
        {" 5", 0},
        {"-5", 0},
        {"+5", 0},
        {"206 Partial Content", 206},
        {"12abc", 12},
        {"007", 7},
        {"2147483647", 2147483647},
        // Past the 32-bit range: the maximum, never a wrapped or negative number.
        {"2147483648", std::numeric_limits<int32_t>::max()},
        {"99999999999999999999", std::numeric_limits<int32_t>::max()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseDecimal(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(utTextTest, ParseDecimal64ReadsLengthsBeyond32Bits)
{
    struct Case {
        const char* text;
        int64_t expected;
    };
    // 4294967296 is 2 to the power 32 and would wrap to 0 in 32 bits; 184467440737095516160 is ten
    // times 2 to the power 64 and would wrap to 0 in 64. Overflow therefore cannot be told from a
    // negative result alone.
    const Case cases[] = {
        {nullptr, 0},
        {"x10", 0},
        {"0", 0},
        {"10737418240", 10737418240LL}, // ten gigabytes, exact
        {"4294967296\r", 4294967296LL},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", std::numeric_limits<int64_t>::max()},
        {"184467440737095516160", std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseDecimal64(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(utTextTest, ControlCharactersAreFound)
{
    EXPECT_FALSE(HasControlCharacter(kmCString("GET /a b?x=~")));
    // Bytes from 0x80 up are not control characters, though a signed char makes them negative and
    // so less than 0x20.
    EXPECT_FALSE(HasControlCharacter(kmCString("\xec\x84\xa4\xff")));
    for (const char* bad : {"a\rb", "a\nb", "\tx", "x\x7f", "\x1f"})
        EXPECT_TRUE(HasControlCharacter(kmCString(bad))) << bad;
    // The explicit length lets the zero byte in the middle be seen.
    EXPECT_TRUE(HasControlCharacter("a\0b", 3));
}

TEST(utTextTest, Utf8LocaleConvertsAsItIsAndRefusesInvalidBytes)
{
    qm::test::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    kmCString out;
    ASSERT_TRUE(AnsiToUtf8(kmCString("/\xec\x84\xa4\xec\xb9\x98.exe"), out));
    EXPECT_STREQ(out.c_str(), "/\xec\x84\xa4\xec\xb9\x98.exe");
    ASSERT_TRUE(Utf8ToAnsi(kmCString("\xed\x8c\x8c\xec\x9d\xbc"), out));
    EXPECT_STREQ(out.c_str(), "\xed\x8c\x8c\xec\x9d\xbc");

    // Not UTF-8: reported, and the bytes come back unchanged rather than half converted.
    EXPECT_FALSE(AnsiToUtf8(kmCString("a\xbc\xb3z"), out));
    EXPECT_STREQ(out.c_str(), "a\xbc\xb3z");
}

TEST(utTextTest, KoreanCodePageConvertsBothWays)
{
    // The locale has to be built before it can be selected, so this object comes first; a machine
    // that cannot build it skips the test.
    qm::test::KoreanLocale korean;
    if (!korean.ok())
        GTEST_SKIP() << "localedef could not build " << qm::test::KoreanLocale::kName;
    qm::test::ScopedLocale locale(qm::test::KoreanLocale::kName);
    ASSERT_TRUE(locale.ok());

    kmCString utf8;
    ASSERT_TRUE(AnsiToUtf8(kmCString("\xbc\xb3\xc4\xa1.exe"), utf8)); // "설치.exe" in EUC-KR
    EXPECT_STREQ(utf8.c_str(), "\xec\x84\xa4\xec\xb9\x98.exe");
    kmCString ansi;
    ASSERT_TRUE(Utf8ToAnsi(utf8, ansi));
    EXPECT_STREQ(ansi.c_str(), "\xbc\xb3\xc4\xa1.exe");

    // A character the code page lacks.
    EXPECT_FALSE(Utf8ToAnsi(kmCString("\xf0\x9f\x98\x80"), ansi));
}

} // namespace
