/*
 * Percent-encodes and decodes text. Encode and Decode both count the result first, let CheckRoom
 * report or refuse that length, and only then write. A null output stops after the report, which
 * is how Transform sizes its buffer before a second call. UriEncodeString and UriDecodeString
 * replace a string through Transform, while EncodeUrlPath runs the codec itself on one path
 * segment at a time.
 */
#include "net/utCUriCodec.h"

#include "net/utHex.h"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

constexpr std::array<uint8_t, 256> MakeHexTable()
{
    std::array<uint8_t, 256> table{};
    for (int byte = 0; byte < 256; ++byte) {
        int value = utHexDigit(static_cast<char>(byte));
        // 255 marks a byte that is no hex digit; real digit values end at 15, so the two cannot be
        // confused.
        table[size_t(byte)] = value < 0 ? 255 : static_cast<uint8_t>(value);
    }
    return table;
}

// Marks the bytes Encode copies unchanged. The rest become three characters each, among them '/',
// '%', the space and every byte above 127.
constexpr std::array<uint8_t, 256> MakeSafeTable()
{
    std::array<uint8_t, 256> table{};
    for (int c = 'A'; c <= 'Z'; ++c)
        table[c] = 1;
    for (int c = 'a'; c <= 'z'; ++c)
        table[c] = 1;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = 1;
    for (char c : {'*', '+', '-', '.', '@', '_'})
        table[static_cast<unsigned char>(c)] = 1;
    return table;
}

constexpr std::array<uint8_t, 256> kHexTable = MakeHexTable();
constexpr std::array<uint8_t, 256> kSafeTable = MakeSafeTable();

// Longest result a kmCString can take (its length is 32-bit and one value is kept for the terminator).
constexpr size_t kMaxResult = std::numeric_limits<uint32_t>::max() - 1;

bool IsEscape(const unsigned char* at)
{
    // Short-circuit: the terminating NUL is no hex digit, so nothing past it is read.
    return at[0] == '%' && kHexTable[at[1]] != 255 && kHexTable[at[2]] != 255;
}

// outputLength works both ways: it brings in the buffer's size and takes back the result's length
// without the terminator. The length is stored even when the buffer is too small, so the caller
// can learn what to allocate.
kmResult CheckRoom(size_t needed, char* output, uint32_t* outputLength)
{
    // Comes before the cast below, which would cut a larger length down to 32 bits.
    if (needed > kMaxResult)
        return UT_E_TOOLONG;
    uint32_t room = *outputLength;
    *outputLength = static_cast<uint32_t>(needed);
    if (!output)
        return UT_OK;
    // The terminator needs a byte of its own: a result of 5 characters needs room for 6.
    if (room < needed + 1)
        return UT_E_BUFFERTOOSMALL;
    return UT_OK;
}

// Runs the codec once for the length, then into a buffer of exactly that size.
bool Transform(kmCString& text, bool encode, std::vector<char>& result, uint32_t& length)
{
    utCUriCodec codec;
    auto run = [&](char* output, uint32_t* len) {
        return encode ? codec.Encode(text.c_str(), output, len) : codec.Decode(text.c_str(), output, len);
    };
    length = 0;
    // The codec refuses empty input, so an empty string fails here and both string functions
    // return false for it.
    if (kmFailed(run(nullptr, &length)))
        return false;
    result.assign(size_t(length) + 1, '\0');
    // Passes the size with the terminator in; the run replaces it with the length without it.
    uint32_t room = static_cast<uint32_t>(result.size());
    if (kmFailed(run(result.data(), &room)))
        return false;
    length = room;
    return true;
}

} // namespace

utCUriCodec::~utCUriCodec() = default;

uint8_t utCUriCodec::HexValue(unsigned char byte)
{
    return kHexTable[byte];
}

bool utCUriCodec::IsSafeByte(unsigned char byte)
{
    return kSafeTable[byte] != 0;
}

kmResult utCUriCodec::Decode(const char* input, char* output, uint32_t* outputLength) const
{
    if (!input || !*input || !outputLength)
        return UT_E_FAIL;
    const auto* in = reinterpret_cast<const unsigned char*>(input);
    size_t needed = 0;
    for (size_t i = 0; in[i];) {
        // An incomplete or malformed escape such as "%4" or "%zz" is no error: its '%' counts as
        // one plain byte. The writing loop applies the same test, so both passes agree on the
        // length.
        i += IsEscape(in + i) ? 3 : 1;
        ++needed;
    }
    kmResult room = CheckRoom(needed, output, outputLength);
    if (kmFailed(room) || !output)
        return room;
    size_t o = 0;
    for (size_t i = 0; in[i];) {
        if (IsEscape(in + i)) {
            // "%2F" gives 2 << 4 | 15 = 47, the code of '/'.
            output[o++] = static_cast<char>(kHexTable[in[i + 1]] << 4 | kHexTable[in[i + 2]]);
            i += 3;
        } else {
            output[o++] = static_cast<char>(in[i++]);
        }
    }
    output[o] = 0;
    return UT_OK;
}

kmResult utCUriCodec::Encode(const char* input, char* output, uint32_t* outputLength) const
{
    if (!input || !*input || !outputLength)
        return UT_E_FAIL;
    const auto* in = reinterpret_cast<const unsigned char*>(input);
    size_t needed = 0;
    // "a b" needs 1 + 3 + 1 = 5 characters and is written as "a%20b".
    for (size_t i = 0; in[i]; ++i)
        needed += kSafeTable[in[i]] ? 1 : 3;
    kmResult room = CheckRoom(needed, output, outputLength);
    if (kmFailed(room) || !output)
        return room;
    size_t o = 0;
    for (size_t i = 0; in[i]; ++i) {
        if (kSafeTable[in[i]]) {
            output[o++] = static_cast<char>(in[i]);
        } else {
            output[o++] = '%';
            output[o++] = kDigits[in[i] >> 4];
            output[o++] = kDigits[in[i] & 0x0F];
        }
    }
    output[o] = 0;
    return UT_OK;
}

bool UriEncodeString(kmCString& text)
{
    std::vector<char> result;
    uint32_t length = 0;
    // On failure the caller's text is left as it was.
    if (!Transform(text, true, result, length))
        return false;
    text.Assign(result.data(), length);
    return true;
}

bool UriDecodeString(kmCString& text)
{
    std::vector<char> result;
    uint32_t length = 0;
    if (!Transform(text, false, result, length))
        return false;
    if (std::memchr(result.data(), 0, length))
        return false; // a decoded %00 would cut the string short
    text.Assign(result.data(), length);
    return true;
}

// Encodes each segment between slashes and puts one '/' in front of it, so the separators survive
// while the segments are escaped. Empty segments vanish along with a trailing slash: "a//b c/"
// becomes "/a/b%20c", and an empty input becomes "/".
bool EncodeUrlPath(const kmCString& input, kmCString& output)
{
    const char* path = input.c_str();
    std::string result;
    std::string piece;
    utCUriCodec codec;
    std::vector<char> encoded;
    for (const char* p = path; *p;) {
        const char* end = std::strchr(p, '/');
        if (!end)
            end = p + std::strlen(p);
        if (end > p) {
            // Copied out because the codec reads up to a NUL, which a segment inside the path does
            // not have at its end.
            piece.assign(p, end);
            uint32_t length = 0;
            if (kmSucceeded(codec.Encode(piece.c_str(), nullptr, &length))) {
                encoded.assign(size_t(length) + 1, '\0');
                uint32_t room = static_cast<uint32_t>(encoded.size());
                if (kmSucceeded(codec.Encode(piece.c_str(), encoded.data(), &room))) {
                    result += '/';
                    result.append(encoded.data(), room);
                }
            }
        }
        // Steps over a slash but stays on the final NUL, so the loop ends there and does not read
        // past the text.
        p = *end ? end + 1 : end;
    }
    // push_back, not assignment: GCC 12 -O3 sees an overlapping copy in assigning a literal here.
    if (result.empty())
        result.push_back('/');
    // Each segment fitted on its own, but their sum may not, so it is checked before the length is
    // narrowed to 32 bits.
    if (result.size() > kMaxResult)
        return false;
    output.Assign(result.data(), static_cast<uint32_t>(result.size()));
    return true;
}
