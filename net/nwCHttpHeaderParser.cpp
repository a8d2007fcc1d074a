/*
 * Turns a response header block into name and value entries that are looked up by name prefix.
 * FindHeaderBlockEnd works only on the caller's bytes and tells where the block stops. Parse keeps
 * a raw copy, cuts the text at each LF and passes the non-empty lines to ParseLine, which stores
 * an entry or silently drops the line. The lookups read the stored entries, so a pointer from
 * FindHeader holds only until the next Parse or Clear.
 */
#include "net/nwCHttpHeaderParser.h"

#include "net/utCUriCodec.h"
#include "net/utText.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

char FoldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithIgnoringCase(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        if (!*text || FoldCase(*text) != FoldCase(*prefix))
            return false;
    }
    return true;
}

// Percent-decodes a value; false when the decoded bytes hold a control character.
bool DecodeValue(const std::string& raw, kmCString& value)
{
    if (raw.empty())
        return true;
    utCUriCodec codec;
    uint32_t length = 0;
    if (kmFailed(codec.Decode(raw.c_str(), nullptr, &length)))
        return false;
    std::vector<char> decoded(size_t(length) + 1, '\0');
    uint32_t room = static_cast<uint32_t>(decoded.size());
    if (kmFailed(codec.Decode(raw.c_str(), decoded.data(), &room)))
        return false;
    // Checked again after decoding: "%0D%0A" passes ParseLine's check of the raw line and becomes
    // CR LF only here.
    if (HasControlCharacter(decoded.data(), room))
        return false;
    value.Assign(decoded.data(), room);
    return true;
}

} // namespace

uint32_t nwCHttpHeaderParser::FindHeaderBlockEnd(const char* data, uint32_t length)
{
    if (!data || length < 4)
        return 0;
    // The bound keeps the four-byte compare inside the data. For "A" CR LF CR LF, length 5, the
    // match at i = 1 returns 5.
    for (uint32_t i = 0; i + 4 <= length; ++i) {
        if (std::memcmp(data + i, "\r\n\r\n", 4) == 0)
            return i + 4;
    }
    return 0;
}

void nwCHttpHeaderParser::Clear()
{
    m_raw.Assign(nullptr);
    m_entries.clear();
    m_hasStatusLine = false;
}

bool nwCHttpHeaderParser::Parse(const char* text, uint32_t length)
{
    Clear();
    if (!text || length == 0)
        return true;
    if (length > kMaxHeaderBlock)
        return false;
    m_raw.Assign(text, length);

    std::string line;
    bool firstLine = true;
    const char* end = text + length;
    for (const char* p = text; p < end;) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!lf)
            break; // an unterminated tail is no line
        line.clear();
        for (const char* c = p; c < lf; ++c) {
            if (*c != '\r')
                line += *c;
        }
        if (!line.empty())
            ParseLine(line.data(), line.size(), firstLine);
        // Cleared even after an empty or dropped first line; otherwise the next line would count
        // as the status line.
        firstLine = false;
        p = lf + 1;
    }
    return true;
}

void nwCHttpHeaderParser::ParseLine(const char* line, size_t length, bool firstLine)
{
    if (HasControlCharacter(line, length))
        return;
    // "HTTP/1.1 206 Partial Content" becomes the name "HTTP/1.1" and the value "206 Partial
    // Content", from which GetStatusCode reads 206.
    const char* space = static_cast<const char*>(std::memchr(line, ' ', length));
    if (!space)
        return;
    Entry entry;
    entry.name.Assign(line, static_cast<uint32_t>(space - line));
    std::string raw(space + 1, line + length);
    if (!DecodeValue(raw, entry.value))
        return;
    m_entries.push_back(entry);
    if (firstLine)
        m_hasStatusLine = true;
}

const kmCString* nwCHttpHeaderParser::FindHeader(const char* name) const
{
    if (!name || !*name)
        return nullptr;
    for (const Entry& entry : m_entries) {
        // Stored names keep their colon, so a whole-name compare with "Content-Length" would fail.
        // A shorter name such as "Content" takes whichever matching entry came first.
        if (StartsWithIgnoringCase(entry.name.c_str(), name))
            return &entry.value;
    }
    return nullptr;
}

int32_t nwCHttpHeaderParser::GetStatusCode() const
{
    // Only the block's first line is a status line: a later header's number is never taken for one.
    if (!m_hasStatusLine || m_entries.empty())
        return 0;
    return ParseDecimal(m_entries.front().value.c_str());
}

int64_t nwCHttpHeaderParser::GetContentLength() const
{
    const kmCString* value = FindHeader("Content-Length");
    // A result of 0 can mean a missing entry or a declared length of zero; FindHeader tells them
    // apart.
    return value ? ParseDecimal64(value->c_str()) : 0;
}
