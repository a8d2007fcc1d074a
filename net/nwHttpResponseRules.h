#pragma once
// What makes a response's framing usable. This client reads a body by its Content-Length alone and
// decodes no transfer coding, so a response whose framing it cannot follow exactly is refused before
// any of its body reaches a listener.

#include "net/nwCHttpHeaderParser.h"

#include <cstdint>
#include <optional>

namespace nwHttpResponseRules {

// A Content-Length value: digits only (spaces and tabs around them allowed) that fit in 64 bits.
std::optional<int64_t> ParseContentLength(const char* text);

// "bytes first-last/complete" with first <= last < complete; "*" for the complete length is no range.
struct ContentRange {
    int64_t first = 0;
    int64_t last = 0;
    int64_t complete = 0;
};
std::optional<ContentRange> ParseContentRange(const char* text);

// The start of a request's "bytes=N-" Range value; nullopt for any other form.
std::optional<int64_t> RangeStart(const char* text);

// 100 to 199: an interim answer, followed by the real one on the same connection.
bool IsInterim(int32_t status);

enum class Verdict {
    kUsable,
    kTransferEncoding, // a Transfer-Encoding header (never decoded here)
    kBadContentLength, // a Content-Length that is not a number, or several that differ
    kBadContentRange, // a 206 to a Range request whose Content-Range is not the range asked for
};

// Judges a final response. rangeStart: the offset the request asked for with its Range header, if any;
// then a 206 must carry "Content-Range: bytes rangeStart-(complete-1)/complete", and a Content-Length, when
// present, must count exactly those bytes.
Verdict Judge(const nwCHttpHeaderParser& parser, std::optional<int64_t> rangeStart);

const char* VerdictText(Verdict verdict);

} // namespace nwHttpResponseRules
