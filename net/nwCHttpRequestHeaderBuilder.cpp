/*
 * Holds a request's headers and query parameters and turns them into text for the GET and POST
 * builders. SetHeader checks and stores entries, and moves a query string found in the
 * request-line entry into the parameter list. While building, BuildRequestTarget and WriteHeader
 * mark each entry they use, and WriteRemainingHeaders then emits the unmarked ones. The marks are
 * never reset, which is why a builder gives its full text only once.
 */
#include "net/nwCHttpRequestHeaderBuilder.h"

#include "net/utCUriCodec.h"
#include "net/utText.h"

#include <cstring>
#include <string>

namespace {

char FoldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        if (FoldCase(*a) != FoldCase(*b))
            return false;
    }
    // True only if both strings ended together, so "Host" does not equal "Hosts".
    return *a == *b;
}

bool IsRequestLineName(const char* name)
{
    // A case-sensitive prefix test, unlike the entry lookups, which ignore case and compare the
    // whole name.
    return std::strncmp(name, "GET", 3) == 0 || std::strncmp(name, "POST", 4) == 0;
}

// A header name must stay one token on its line.
bool IsAcceptableName(const char* name)
{
    size_t length = std::strlen(name);
    // A space or colon inside the name would end it early for whoever reads the line.
    return length > 0 && !HasControlCharacter(name, length) && !std::strpbrk(name, " :");
}

// Values written as they stand where a space would change their meaning: an authority and a URL.
bool ValueMustNotHaveSpaces(const char* name)
{
    return EqualsIgnoringCase(name, "Host") || EqualsIgnoringCase(name, "Referer");
}

void AppendLine(kmCString& out, const char* name, const kmCString& value)
{
    std::string line;
    // The 4 covers the ": " and the CRLF.
    line.reserve(std::strlen(name) + value.Length() + 4);
    line.append(name).append(": ").append(value.c_str(), value.Length()).append("\r\n");
    out.Append(line.data(), static_cast<uint32_t>(line.size()));
}

void AppendEncoded(std::string& out, const kmCString& text)
{
    kmCString encoded(text);
    UriEncodeString(encoded); // an empty name or value stays empty
    out.append(encoded.c_str(), encoded.Length());
}

} // namespace

nwCHttpRequestHeaderBuilder::~nwCHttpRequestHeaderBuilder() = default;

bool nwCHttpRequestHeaderBuilder::SetHeader(const char* name, const char* value)
{
    // The checks all run before anything is stored, so a refused call leaves headers and
    // parameters as they were.
    if (!name || !value || !IsAcceptableName(name) || HasControlCharacter(value, std::strlen(value)))
        return false;
    if (ValueMustNotHaveSpaces(name) && std::strchr(value, ' '))
        return false;

    // For "GET" with "/a?x=1&y=2" the entry stores "/a" and the parameters become x=1 and y=2. In
    // other headers a "?" is plain text. Setting the request line again adds or replaces
    // parameters but does not remove earlier ones.
    const char* query = IsRequestLineName(name) ? std::strchr(value, '?') : nullptr;
    kmCString stored;
    if (query) {
        stored.Assign(value, static_cast<uint32_t>(query - value));
        ParseQuery(query + 1);
    } else {
        stored.Assign(value);
    }

    if (HeaderEntry* entry = FindHeaderEntry(name)) {
        entry->value = stored;
        return true;
    }
    HeaderEntry entry;
    entry.name.Assign(name);
    entry.value = stored;
    m_headers.push_back(entry);
    return true;
}

void nwCHttpRequestHeaderBuilder::ParseQuery(const char* query)
{
    // Pieces between "&"; a piece without "=" (or an empty one) is dropped. Nothing is decoded.
    std::string piece;
    for (const char* p = query;;) {
        const char* end = std::strchr(p, '&');
        if (!end)
            end = p + std::strlen(p);
        piece.assign(p, end);
        // Only the first "=" separates: "a=1&&b&c=2=3" sets a to "1" and c to "2=3", while the
        // empty piece and "b" are dropped.
        size_t equals = piece.find('=');
        if (equals != std::string::npos) {
            std::string paramName = piece.substr(0, equals);
            SetParam(paramName.c_str(), piece.c_str() + equals + 1);
        }
        if (!*end)
            break;
        p = end + 1;
    }
}

bool nwCHttpRequestHeaderBuilder::SetParam(const char* name, const char* value)
{
    if (!name || !value)
        return false;
    for (ParamEntry& entry : m_params) {
        // Setting "ID" after "id" changes the value but keeps the first spelling and position, so
        // a parameter appears once in the target.
        if (EqualsIgnoringCase(entry.name.c_str(), name)) {
            entry.value.Assign(value);
            return true;
        }
    }
    ParamEntry entry;
    entry.name.Assign(name);
    entry.value.Assign(value);
    m_params.push_back(entry);
    return true;
}

const nwCHttpRequestHeaderBuilder::HeaderEntry* nwCHttpRequestHeaderBuilder::FindHeader(const char* name) const
{
    if (!name)
        return nullptr;
    for (const HeaderEntry& entry : m_headers) {
        if (EqualsIgnoringCase(entry.name.c_str(), name))
            return &entry;
    }
    return nullptr;
}

nwCHttpRequestHeaderBuilder::HeaderEntry* nwCHttpRequestHeaderBuilder::FindHeaderEntry(const char* name)
{
    // Casting const away is valid because this method is itself non-const, so the entry belongs to
    // a modifiable object.
    return const_cast<HeaderEntry*>(static_cast<const nwCHttpRequestHeaderBuilder*>(this)->FindHeader(name));
}

const nwCHttpRequestHeaderBuilder::ParamEntry* nwCHttpRequestHeaderBuilder::FindParam(const char* name) const
{
    if (!name)
        return nullptr;
    for (const ParamEntry& entry : m_params) {
        if (EqualsIgnoringCase(entry.name.c_str(), name))
            return &entry;
    }
    return nullptr;
}

void nwCHttpRequestHeaderBuilder::BuildRequestTarget(kmCString& out)
{
    // Used when neither a GET nor a POST entry was set.
    kmCString path("/");
    HeaderEntry* line = FindHeaderEntry("GET");
    if (!line)
        line = FindHeaderEntry("POST");
    if (line) {
        // Without the mark WriteRemainingHeaders would send the request line again as a header,
        // such as "GET: /a".
        line->written = 1;
        path = line->value;
    }

    // Bytes that are not valid in the locale's set are sent as they are: they are escaped all the same.
    kmCString utf8;
    // Conversion comes before percent-encoding so that the escapes stand for UTF-8 bytes, not
    // bytes of the local character set.
    AnsiToUtf8(path, utf8);
    kmCString target;
    EncodeUrlPath(utf8, target);

    std::string text(target.c_str(), target.Length());
    for (size_t i = 0; i < m_params.size(); ++i) {
        text += i == 0 ? '?' : '&';
        // Name and value are encoded separately, which leaves the "?", "=" and "&" added by this
        // loop as separators.
        AppendEncoded(text, m_params[i].name);
        text += '=';
        AppendEncoded(text, m_params[i].value);
    }
    out.Append(text.data(), static_cast<uint32_t>(text.size()));
}

void nwCHttpRequestHeaderBuilder::WriteHeader(kmCString& out, const char* name, const char* defaultValue)
{
    // The caller's entry wins over the default even when its value is empty. Its value goes out as
    // stored, without the percent-encoding WriteRemainingHeaders applies. The mark is set but not
    // tested, so a second call with the same name would write a second line.
    if (HeaderEntry* entry = FindHeaderEntry(name)) {
        entry->written = 1;
        AppendLine(out, name, entry->value);
    } else if (defaultValue && *defaultValue) {
        AppendLine(out, name, kmCString(defaultValue));
    }
}

void nwCHttpRequestHeaderBuilder::WriteRemainingHeaders(kmCString& out)
{
    for (HeaderEntry& entry : m_headers) {
        // Skips the request-line entry and the fixed headers already placed by the builder.
        if (entry.written)
            continue;
        entry.written = 1;
        // Encoding works on a copy, so Headers() still shows the value as it was set.
        kmCString value(entry.value);
        // Cookie values carry their own syntax ("a=b; c=d") that the server reads as it stands.
        if (!(entry.name == "Cookie"))
            UriEncodeString(value);
        AppendLine(out, entry.name.c_str(), value);
    }
}
