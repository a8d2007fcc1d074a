#pragma once
// Small text helpers of the HTTP code: character-set conversion of library strings, decimal numbers
// read from header values, and the check that refuses text which must not reach a request or a URL.

#include "core/kmCString.h"

#include <cstddef>
#include <cstdint>

// Library strings are in the locale's character set; request targets are built from UTF-8. Both replace
// `output`. On failure (bytes that are not valid in the source set, or a character the target set
// lacks) `output` receives the input unchanged and false is returned.
bool AnsiToUtf8(const kmCString& input, kmCString& output);
bool Utf8ToAnsi(const kmCString& input, kmCString& output);

// The leading run of digits of `text` as a number; 0 for null, empty, or text that does not begin with
// a digit. A run too large for the type gives the type's maximum, never a wrapped value.
int32_t ParseDecimal(const char* text);
int64_t ParseDecimal64(const char* text);

// True when the bytes hold a control character (0-31 or 127, so CR, LF, TAB and NUL too).
bool HasControlCharacter(const char* bytes, size_t length);
bool HasControlCharacter(const kmCString& text);
