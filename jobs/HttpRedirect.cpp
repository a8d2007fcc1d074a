#include "jobs/HttpRedirect.h"

#include "net/nwCHttpClientExLayer.h"
#include "net/utText.h"

#include <cstring>
#include <string>

namespace {

bool HasScheme(const std::string& text)
{
    size_t colon = text.find(':');
    return colon != std::string::npos && colon > 0 && text.find_first_of("/?#") > colon;
}

} // namespace

bool ResolveRedirectLocation(const char* currentUrl, const char* location, kmCString& target)
{
    if (!currentUrl || !location || !*location)
        return false;
    size_t length = std::strlen(location);
    // Spaces may stand in the path (the request builder encodes it); SplitUrl refuses them elsewhere.
    if (HasControlCharacter(location, length))
        return false;
    nwCHttpClientExLayer::Url current;
    if (!nwCHttpClientExLayer::SplitUrl(currentUrl, current))
        return false;

    std::string value(location, length);
    std::string resolved;
    if (HasScheme(value)) {
        resolved = value; // SplitUrl below refuses every scheme but the two
    } else {
        std::string scheme = current.kind == nwCHttpClientExLayer::kSchemeHttps ? "https:" : "http:";
        // The authority as it was written in the current URL (host and any port).
        std::string url(currentUrl);
        size_t authorityStart = url.find("//") + 2;
        size_t pathStart = url.find('/', authorityStart);
        std::string origin = url.substr(0, pathStart);
        if (value.compare(0, 2, "//") == 0) {
            resolved = scheme + value;
        } else if (value[0] == '/') {
            resolved = origin + value;
        } else {
            std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
            path = path.substr(0, path.find_first_of("?#"));
            resolved = origin + path.substr(0, path.rfind('/') + 1) + value;
        }
    }

    nwCHttpClientExLayer::Url next;
    if (!nwCHttpClientExLayer::SplitUrl(resolved.c_str(), next))
        return false;
    if (current.kind == nwCHttpClientExLayer::kSchemeHttps && next.kind != nwCHttpClientExLayer::kSchemeHttps)
        return false;
    target.Assign(resolved.c_str());
    return true;
}
