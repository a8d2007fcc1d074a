#pragma once
// Conversions between the character sets the library meets: the locale's set (what narrow library
// strings are in; normally UTF-8 once the host has called setlocale), UTF-8, UTF-16 and CP949 (file
// lists made on Korean Windows). A conversion either converts all of its input or fails with nullopt:
// invalid or cut-off input is never half converted. Converting UTF-8 to UTF-8 only checks it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

std::optional<std::string> LocaleToUtf8(std::string_view text);
std::optional<std::string> Utf8ToLocale(std::string_view text);

std::optional<std::u16string> Utf8ToUtf16(std::string_view text);
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

std::optional<std::string> Cp949ToUtf8(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut off.
bool IsValidUtf8(std::string_view text);

// The longest start of text that fits in maxBytes without splitting a UTF-8 character (for fixed-size
// fields). Bytes that are not UTF-8 are cut where the limit falls.
std::string_view CutAtUtf8Boundary(std::string_view text, size_t maxBytes);

} // namespace qm::platform
