/*
 * Lays out the text of a GET request from the entries held by the base class.
 */
#include "net/nwCHttpGETHeaderBuilder.h"

void nwCHttpGETHeaderBuilder::BuildHeader(kmCString& out)
{
    out.Append("GET ");
    BuildRequestTarget(out);
    out.Append(" HTTP/1.1\r\n");
    WriteHeader(out, "Accept", "*/*");
    WriteHeader(out, "Referer", kDefaultReferer);
    WriteHeader(out, "Accept-Language", "ko");
    WriteHeader(out, "User-Agent", "OrrinClient");
    WriteHeader(out, "Range", nullptr);
    WriteHeader(out, "Host", nullptr);
    WriteHeader(out, "Connection", "Keep-Alive");
    // Has to follow the WriteHeader calls: they ignore the written mark, so an entry emitted here
    // first would go out twice.
    WriteRemainingHeaders(out);
    out.Append("\r\n");
}

void nwCHttpGETHeaderBuilder::BuildTrailer(kmCString&) {}
