#pragma once
// The built-in settings, in one place. Each can be overridden by an environment variable (tests, demos,
// mirrors). Header-only so that the hosts, which link only the library's entries, read the same values.
// Host names are under .example and resolve nowhere.

#include <cstdint>
#include <cstdlib>
#include <string>

namespace qm::settings {

inline std::string FromEnvironment(const char* name, const char* builtIn)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(builtIn);
}

inline constexpr const char* kFileListUrlVariable = "QUILLMARK_FILE_LIST_URL";

inline std::string FileListUrl()
{
    return FromEnvironment(kFileListUrlVariable,
                           "http://dl.quillmark.example/Quillmark/Install/LocalInstaller/pellam_list.txt");
}

struct Endpoint {
    std::string host;
    uint16_t port;
};

// "host:port"; a value without a usable port keeps the built-in port.
inline Endpoint ParseEndpoint(const std::string& text, const Endpoint& builtIn)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return text.empty() ? builtIn : Endpoint{text, builtIn.port};
    char* end = nullptr;
    unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (!end || *end != 0 || port == 0 || port > 65535)
        return Endpoint{text.substr(0, colon), builtIn.port};
    return Endpoint{text.substr(0, colon), uint16_t(port)};
}

// QUILLMARK_REPORT_AGENT=off: no report leaves this machine.
inline bool ReportsOff()
{
    const char* value = std::getenv("QUILLMARK_REPORT_AGENT");
    return value && std::string(value) == "off";
}

inline Endpoint ReportAgent()
{
    Endpoint builtIn{"agent.quillmark.example", 54547};
    const char* value = std::getenv("QUILLMARK_REPORT_AGENT");
    return value && *value ? ParseEndpoint(value, builtIn) : builtIn;
}

} // namespace qm::settings
