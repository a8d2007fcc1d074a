#pragma once
// Builds the text of one HTTP request: the request line, a fixed set of headers in a fixed order, the
// caller's other headers, the blank line. The request line is itself a header entry named "GET" (or
// "POST") whose value is the request target; a query string in that value becomes parameters.
//
// One builder serves one request: the HTTP client layer creates it, copies its user's headers and
// parameters in with SetHeader and SetParam in the order they were set, calls BuildHeader once and sends
// the text. Worker thread only; no locks.
//
// Nothing a caller sets can split the request: names and values with control characters, header names
// that are not one token, and Host or Referer values with spaces are refused and not stored.

#include "core/kmCString.h"

#include <cstdint>
#include <vector>

class nwCHttpRequestHeaderBuilder {
public:
    struct HeaderEntry {
        kmCString name; // as the caller spelled it
        kmCString value;
        uint8_t written = 0; // set once the entry went into a request text; never reset
    };
    struct ParamEntry {
        kmCString name;
        kmCString value;
    };

    // The Referer written when the caller sets none.
    static constexpr const char* kDefaultReferer = "http://peer.quillmark.example";

    nwCHttpRequestHeaderBuilder() = default;
    nwCHttpRequestHeaderBuilder(const nwCHttpRequestHeaderBuilder&) = delete;
    nwCHttpRequestHeaderBuilder& operator=(const nwCHttpRequestHeaderBuilder&) = delete;
    virtual ~nwCHttpRequestHeaderBuilder();

    // Append the complete request text (request line, header lines, blank line) to `out`.
    virtual void BuildHeader(kmCString& out) = 0;
    // Append what follows the request body.
    virtual void BuildTrailer(kmCString& out) = 0;

    // Sets or replaces a header; a replaced value keeps the entry's position. False when refused.
    bool SetHeader(const char* name, const char* value);
    // Sets or replaces a query parameter. Names and values are stored as given (encoded when built).
    bool SetParam(const char* name, const char* value);

    // The first entry whose whole name equals `name` ignoring ASCII case; null when there is none.
    const HeaderEntry* FindHeader(const char* name) const;
    const ParamEntry* FindParam(const char* name) const;

    const std::vector<HeaderEntry>& Headers() const { return m_headers; }
    const std::vector<ParamEntry>& Params() const { return m_params; }

protected:
    HeaderEntry* FindHeaderEntry(const char* name);

    // The encoded request target: the GET (else POST) entry's path, as UTF-8 and percent-encoded, then
    // "?" and the encoded parameters. Marks that entry written.
    void BuildRequestTarget(kmCString& out);
    // `name` ": " value CRLF from the caller's entry of that name (marked written), else from
    // `defaultValue`; nothing when neither exists. The line carries `name` as spelled here.
    void WriteHeader(kmCString& out, const char* name, const char* defaultValue);
    // Every entry not yet written, in order; values percent-encoded except a "Cookie" value.
    void WriteRemainingHeaders(kmCString& out);

private:
    void ParseQuery(const char* query);

    std::vector<HeaderEntry> m_headers;
    std::vector<ParamEntry> m_params;
};
