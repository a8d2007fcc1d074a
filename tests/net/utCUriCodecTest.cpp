/*
 * Checks percent-encoding in both directions, through the codec class with caller buffers and
 * through helpers that rewrite a kmCString in place. Encoding escapes each byte outside a small
 * safe set, decoding turns back only complete escapes, and the failing cases expect the string or
 * buffer to stay as it was. EncodeUrlPath applies the same escapes piece by piece between slashes.
 */
#include "net/utCUriCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CodecCase {
    const char* input;
    const char* expected;
};

std::string Convert(bool encode, const char* input)
{
    kmCString text(input);
    EXPECT_TRUE(encode ? UriEncodeString(text) : UriDecodeString(text)) << input;
    return std::string(text.c_str(), text.Length());
}

TEST(utCUriCodecTest, EncodeKeepsOnlyTheSafeBytes)
{
    const CodecCase cases[] = {
        {"AZaz09*+-.@_", "AZaz09*+-.@_"},
        {"My File.txt", "My%20File.txt"},
        {"a/b:c?d&e=f%g~h", "a%2Fb%3Ac%3Fd%26e%3Df%25g%7Eh"},
        {"%41", "%2541"},
        {"\x7f\x80\xff\x01", "%7F%80%FF%01"},
        {"\xec\x84\xa4", "%EC%84%A4"}, // one UTF-8 character, escaped byte by byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(Convert(true, c.input), c.expected);
}

TEST(utCUriCodecTest, DecodeTurnsOnlyCompleteEscapesBack)
{
    // In "%%41" the first percent sign has no two hex digits after it and stays, then "%41"
    // becomes A. In "%2541" only "%25" is an escape, and the resulting "%41" is not decoded again.
    const CodecCase cases[] = {
        {"/new%20dir/f.bin", "/new dir/f.bin"},
        {"%41%4a%4A", "AJJ"},
        {"a+b", "a+b"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%", "%"},
        {"ab%", "ab%"},
        {"ab%4", "ab%4"},
        {"%%41", "%A"},
        {"%2541", "%41"}, // one pass only
        {"%E2%82%AC", "\xe2\x82\xac"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Convert(false, c.input), c.expected) << c.input;
}

TEST(utCUriCodecTest, EveryByteSurvivesARoundTrip)
{
    std::string all;
    // Starts at 1 because the string is built from c_str(), which a zero byte would end early.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    kmCString text(all.c_str());
    ASSERT_TRUE(UriEncodeString(text));
    for (uint32_t i = 0; i < text.Length(); ++i)
        EXPECT_TRUE(utCUriCodec::IsSafeByte(static_cast<unsigned char>(text.c_str()[i])) || text.c_str()[i] == '%');
    ASSERT_TRUE(UriDecodeString(text));
    EXPECT_EQ(std::string(text.c_str(), text.Length()), all);
}

TEST(utCUriCodecTest, LengthIsReportedAndTheOutputIsNeverOverrun)
{
    utCUriCodec codec;
    uint32_t length = 0;
    ASSERT_EQ(codec.Encode("a b", nullptr, &length), UT_OK);
    EXPECT_EQ(length, 5u);

    // Exactly the result without room for its NUL: refused, nothing written, length still told.
    std::vector<char> output(5, 'x');
    // The length is the capacity on the way in, NUL included, and the result's length on the way
    // out, NUL excluded: "a%20b" reports 5 and needs 6.
    uint32_t room = 5;
    EXPECT_EQ(codec.Encode("a b", output.data(), &room), UT_E_BUFFERTOOSMALL);
    EXPECT_EQ(room, 5u);
    EXPECT_EQ(std::string(output.begin(), output.end()), "xxxxx");

    output.assign(6, 'x');
    room = 6;
    ASSERT_EQ(codec.Encode("a b", output.data(), &room), UT_OK);
    EXPECT_EQ(room, 5u);
    EXPECT_STREQ(output.data(), "a%20b");

    room = 1;
    EXPECT_EQ(codec.Decode("%41%42", output.data(), &room), UT_E_BUFFERTOOSMALL);
    EXPECT_EQ(room, 2u);
}

TEST(utCUriCodecTest, NullOrEmptyInputFailsAndLeavesTheStringAlone)
{
    utCUriCodec codec;
    uint32_t length = 7;
    char output[4] = {'x', 'x', 'x', 0};
    EXPECT_EQ(codec.Encode(nullptr, output, &length), UT_E_FAIL);
    EXPECT_EQ(codec.Decode("", output, &length), UT_E_FAIL);
    EXPECT_EQ(codec.Encode("a", output, nullptr), UT_E_FAIL);
    EXPECT_EQ(length, 7u);
    EXPECT_STREQ(output, "xxx");

    kmCString empty;
    EXPECT_FALSE(UriEncodeString(empty));
    EXPECT_FALSE(UriDecodeString(empty));
    EXPECT_TRUE(empty.IsEmpty());
}

TEST(utCUriCodecTest, DecodingAZeroByteIsRefused)
{
    // A decoded zero byte would cut "evil.exe%00.txt" down to "evil.exe" for code that reads it as
    // a C string, so the whole string is refused and kept.
    for (const char* input : {"%00", "evil.exe%00.txt"}) {
        kmCString text(input);
        EXPECT_FALSE(UriDecodeString(text)) << input;
        EXPECT_STREQ(text.c_str(), input);
    }
}

TEST(utCUriCodecTest, UrlPathDropsEmptyPiecesAndEscapesEachOne)
{
    // The input is taken as a raw path, so a percent sign already in it is escaped too: "%41~y"
    // gives "%2541%7Ey". With no pieces left, the result is a single slash.
    const CodecCase cases[] = {
        {"/dir/file.bin", "/dir/file.bin"},
        {"/a//b/", "/a/b"},
        {"a/b", "/a/b"},
        {"", "/"},
        {"/", "/"},
        {"////", "/"},
        {"/files/My File.txt", "/files/My%20File.txt"},
        {"/x/%41~y", "/x/%2541%7Ey"},
        {"/q?a=1", "/q%3Fa%3D1"},
    };
    for (const auto& c : cases) {
        kmCString out("stale");
        ASSERT_TRUE(EncodeUrlPath(kmCString(c.input), out));
        EXPECT_STREQ(out.c_str(), c.expected) << "path '" << c.input << "'";
    }
}

} // namespace
