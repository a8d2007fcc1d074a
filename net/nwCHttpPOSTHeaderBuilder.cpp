/*
 * Produces the text around an upload body: the request headers and part head before it, the
 * closing boundary after it. The constructor fixes one boundary that the Content-Type value, the
 * part head and the trailer share. SetBodySize has to come before BuildHeader, because the size
 * decides both the part's own headers and the declared length.
 */
#include "net/nwCHttpPOSTHeaderBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <string>

nwCHttpPOSTHeaderBuilder::nwCHttpPOSTHeaderBuilder()
{
    unsigned first = static_cast<unsigned>(std::rand());
    unsigned second = static_cast<unsigned>(std::rand());
    // Room for the dashes, two zero-padded groups of eight hex digits and the terminator.
    char boundary[27 + 16 + 1];
    std::snprintf(boundary, sizeof boundary, "---------------------------%08X%08X", second, first);
    m_boundary.Assign(boundary);
}

bool nwCHttpPOSTHeaderBuilder::SetBodySize(int64_t size)
{
    if (size < 0 || size > kMaxBodySize)
        return false;
    m_bodySize = size;
    return true;
}

void nwCHttpPOSTHeaderBuilder::BuildHeader(kmCString& out)
{
    const std::string boundary(m_boundary.c_str(), m_boundary.Length());
    const std::string contentType = "multipart/form-data; boundary=" + boundary;
    std::string partHead = "--" + boundary + "\r\n";
    if (m_bodySize > 0) {
        partHead += "Content-Disposition: form-data; name=attach_file; filename=unknown\r\n"
                    "Content-Type: application/octet-stream\r\n";
    }
    // Counts the part head, its CRLF, the body and the trailer up to the closing "--".
    const int64_t contentLength =
        static_cast<int64_t>(boundary.size()) + m_bodySize + static_cast<int64_t>(partHead.size()) + 8;
    // With a 100-byte body the boundary is 43 bytes and the part head 155, so the length is 43 +
    // 100 + 155 + 8 = 306. The 8 is the CRLF after the part head, the trailer's leading CRLF and
    // its two "--" pairs.
    char lengthText[24];
    std::snprintf(lengthText, sizeof lengthText, "%lld", static_cast<long long>(contentLength));

    out.Append("POST ");
    BuildRequestTarget(out);
    out.Append(" HTTP/1.1\r\n");
    WriteHeader(out, "Accept", "*/*");
    WriteHeader(out, "Referer", kDefaultReferer);
    WriteHeader(out, "Accept-Language", "ko");
    WriteHeader(out, "Content-Type", contentType.c_str());
    WriteHeader(out, "User-Agent", "OrrinClient");
    WriteHeader(out, "Host", nullptr);
    if (m_bodySize > 0)
        WriteHeader(out, "Content-Length", lengthText);
    WriteHeader(out, "Connection", "Keep-Alive");
    WriteRemainingHeaders(out);
    out.Append("\r\n");
    // The blank line just written ended the request headers, so the part head already belongs to
    // the counted content.
    out.Append(partHead.data(), static_cast<uint32_t>(partHead.size()));
    out.Append("\r\n");
}

void nwCHttpPOSTHeaderBuilder::BuildTrailer(kmCString& out)
{
    std::string trailer = "\r\n--" + std::string(m_boundary.c_str(), m_boundary.Length()) + "--\r\n";
    out.Append(trailer.data(), static_cast<uint32_t>(trailer.size()));
}
