#pragma once
// The GET request. Its header lines, in this order: Accept, Referer, Accept-Language, User-Agent (each
// with a default), Range and Host (only when set), Connection (with a default), then the caller's other
// headers in the order they were set. A caller's entry for one of the fixed names takes that fixed
// position and is written with the name spelled as in the fixed list.

#include "net/nwCHttpRequestHeaderBuilder.h"

class nwCHttpGETHeaderBuilder : public nwCHttpRequestHeaderBuilder {
public:
    void BuildHeader(kmCString& out) override;
    // A GET has no body and nothing after it.
    void BuildTrailer(kmCString& out) override;
};
