/*
 * Checks how a block of HTTP response headers is found in received bytes, split into name and
 * value entries, and queried. The caller first runs FindHeaderBlockEnd over what has arrived so
 * far; a result other than 0 is the length to hand to Parse. Parse replaces the parser's whole
 * state, which the lookups, status code, content length and raw text then read. Lines that break
 * the rules are dropped one by one, while a block over the size limit is refused as a whole.
 */
#include "net/nwCHttpHeaderParser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Passes the length explicitly, so a zero byte inside the block does not end it. The function is
// void because ASSERT_TRUE returns without a value.
void Parse(nwCHttpHeaderParser& parser, const std::string& block)
{
    ASSERT_TRUE(parser.Parse(block.data(), static_cast<uint32_t>(block.size())));
}

// "(none)" keeps a missing header apart from one that is present with an empty value.
std::string Value(const nwCHttpHeaderParser& parser, const char* name)
{
    const kmCString* value = parser.FindHeader(name);
    return value ? std::string(value->c_str(), value->Length()) : "(none)";
}

TEST(nwCHttpHeaderParserTest, SplitsEachLineAtItsFirstSpace)
{
    nwCHttpHeaderParser parser;
    Parse(parser, "HTTP/1.1 206 Partial Content\r\n"
                  "Content-Length: 10737418240\r\n"
                  "NoSpaceHere\r\n"
                  "Content-Range: bytes 0-9/10\r\n"
                  "\r\n");
    // The status line counts as an entry, named "HTTP/1.1"; the line without a space does not.
    ASSERT_EQ(parser.Entries().size(), 3u);
    EXPECT_STREQ(parser.Entries()[0].name.c_str(), "HTTP/1.1");
    EXPECT_STREQ(parser.Entries()[0].value.c_str(), "206 Partial Content");
    // The split is at the space, so the colon stays part of the name.
    EXPECT_STREQ(parser.Entries()[1].name.c_str(), "Content-Length:");
    EXPECT_EQ(Value(parser, "content-range:"), "bytes 0-9/10");
    EXPECT_EQ(parser.GetStatusCode(), 206);
    // Ten GiB, which needs more than 32 bits.
    EXPECT_EQ(parser.GetContentLength(), 10737418240LL);
    EXPECT_EQ(Value(parser, "NoSpace"), "(none)");
}

TEST(nwCHttpHeaderParserTest, LookupIsACaseFoldedPrefixMatch)
{
    nwCHttpHeaderParser parser;
    Parse(parser, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 10\r\nLocation: /a\r\nLocationX: /b\r\n\r\n");
    EXPECT_EQ(Value(parser, "Content-Length"), "10");
    EXPECT_EQ(parser.GetContentLength(), 10);
    // The colon in the searched name ends the match, so this cannot find "LocationX:". Without it,
    // a prefix search takes either.
    EXPECT_EQ(Value(parser, "Location:"), "/a");
    EXPECT_EQ(Value(parser, "locationx"), "/b");
    // The searched name may be shorter than the stored "CONTENT-LENGTH:" but not longer.
    EXPECT_EQ(Value(parser, "Content-Length: 10"), "(none)");
    EXPECT_EQ(Value(parser, ""), "(none)") << "an empty name must not find the status line";
    EXPECT_EQ(parser.FindHeader(nullptr), nullptr);
}

TEST(nwCHttpHeaderParserTest, ValuesArePercentDecoded)
{
    nwCHttpHeaderParser parser;
    Parse(parser, "HTTP/1.1 302 Found\r\n"
                  "Location: /new%20dir/f.bin\r\n"
                  "X-Odd: %4 %zz a+b%\r\n"
                  "X-Empty: \r\n"
                  "\r\n");
    EXPECT_EQ(parser.GetStatusCode(), 302);
    EXPECT_EQ(Value(parser, "Location:"), "/new dir/f.bin");
    // Only a percent sign with two hex digits is decoded. "%4 ", "%zz" and the final "%" stay as
    // they are, and a plus sign does not become a space.
    EXPECT_EQ(Value(parser, "X-Odd:"), "%4 %zz a+b%");
    EXPECT_EQ(Value(parser, "X-Empty:"), "");
}

TEST(nwCHttpHeaderParserTest, StatusCodeComesOnlyFromTheFirstLine)
{
    struct Case {
        const char* block;
        int32_t status;
    };
    // Text that is no number gives 0, and a number too large for int32_t stops at 2147483647. In
    // the "20%0A0" case the decoded line feed drops the status line, so the code is 0 and not 20.
    const Case cases[] = {
        {"HTTP/1.1 ok\r\n\r\n", 0},
        {"HTTP/1.1 404 Not Found\r\n\r\n", 404},
        {"HTTP/1.1 200\r\n\r\n", 200},
        {"HTTP/1.1 99999999999 Big\r\n\r\n", 2147483647},
        // A status line that is no entry: a later header's number is not the status.
        {"HTTP/1.1\r\nContent-Length: 200\r\n\r\n", 0},
        {"HTTP/1.1 20%0A0 OK\r\nX: 1\r\n\r\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        nwCHttpHeaderParser parser;
        Parse(parser, c.block);
        EXPECT_EQ(parser.GetStatusCode(), c.status) << c.block;
    }
}

TEST(nwCHttpHeaderParserTest, LinesEndAtLfWithCrDroppedAndATailIsNoLine)
{
    nwCHttpHeaderParser parser;
    Parse(parser, "HTTP/1.1 200 OK\nA: 1\r\r\nB:\r 2\r\n\nC: 3\r\nD: unterminated");
    // The four are the status line, A, B and C. A blank line does not end the parsing, so C still
    // counts; D has no line feed and is left out.
    ASSERT_EQ(parser.Entries().size(), 4u);
    EXPECT_EQ(Value(parser, "A:"), "1");
    // Carriage returns go wherever they stand in the line: "B:\r 2" is read as "B: 2".
    EXPECT_EQ(Value(parser, "B:"), "2");
    EXPECT_EQ(Value(parser, "C:"), "3");
    EXPECT_EQ(Value(parser, "D:"), "(none)");
}

TEST(nwCHttpHeaderParserTest, ControlCharactersRawOrDecodedDropTheLine)
{
    // The first four become control characters only after percent decoding, the last two hold them
    // raw, so the check has to cover both forms.
    const char* bad[] = {
        "Location: /a%0D%0ASet-Cookie:%20x=1\r\n",
        "Location: /a%0Ab\r\n",
        "Location: /a%00.exe\r\n",
        "Location: /a%7F\r\n",
        "Location: /a\tb\r\n",
        "Location: /a\x01\r\n",
    };
    for (const char* line : bad) {
        nwCHttpHeaderParser parser;
        Parse(parser, std::string("HTTP/1.1 302 Found\r\n") + line + "Content-Length: 0\r\n\r\n");
        EXPECT_EQ(Value(parser, "Location:"), "(none)") << line;
        EXPECT_EQ(parser.Entries().size(), 2u) << "the other lines stay";
    }
    // A zero byte inside the block drops only its own line.
    nwCHttpHeaderParser parser;
    const char raw[] = "HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 7\r\n\r\n";
    // Built with a length because the text holds a zero byte; the 1 taken off is the literal's own
    // terminator.
    const std::string block(raw, sizeof raw - 1);
    Parse(parser, block);
    EXPECT_EQ(Value(parser, "X:"), "(none)");
    EXPECT_EQ(parser.GetContentLength(), 7);
    // The raw text keeps the full block, including the line that gave no entry.
    EXPECT_EQ(parser.GetRawText().Length(), block.size());
}

TEST(nwCHttpHeaderParserTest, ParsingAgainReplacesEverything)
{
    nwCHttpHeaderParser parser;
    Parse(parser, "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 5\r\n\r\n");
    const std::string second = "HTTP/1.1 200 OK\r\n\r\n";
    Parse(parser, second);
    EXPECT_EQ(parser.GetStatusCode(), 200);
    EXPECT_EQ(Value(parser, "Location:"), "(none)");
    // A missing Content-Length reads as 0, so the 5 from the first block must not linger.
    EXPECT_EQ(parser.GetContentLength(), 0);
    EXPECT_EQ(std::string(parser.GetRawText().c_str()), second);
}

TEST(nwCHttpHeaderParserTest, OverlongBlockIsRefusedAndLeavesTheParserEmpty)
{
    nwCHttpHeaderParser parser;
    Parse(parser, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");

    std::string block = "HTTP/1.1 200 OK\r\nX-Pad: ";
    // The text so far is 24 bytes and the closing line ends take 4, so the padding is the limit
    // minus 28.
    block += std::string(nwCHttpHeaderParser::kMaxHeaderBlock - block.size() - 4, 'p');
    block += "\r\n\r\n";
    ASSERT_EQ(block.size(), nwCHttpHeaderParser::kMaxHeaderBlock);
    Parse(parser, block); // exactly at the limit: taken
    EXPECT_EQ(parser.GetStatusCode(), 200);

    // Inserted ahead of the final four bytes: the block grows one past the limit but still ends
    // properly, so only its size can be the reason for refusal.
    block.insert(block.size() - 4, "p");
    EXPECT_FALSE(parser.Parse(block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_TRUE(parser.Entries().empty());
    EXPECT_TRUE(parser.GetRawText().IsEmpty());
    EXPECT_EQ(parser.GetStatusCode(), 0);
}

TEST(nwCHttpHeaderParserTest, BlockArrivingInThreePiecesCompletesWithTheLast)
{
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nServer: fixture\r\n"
                                 "X-Long: " +
                                 std::string(150, 'v') + "\r\n\r\nBODY";
    const size_t headerLength = response.find("\r\n\r\n") + 4;
    // The first two pieces make 20 bytes, so the header must be longer for them to be incomplete.
    ASSERT_GT(headerLength, 20u);
    std::string received;
    uint32_t end = 0;
    // The header is 218 bytes and the response 222, so the pieces are 10, 10 and 202 bytes.
    for (size_t piece : {size_t(10), size_t(10), response.size() - 20}) {
        EXPECT_EQ(end, 0u) << "complete before the last piece";
        received += response.substr(received.size(), piece);
        end = nwCHttpHeaderParser::FindHeaderBlockEnd(received.data(), static_cast<uint32_t>(received.size()));
    }
    // The end lies just past the blank line, so the four bytes of "BODY" are not counted or
    // parsed.
    ASSERT_EQ(end, headerLength);
    nwCHttpHeaderParser parser;
    ASSERT_TRUE(parser.Parse(received.data(), end));
    EXPECT_EQ(parser.GetContentLength(), 1000);
    EXPECT_EQ(parser.GetRawText().Length(), headerLength);

    // The end marker split across pieces is found once its last byte is there.
    const std::string split = "HTTP/1.1 200 OK\r\n\r";
    // These 18 bytes lack only the last line feed; with it, the next check gets 19.
    EXPECT_EQ(nwCHttpHeaderParser::FindHeaderBlockEnd(split.data(), static_cast<uint32_t>(split.size())), 0u);
    EXPECT_EQ(nwCHttpHeaderParser::FindHeaderBlockEnd("HTTP/1.1 200 OK\r\n\r\n", 19), 19u);
    EXPECT_EQ(nwCHttpHeaderParser::FindHeaderBlockEnd("\r\n\r", 3), 0u);
    EXPECT_EQ(nwCHttpHeaderParser::FindHeaderBlockEnd(nullptr, 10), 0u);
}

} // namespace
