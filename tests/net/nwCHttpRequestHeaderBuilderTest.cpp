/*
 * Checks the exact text of the GET and POST request headers that the builders produce. A caller
 * stores headers through SetHeader, passing the request target under the name "GET" or "POST", and
 * BuildHeader then writes the request line, the fixed headers in a set order with defaults where
 * needed, and the caller's other headers. Values are checked when they are stored and encoded when
 * they are written, so a refused call leaves the builder as it was. For an upload, the body size
 * has to be set before the head is built, and BuildTrailer supplies the text that follows the
 * body.
 */
#include "net/nwCHttpGETHeaderBuilder.h"
#include "net/nwCHttpPOSTHeaderBuilder.h"
#include "tests/net/ScopedLocale.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<const char*, const char*>>;

// The lines a GET request has after its request line when the caller overrides none of them. Range
// and Host come next if set, then Connection.
const std::string kFixedHead = "Accept: */*\r\n"
                               "Referer: http://peer.quillmark.example\r\n"
                               "Accept-Language: ko\r\n"
                               "User-Agent: OrrinClient\r\n";

std::string Build(nwCHttpRequestHeaderBuilder& builder)
{
    kmCString out;
    builder.BuildHeader(out);
    return std::string(out.c_str(), out.Length());
}

// Uses EXPECT_TRUE because a fatal assertion cannot be used in a function that returns a value.
std::string BuildGet(const Headers& headers)
{
    nwCHttpGETHeaderBuilder builder;
    for (const auto& [name, value] : headers)
        EXPECT_TRUE(builder.SetHeader(name, value)) << name;
    return Build(builder);
}

std::string RequestLine(const std::string& text)
{
    return text.substr(0, text.find("\r\n"));
}

TEST(nwCHttpGETHeaderBuilderTest, FileRequestHasTheFixedLinesInOrder)
{
    // As the HTTP client layer and the file session fill it: Host at open, Range, then the request line.
    std::string text = BuildGet({{"Host", "dl.quillmark.example"}, {"Range", "bytes=0-"}, {"GET", "/dir/file.bin"}});
    // Host was set before Range but is written after it: the fixed order wins over the order of
    // the calls.
    EXPECT_EQ(text, "GET /dir/file.bin HTTP/1.1\r\n" + kFixedHead +
                        "Range: bytes=0-\r\n"
                        "Host: dl.quillmark.example\r\n"
                        "Connection: Keep-Alive\r\n"
                        "\r\n");

    // With nothing set, the target falls back to "/" and no Host or Range line appears.
    nwCHttpGETHeaderBuilder bare;
    EXPECT_EQ(Build(bare), "GET / HTTP/1.1\r\n" + kFixedHead + "Connection: Keep-Alive\r\n\r\n");
}

TEST(nwCHttpGETHeaderBuilderTest, RequestTargetIsEncodedPathThenEncodedParameters)
{
    // The path is read in the encoding of the current locale, so the UTF-8 case below needs a
    // UTF-8 locale.
    qm::test::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    struct Case {
        const char* target;
        const char* expected;
    };
    // Repeated slashes collapse, and a repeated parameter replaces the value but keeps the first
    // spelling and place: "a=1&A=2" gives "a=2". A parameter splits at its first "=", so in
    // "m=x=y" the second one belongs to the value and is escaped.
    const Case cases[] = {
        {"/a//b/", "/a/b"},
        {"", "/"},
        {"///", "/"},
        {"/files/My File.txt", "/files/My%20File.txt"},
        {"/get.php?id=7&x=a b", "/get.php?id=7&x=a%20b"},
        {"/p?a&b=1&&", "/p?b=1"}, // pieces without "=" are dropped
        {"/p?v=%41", "/p?v=%2541"}, // stored values are not decoded first
        {"/p?a=1&A=2&b=3", "/p?a=2&b=3"},
        {"/p?=v&k=", "/p?=v&k="},
        {"/p?n=a/b~&m=x=y", "/p?n=a%2Fb%7E&m=x%3Dy"},
        {"/p?", "/p"},
        {"/%EC~", "/%25EC%7E"},
        // A Korean path in UTF-8: every byte is an escape.
        {"/\xeb\x8b\xa4\xec\x9a\xb4\xeb\xa1\x9c\xeb\x93\x9c/\xec\x84\xa4\xec\xb9\x98.exe",
         "/%EB%8B%A4%EC%9A%B4%EB%A1%9C%EB%93%9C/%EC%84%A4%EC%B9%98.exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RequestLine(BuildGet({{"GET", c.target}})), std::string("GET ") + c.expected + " HTTP/1.1")
            << "target '" << c.target << "'";
}

TEST(nwCHttpGETHeaderBuilderTest, KoreanCodePagePathIsSentAsUtf8Escapes)
{
    qm::test::KoreanLocale korean;
    // The test depends on a locale built on the spot, so a machine that cannot build it skips
    // instead of failing.
    if (!korean.ok())
        GTEST_SKIP() << "localedef could not build " << qm::test::KoreanLocale::kName;
    qm::test::ScopedLocale locale(qm::test::KoreanLocale::kName);
    ASSERT_TRUE(locale.ok());
    // "/파일/설치.exe" in EUC-KR; the parameter is sent as its bytes, not converted.
    std::string text = BuildGet({{"GET", "/\xc6\xc4\xc0\xcf/\xbc\xb3\xc4\xa1.exe?n=\xbc\xb3"}});
    // The same character shows both rules: its bytes BC B3 become %EC%84%A4 in the path but stay
    // %BC%B3 in the parameter.
    EXPECT_EQ(RequestLine(text), "GET /%ED%8C%8C%EC%9D%BC/%EC%84%A4%EC%B9%98.exe?n=%BC%B3 HTTP/1.1");
}

TEST(nwCHttpGETHeaderBuilderTest, CallersFixedHeadersTakeTheFixedPositionAndSpelling)
{
    // Names match without regard to case. The fixed headers come out in their standard spelling,
    // while "x-first", set before them all, keeps its own and moves behind Connection.
    std::string text = BuildGet({{"x-first", "1"},
                                 {"CONNECTION", "close"},
                                 {"range", "bytes=5-"},
                                 {"user-agent", "Tester/2 (test)"},
                                 {"accept", "text/plain"},
                                 {"host", "h.example:8080"},
                                 {"GET", "/f"}});
    EXPECT_EQ(text, "GET /f HTTP/1.1\r\n"
                    "Accept: text/plain\r\n"
                    "Referer: http://peer.quillmark.example\r\n"
                    "Accept-Language: ko\r\n"
                    "User-Agent: Tester/2 (test)\r\n"
                    "Range: bytes=5-\r\n"
                    "Host: h.example:8080\r\n"
                    "Connection: close\r\n"
                    "x-first: 1\r\n"
                    "\r\n");
}

TEST(nwCHttpGETHeaderBuilderTest, OtherHeadersFollowInOrderWithEncodedValuesExceptCookie)
{
    std::string text = BuildGet({{"X-Note", "a b"}, {"Cookie", "sid=a b; t=%41"}, {"X-Path", "/x?y"}});
    // The cookie's "%41" goes out untouched; encoding would have made it "%2541" and turned the
    // spaces into "%20".
    EXPECT_EQ(text, "GET / HTTP/1.1\r\n" + kFixedHead +
                        "Connection: Keep-Alive\r\n"
                        "X-Note: a%20b\r\n"
                        "Cookie: sid=a b; t=%41\r\n"
                        "X-Path: %2Fx%3Fy\r\n"
                        "\r\n");

    // Only the exact name "Cookie" is left unencoded.
    std::string lower = BuildGet({{"cookie", "a b"}});
    EXPECT_NE(lower.find("\r\ncookie: a%20b\r\n"), std::string::npos) << lower;
}

TEST(nwCHttpGETHeaderBuilderTest, ReplacingAValueKeepsItsPlaceAndName)
{
    nwCHttpGETHeaderBuilder builder;
    ASSERT_TRUE(builder.SetHeader("X-A", "1"));
    ASSERT_TRUE(builder.SetHeader("X-B", "2"));
    ASSERT_TRUE(builder.SetHeader("x-a", "3"));
    ASSERT_TRUE(builder.SetHeader("Range", "bytes=0-"));
    ASSERT_TRUE(builder.SetHeader("Range", "bytes=9-"));
    // Five calls leave three entries, since "x-a" and the second Range replace what was there.
    ASSERT_EQ(builder.Headers().size(), 3u);
    // The result points into Headers() itself, at the place Range got when it was first set.
    EXPECT_EQ(builder.FindHeader("RANGE"), &builder.Headers()[2]);
    // Unlike the lookup in the response parser, which accepts a prefix.
    EXPECT_EQ(builder.FindHeader("Rang"), nullptr) << "whole names only";
    EXPECT_EQ(builder.FindHeader("Range-X"), nullptr);

    std::string text = Build(builder);
    EXPECT_NE(text.find("Range: bytes=9-\r\nConnection: Keep-Alive\r\nX-A: 3\r\nX-B: 2\r\n\r\n"), std::string::npos)
        << text;
    // One build must write each stored header once, whether it has a fixed position or follows in
    // the caller's order.
    for (const auto& entry : builder.Headers())
        EXPECT_EQ(entry.written, 1) << entry.name.c_str();
}

TEST(nwCHttpGETHeaderBuilderTest, HeadersThatCouldSplitTheRequestAreRefused)
{
    struct Case {
        const char* name;
        const char* value;
    };
    // Control characters are refused in names, values and targets alike. A space is refused in a
    // name and in Host and Referer, whose values are written as they are.
    const Case refused[] = {
        {"X-Evil", "a\r\nSet-Cookie: x=1"},
        {"X-Evil", "a\nb"},
        {"X-Evil", "a\x01"},
        {"Cookie", "a=b\r\n"},
        {"X\r\nEvil", "v"},
        {"Bad Name", "v"},
        {"Bad:Name", "v"},
        {"", "v"},
        {nullptr, "v"},
        {"X-Null", nullptr},
        {"Host", "a.example b.example"},
        {"host", "a.example\r\nX: y"},
        {"Referer", "http://x y"},
        {"Range", "bytes=0-\r\nX: y"},
        {"GET", "/a\r\nX: y"},
        {"GET", "/a?x=1\n"},
    };
    for (const auto& c : refused) {
        nwCHttpGETHeaderBuilder builder;
        // Stored first so that a refusal has something to spoil: the two Host cases must not
        // replace this value.
        ASSERT_TRUE(builder.SetHeader("Host", "h.example"));
        EXPECT_FALSE(builder.SetHeader(c.name, c.value)) << (c.name ? c.name : "(null)");
        EXPECT_EQ(builder.Headers().size(), 1u);
        // Matters for the target "/a?x=1\n": its parameter must not be kept when the target as a
        // whole is refused.
        EXPECT_TRUE(builder.Params().empty());
        EXPECT_STREQ(builder.FindHeader("Host")->value.c_str(), "h.example") << "old value kept";
    }
    // Spaces are fine where the value is encoded or is a plain text header.
    nwCHttpGETHeaderBuilder builder;
    // Here the spaces are allowed, as the path and the parameter are escaped when written.
    EXPECT_TRUE(builder.SetHeader("GET", "/a b?c=d e"));
    EXPECT_TRUE(builder.SetHeader("User-Agent", "Tester/2 (x; y)"));
}

TEST(nwCHttpPOSTHeaderBuilderTest, UploadDeclaresTwoBytesLessThanFollowTheHead)
{
    nwCHttpPOSTHeaderBuilder builder;
    // Taken from the builder because its last 16 characters are not known beforehand. The header,
    // the part's opening line and the trailer must all use this one value.
    const std::string boundary = builder.GetBoundary().c_str();
    EXPECT_TRUE(std::regex_match(boundary, std::regex("-{27}[0-9A-F]{16}"))) << boundary;
    ASSERT_TRUE(builder.SetHeader("Host", "up.example"));
    ASSERT_TRUE(builder.SetHeader("POST", "/upload.php?id=3"));
    // The size alone is given; the ten bytes themselves never pass through the builder.
    ASSERT_TRUE(builder.SetBodySize(10));

    std::string head = Build(builder);
    const std::string partHead = "--" + boundary +
                                 "\r\n"
                                 "Content-Disposition: form-data; name=attach_file; filename=unknown\r\n"
                                 "Content-Type: application/octet-stream\r\n";
    const std::string body = "0123456789";
    kmCString trailerText;
    builder.BuildTrailer(trailerText);
    const std::string trailer = trailerText.c_str();
    EXPECT_EQ(trailer, "\r\n--" + boundary + "--\r\n");

    // Counts the part headers with their blank line, the body and the trailer: 155 + 2 + 10 + 51 =
    // 218.
    const size_t following = partHead.size() + 2 + body.size() + trailer.size();
    // Written out in full since kFixedHead does not fit: a POST has Content-Type between
    // Accept-Language and User-Agent, and Content-Length just before Connection.
    EXPECT_EQ(head, "POST /upload.php?id=3 HTTP/1.1\r\n"
                    "Accept: */*\r\n"
                    "Referer: http://peer.quillmark.example\r\n"
                    "Accept-Language: ko\r\n"
                    "Content-Type: multipart/form-data; boundary=" +
                        boundary +
                        "\r\n"
                        "User-Agent: OrrinClient\r\n"
                        "Host: up.example\r\n"
                        "Content-Length: " +
                        std::to_string(following - 2) +
                        "\r\n"
                        "Connection: Keep-Alive\r\n"
                        "\r\n" +
                        partHead + "\r\n");
}

TEST(nwCHttpPOSTHeaderBuilderTest, EmptyBodyHasNoPartHeadersAndNoLength)
{
    nwCHttpPOSTHeaderBuilder builder;
    // Sizes below zero or above the limit are refused and leave the size at 0, so the build below
    // is one with an empty body.
    EXPECT_FALSE(builder.SetBodySize(-1));
    EXPECT_FALSE(builder.SetBodySize(nwCHttpPOSTHeaderBuilder::kMaxBodySize + 1));
    EXPECT_EQ(builder.GetBodySize(), 0);
    std::string head = Build(builder);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_EQ(head.find("Content-Disposition"), std::string::npos);
    const std::string boundary = builder.GetBoundary().c_str();
    // With no body, the boundary line is followed directly by the blank line, without the two part
    // headers.
    EXPECT_TRUE(head.ends_with("Connection: Keep-Alive\r\n\r\n--" + boundary + "\r\n\r\n")) << head;
    EXPECT_TRUE(head.starts_with("POST / HTTP/1.1\r\n"));
}

} // namespace
