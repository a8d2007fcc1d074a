/*
 * Parses the header values that frame an HTTP body and judges whether a response can be read by
 * them. Small helpers move a text cursor forward as they match, and the parsers chain them and
 * accept a value only when nothing is left over. Judge then sets the parsed values against the
 * status and the range that was asked for.
 */
#include "net/nwHttpResponseRules.h"

#include <cstring>
#include <limits>

namespace nwHttpResponseRules {
namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

char FoldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The header-name rule of the parser's FindHeader: a prefix, ignoring case.
bool NameBeginsWith(const kmCString& name, const char* prefix)
{
    const char* text = name.c_str();
    for (; *prefix; ++text, ++prefix) {
        if (!*text || FoldCase(*text) != FoldCase(*prefix))
            return false;
    }
    return true;
}

// Reads a run of at least one digit into `value`; false on none or on overflow.
bool ReadNumber(const char*& text, int64_t& value)
{
    if (*text < '0' || *text > '9')
        return false;
    value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        int64_t digit = *text - '0';
        // Tested before multiplying, so the sum cannot overflow: after 922337203685477580 a final
        // 7 still fits in 64 bits, while an 8 is refused.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

void SkipBlanks(const char*& text)
{
    while (IsBlank(*text))
        ++text;
}

bool StartsWith(const char*& text, const char* prefix)
{
    size_t length = std::strlen(prefix);
    if (std::strncmp(text, prefix, length) != 0)
        return false;
    // The cursor moves only on a match; on a mismatch it stays where it was.
    text += length;
    return true;
}

} // namespace

std::optional<int64_t> ParseContentLength(const char* text)
{
    if (!text)
        return std::nullopt;
    SkipBlanks(text);
    int64_t value = 0;
    if (!ReadNumber(text, value))
        return std::nullopt;
    SkipBlanks(text);
    // Anything after the number refuses the whole value, so "12, 12" is not read as 12.
    if (*text)
        return std::nullopt;
    return value;
}

std::optional<ContentRange> ParseContentRange(const char* text)
{
    if (!text)
        return std::nullopt;
    SkipBlanks(text);
    ContentRange range;
    // Extra blanks are accepted after "bytes " but not around the dash or slash. "bytes 0-99/200"
    // gives first 0, last 99 and complete 200.
    if (!StartsWith(text, "bytes ") || (SkipBlanks(text), !ReadNumber(text, range.first)) || !StartsWith(text, "-") ||
        !ReadNumber(text, range.last) || !StartsWith(text, "/") || !ReadNumber(text, range.complete))
        return std::nullopt;
    SkipBlanks(text);
    // Positions count from 0, so last must stay below complete: "bytes 0-99/99" is refused.
    if (*text || range.first > range.last || range.last >= range.complete)
        return std::nullopt;
    return range;
}

std::optional<int64_t> RangeStart(const char* text)
{
    if (!text || !StartsWith(text, "bytes="))
        return std::nullopt;
    int64_t start = 0;
    // "bytes=500-" gives 500; "bytes=500-999" leaves text after the dash and gives nullopt.
    if (!ReadNumber(text, start) || !StartsWith(text, "-") || *text)
        return std::nullopt;
    return start;
}

bool IsInterim(int32_t status)
{
    return status >= 100 && status <= 199;
}

Verdict Judge(const nwCHttpHeaderParser& parser, std::optional<int64_t> rangeStart)
{
    std::optional<int64_t> length;
    for (const nwCHttpHeaderParser::Entry& entry : parser.Entries()) {
        // Names match by prefix, so a longer name that begins this way counts as well.
        if (NameBeginsWith(entry.name, "Transfer-Encoding"))
            return Verdict::kTransferEncoding;
        if (NameBeginsWith(entry.name, "Content-Length")) {
            std::optional<int64_t> value = ParseContentLength(entry.value.c_str());
            // Repeated Content-Length headers pass as long as their values are equal.
            if (!value || (length && *length != *value))
                return Verdict::kBadContentLength;
            length = value;
        }
    }
    // Without a range asked for, a 206 is just a status the listener does not expect.
    if (parser.GetStatusCode() != 206 || !rangeStart)
        return Verdict::kUsable;
    const kmCString* rangeText = parser.FindHeader("Content-Range");
    std::optional<ContentRange> range = rangeText ? ParseContentRange(rangeText->c_str()) : std::nullopt;
    // For a start of 500, "bytes 500-999/1000" passes, and a Content-Length beside it must be 999
    // - 500 + 1 = 500. A missing Content-Range fails here too.
    if (!range || range->first != *rangeStart || range->last != range->complete - 1 ||
        (length && *length != range->last - range->first + 1))
        return Verdict::kBadContentRange;
    return Verdict::kUsable;
}

const char* VerdictText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::kUsable:
        return "usable";
    case Verdict::kTransferEncoding:
        return "Transfer-Encoding";
    case Verdict::kBadContentLength:
        return "bad Content-Length";
    case Verdict::kBadContentRange:
        return "Content-Range not the range asked for";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

} // namespace nwHttpResponseRules
