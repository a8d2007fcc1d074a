// Feeds arbitrary bytes to the response header parser: first the end-of-block search the HTTP client
// layer runs on what it has received, then the whole input and the block found as header blocks, on
// one parser as the layer reuses it. Checks that nothing with a control character or a broken name
// becomes an entry, that refusal happens exactly past the size limit, and that the numbers read stay
// in range.

#include "net/nwCHttpHeaderParser.h"
#include "net/utText.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckParsed(const nwCHttpHeaderParser& parser, const char* text, uint32_t length, bool accepted)
{
    Check(accepted == (length <= nwCHttpHeaderParser::kMaxHeaderBlock));
    if (!accepted) {
        Check(parser.Entries().empty() && parser.GetRawText().IsEmpty());
        return;
    }
    const kmCString& raw = parser.GetRawText();
    if (length > 0 && text[0] != 0)
        Check(raw.Length() == length && std::memcmp(raw.c_str(), text, length) == 0);

    size_t lines = 0;
    for (uint32_t i = 0; i < length; ++i)
        lines += text[i] == '\n';
    Check(parser.Entries().size() <= lines);
    for (const auto& entry : parser.Entries()) {
        Check(!HasControlCharacter(entry.name) && !HasControlCharacter(entry.value));
        Check(!std::strchr(entry.name.c_str(), ' '));
        Check(entry.name.Length() + 1 + entry.value.Length() <= length);
        // Every entry is found by its own name (a prefix match may find an earlier one first).
        if (!entry.name.IsEmpty())
            Check(parser.FindHeader(entry.name.c_str()) != nullptr);
    }
    Check(parser.GetStatusCode() >= 0);
    Check(parser.GetContentLength() >= 0);
    if (const kmCString* location = parser.FindHeader("Location:"))
        Check(!HasControlCharacter(*location));
    Check(parser.FindHeader("") == nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A little past the limit is enough to exercise the refusal.
    if (size > nwCHttpHeaderParser::kMaxHeaderBlock + 64)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const auto length = static_cast<uint32_t>(size);

    uint32_t end = nwCHttpHeaderParser::FindHeaderBlockEnd(text, length);
    if (end != 0) {
        Check(end >= 4 && end <= length && std::memcmp(text + end - 4, "\r\n\r\n", 4) == 0);
        for (uint32_t i = 0; i + 4 < end; ++i)
            Check(std::memcmp(text + i, "\r\n\r\n", 4) != 0); // it is the first one
    }

    nwCHttpHeaderParser parser;
    CheckParsed(parser, text, length, parser.Parse(text, length));
    if (end != 0)
        CheckParsed(parser, text, end, parser.Parse(text, end));
    return 0;
}
