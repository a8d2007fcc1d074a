#pragma once
// The POST request: a multipart/form-data upload of one part named "attach_file". The HTTP client layer
// sets the body size, sends BuildHeader's text, the body bytes, then BuildTrailer's text.
//
// The declared Content-Length is two bytes less than what follows the header block: the trailer's
// final CRLF is not counted (a server reads it as an empty line before a next request).

#include "net/nwCHttpRequestHeaderBuilder.h"

#include <cstdint>

class nwCHttpPOSTHeaderBuilder : public nwCHttpRequestHeaderBuilder {
public:
    // Largest body size accepted; keeps the declared length far from overflowing.
    static constexpr int64_t kMaxBodySize = int64_t(1) << 50;

    // The boundary is 27 dashes and 16 hex digits from two successive rand() values, the later first.
    nwCHttpPOSTHeaderBuilder();

    // False (size unchanged) for a negative size or one above kMaxBodySize.
    bool SetBodySize(int64_t size);
    int64_t GetBodySize() const { return m_bodySize; }
    const kmCString& GetBoundary() const { return m_boundary; }

    void BuildHeader(kmCString& out) override;
    // CRLF "--" boundary "--" CRLF.
    void BuildTrailer(kmCString& out) override;

private:
    kmCString m_boundary;
    int64_t m_bodySize = 0;
};
