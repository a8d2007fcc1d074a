#pragma once
// Splits a response header block into entries. One per HTTP client layer, reused for every response;
// worker thread only.
//
// A line is the bytes up to an LF, with every CR removed; bytes after the last LF are no line. A
// non-empty line is split at its first space into a name (a header name keeps its colon:
// "Content-Length:") and a value, which is percent-decoded ("Location: /new%20dir" gives "/new dir").
// A line without a space is no entry, and neither is one whose name or value, before or after
// decoding, holds a control character: a decoded CR LF can never reach a request or a URL.

#include "core/kmCString.h"

#include <cstdint>
#include <vector>

class nwCHttpHeaderParser {
public:
    struct Entry {
        kmCString name;
        kmCString value;
    };

    // Largest header block accepted; the HTTP client layer closes a connection whose block grows past it.
    static constexpr uint32_t kMaxHeaderBlock = 64 * 1024;

    // The length of the header block at the start of `data` (up to and including the first CR LF CR LF),
    // or 0 while the block is not complete.
    static uint32_t FindHeaderBlockEnd(const char* data, uint32_t length);

    // Replaces the contents with the entries of `text`. A block longer than kMaxHeaderBlock is refused:
    // the parser is left empty and false is returned.
    bool Parse(const char* text, uint32_t length);
    void Clear();

    // The value of the first entry whose name, ignoring ASCII case, begins with `name` ("Content-Length"
    // finds "CONTENT-LENGTH:"); null for none or for an empty `name`.
    const kmCString* FindHeader(const char* name) const;

    // The leading number of the status line's value ("206 Partial Content" gives 206); 0 when the
    // block's first line is no entry or its value does not begin with a digit.
    int32_t GetStatusCode() const;
    // The Content-Length value as a 64-bit number; 0 when absent.
    int64_t GetContentLength() const;

    // A copy of the last block parsed, as received.
    const kmCString& GetRawText() const { return m_raw; }
    const std::vector<Entry>& Entries() const { return m_entries; }

private:
    void ParseLine(const char* line, size_t length, bool firstLine);

    kmCString m_raw;
    std::vector<Entry> m_entries;
    bool m_hasStatusLine = false;
};
