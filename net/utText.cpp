/*
 * Converts kmCString text between the locale's character set and UTF-8, reads leading decimal
 * digits and looks for control bytes. Both conversions run through one helper that is handed the
 * platform function to call, and both number parsers share one saturating template. No state is
 * kept between calls.
 */
#include "net/utText.h"

#include "platform/TextConversion.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Converter = std::optional<std::string> (*)(std::string_view);

bool ConvertString(Converter convert, const kmCString& input, kmCString& output)
{
    std::optional<std::string> converted = convert(std::string_view(input.c_str(), input.Length()));
    // Assign takes a uint32_t length, so a result of 4294967295 bytes or more counts as a failure
    // instead of being cut by the cast below.
    if (!converted || converted->size() >= std::numeric_limits<uint32_t>::max()) {
        output = input;
        return false;
    }
    output.Assign(converted->data(), static_cast<uint32_t>(converted->size()));
    return true;
}

template <typename T>
T ParseLeadingDigits(const char* text)
{
    if (!text)
        return 0;
    T value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        T digit = *text - '0';
        // Tested before multiplying, because signed overflow is undefined. For int32_t with value
        // 214748364, digit 7 gives a limit of 214748364 and passes; digit 8 gives 214748363 and
        // returns the maximum.
        if (value > (std::numeric_limits<T>::max() - digit) / 10)
            return std::numeric_limits<T>::max();
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

bool AnsiToUtf8(const kmCString& input, kmCString& output)
{
    return ConvertString(&qm::platform::LocaleToUtf8, input, output);
}

bool Utf8ToAnsi(const kmCString& input, kmCString& output)
{
    return ConvertString(&qm::platform::Utf8ToLocale, input, output);
}

int32_t ParseDecimal(const char* text)
{
    return ParseLeadingDigits<int32_t>(text);
}

int64_t ParseDecimal64(const char* text)
{
    return ParseLeadingDigits<int64_t>(text);
}

bool HasControlCharacter(const char* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // As a signed char, bytes from 0x80 up would be negative and count as control characters.
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

bool HasControlCharacter(const kmCString& text)
{
    return HasControlCharacter(text.c_str(), text.Length());
}
