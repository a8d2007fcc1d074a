#pragma once
// The value of one hex digit, for every reader of hex text (URI escapes, manifests, keys). Header-only
// and free of the runtime, so standalone parsers and fuzz targets use it as they are.

constexpr int utHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
