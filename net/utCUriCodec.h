#pragma once
// Percent-encoding of byte strings, as request targets and response header values use it.
//
// Encode keeps the letters, the digits and * + - . @ _ and writes every other byte as "%" and two
// upper-case hex digits (a multi-byte character is escaped byte by byte). Decode turns "%" and two hex
// digits (either case) back into the byte and copies everything else, "%" and "+" included.
//
// Both take a NUL-terminated input and report the result length (without the terminating NUL) in
// *outputLength. With a null output only the length is reported. With an output, *outputLength must
// hold the output's size in bytes on entry: the result and its NUL are written only when they fit, and
// nothing is written beyond that size.

#include "core/kmCString.h"
#include "core/kmResult.h"

#include <cstdint>

constexpr kmResult UT_OK = 0x40600000;
constexpr kmResult UT_E_FAIL = 0x80600000; // null or empty input, or no length to report to
constexpr kmResult UT_E_BUFFERTOOSMALL = 0x80600001; // nothing written; *outputLength is the length needed
constexpr kmResult UT_E_TOOLONG = 0x80600002; // the result would not fit a string

class utCUriCodec {
public:
    utCUriCodec() = default;

    virtual kmResult Decode(const char* input, char* output, uint32_t* outputLength) const;
    virtual kmResult Encode(const char* input, char* output, uint32_t* outputLength) const;
    virtual ~utCUriCodec();

    // The tables both directions use: a byte's hex value (255 for a byte that is no hex digit), and
    // whether Encode copies a byte as it is.
    static uint8_t HexValue(unsigned char byte);
    static bool IsSafeByte(unsigned char byte);
};

// Percent-encode or decode a string in place. On failure (an empty string, or for decoding a result that
// holds a zero byte and so cannot be a string) the string is left unchanged and false is returned.
bool UriEncodeString(kmCString& text);
bool UriDecodeString(kmCString& text);

// The request target of a path: split at every "/", empty pieces dropped, each piece percent-encoded,
// each written behind a "/". A path without pieces gives "/". Replaces `output`; false (and `output`
// unchanged) only when the result would be too long for a string.
bool EncodeUrlPath(const kmCString& input, kmCString& output);
