/*
 * Converts text between character sets with iconv and checks or cuts UTF-8 by hand. The
 * conversions share one Convert routine, which returns the complete result or nullopt; when the
 * locale already uses UTF-8, iconv is bypassed and the text is only validated and copied. The
 * locale's set is looked up on each call, so a later setlocale takes effect. The validator and the
 * cutting function both rely on SequenceLength to interpret a lead byte.
 */
#include "platform/TextConversion.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

namespace qm::platform {
namespace {

constexpr const char* kUtf8 = "UTF-8";
// Naming the byte order keeps iconv from writing a byte order mark, and lets the bytes be copied
// straight into char16_t units.
constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : handle_(::iconv_open(to, from)) {}
    ~IconvHandle()
    {
        if (IsOpen())
            ::iconv_close(handle_);
    }
    // A copy would close the same descriptor twice.
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    // iconv_open reports failure as -1 cast to the handle type, not as null.
    bool IsOpen() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return handle_; }

private:
    iconv_t handle_;
};

// Converts all of the input or nothing. Output is a byte string whatever the unit of the target set.
std::optional<std::string> Convert(const char* to, const char* from, const char* input, size_t size)
{
    IconvHandle converter(to, from);
    if (!converter.IsOpen())
        return std::nullopt;
    // Only a first guess (10 input bytes get 36), since the loop grows it on demand.
    std::string output(size * 2 + 16, '\0');
    char* in = const_cast<char*>(input);
    size_t inLeft = size;
    size_t used = 0;
    bool flushing = false;
    for (;;) {
        // Recomputed from the offset on each pass, because resize may move the buffer. iconv has
        // advanced in and inLeft past what it converted, so the next pass resumes there.
        char* out = output.data() + used;
        size_t outLeft = output.size() - used;
        size_t result = flushing ? ::iconv(converter.Get(), nullptr, nullptr, &out, &outLeft)
                                 : ::iconv(converter.Get(), &in, &inLeft, &out, &outLeft);
        used = output.size() - outLeft;
        if (result != static_cast<size_t>(-1)) {
            if (flushing)
                break;
            flushing = true; // end any shift state of the target set
            continue;
        }
        // E2BIG only means the output is full: what was written stays, and the doubled buffer
        // takes the rest. This holds for the flush as well.
        if (errno != E2BIG)
            return std::nullopt; // EILSEQ: invalid input; EINVAL: input cut inside a character
        output.resize(output.size() * 2);
    }
    output.resize(used);
    return output;
}

std::optional<std::string> Convert(const char* to, const char* from, std::string_view text)
{
    return Convert(to, from, text.data(), text.size());
}

bool LocaleIsUtf8(const char* codeset)
{
    return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0;
}

std::optional<std::string> CheckedUtf8(std::string_view text)
{
    if (!IsValidUtf8(text))
        return std::nullopt;
    return std::string(text);
}

// Bytes a character takes, from its lead byte; 0 for a byte that cannot start one.
int SequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    // C0 and C1 could only begin overlong forms, and F5 and above would exceed U+10FFFF, so they
    // fall through to 0 along with the continuation bytes 80 to BF.
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

} // namespace

std::optional<std::string> LocaleToUtf8(std::string_view text)
{
    const char* codeset = ::nl_langinfo(CODESET);
    if (LocaleIsUtf8(codeset))
        return CheckedUtf8(text);
    return Convert(kUtf8, codeset, text);
}

std::optional<std::string> Utf8ToLocale(std::string_view text)
{
    const char* codeset = ::nl_langinfo(CODESET);
    if (LocaleIsUtf8(codeset))
        return CheckedUtf8(text);
    // Checked first so that the outcome for malformed text rests on IsValidUtf8 and not on how
    // strict iconv is.
    if (!IsValidUtf8(text))
        return std::nullopt;
    return Convert(codeset, kUtf8, text);
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text)
{
    if (!IsValidUtf8(text))
        return std::nullopt;
    std::optional<std::string> bytes = Convert(kUtf16, kUtf8, text);
    if (!bytes || bytes->size() % sizeof(char16_t) != 0)
        return std::nullopt;
    std::u16string result(bytes->size() / sizeof(char16_t), u'\0');
    std::memcpy(result.data(), bytes->data(), bytes->size());
    return result;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view text)
{
    // iconv counts bytes, not units: 3 UTF-16 units are passed as 6 bytes.
    return Convert(kUtf8, kUtf16, reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

std::optional<std::string> Cp949ToUtf8(std::string_view text)
{
    return Convert(kUtf8, "CP949", text);
}

bool IsValidUtf8(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t size = text.size();
    for (size_t i = 0; i < size;) {
        unsigned char lead = bytes[i];
        int length = SequenceLength(lead);
        // The length check must precede the reads below, which go up to length - 1 bytes past i.
        if (length == 0 || size - i < static_cast<size_t>(length))
            return false;
        if (length == 1) {
            ++i;
            continue;
        }
        // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
        unsigned char second = bytes[i + 1];
        // Examples: E0 80 80 is overlong and fails since 80 < A0; ED A0 80 would be surrogate
        // U+D800 and fails since A0 > 9F; F4 90 80 80 would be U+110000. The default range is that
        // of any continuation byte, so the loop below can start at the third.
        unsigned char low = 0x80, high = 0xBF;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
        else if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
        if (second < low || second > high)
            return false;
        for (int k = 2; k < length; ++k) {
            if (!IsContinuation(bytes[i + static_cast<size_t>(k)]))
                return false;
        }
        i += static_cast<size_t>(length);
    }
    return true;
}

std::string_view CutAtUtf8Boundary(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // The cut falls inside a character when the byte after it continues one: move back to that
    // character's lead byte, at most three steps.
    size_t cut = maxBytes;
    // bytes[cut] is readable because maxBytes is less than the size here. For 61 C3 A9 with
    // maxBytes 2, A9 continues a character, back becomes 1 and the cut moves to 1, dropping the
    // whole character.
    size_t back = 0;
    while (back < 3 && cut - back > 0 && IsContinuation(bytes[cut - back]))
        ++back;
    if (back > 0 && IsContinuation(bytes[cut - back]) == false) {
        size_t lead = cut - back;
        int length = SequenceLength(bytes[lead]);
        // The lead must reach past the limit. In C3 A9 A9 cut at 2, C3 covers only two bytes and
        // back is 2, so the cut stays.
        if (length > 1 && static_cast<size_t>(length) > back)
            cut = lead;
    }
    return text.substr(0, cut);
}

} // namespace qm::platform
