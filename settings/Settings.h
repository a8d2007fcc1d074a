#pragma once
// The built-in settings, in one place. Each can be overridden by an environment variable (tests, demos,
// mirrors). Header-only so that the hosts, which link only the library's entries, and the engine program,
// which links none of the library, read the same values. Host names are under .example and resolve nowhere.

#include <climits>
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

inline constexpr const char* kHttpHeaderDeadlineVariable = "QUILLMARK_HTTP_HEADER_DEADLINE_MS";

// How long an HTTP answer's header block may take after the request, in milliseconds: 30 s.
inline uint32_t HttpHeaderDeadlineMs()
{
    constexpr uint32_t builtIn = 30000;
    const char* value = std::getenv(kHttpHeaderDeadlineVariable);
    if (!value || !*value)
        return builtIn;
    char* end = nullptr;
    unsigned long ms = std::strtoul(value, &end, 10);
    return end && *end == 0 && ms > 0 && ms <= 3600000 ? uint32_t(ms) : builtIn;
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

// The local download engine. QUILLMARK_ENGINE=off leaves every job to the direct downloader.
inline constexpr const char* kEngineSwitchVariable = "QUILLMARK_ENGINE";
inline constexpr const char* kEngineManifestUrlVariable = "QUILLMARK_ENGINE_MANIFEST_URL";
inline constexpr const char* kEnginePortVariable = "QUILLMARK_ENGINE_PORT";
inline constexpr const char* kEnginePublicKeyVariable = "QUILLMARK_ENGINE_PUBKEY";
inline constexpr uint16_t kBuiltInEnginePort = 57006;
// Read by the engine program: how long it stays without a client and a job.
inline constexpr const char* kEngineIdleSecondsVariable = "QUILLMARK_ENGINE_IDLE_SECONDS";
inline constexpr int64_t kBuiltInEngineIdleSeconds = 60;
// Set by the engine's starter: the descriptor the engine writes its one readiness byte to.
inline constexpr const char* kEngineReadyVariable = "TVDOWNLOAD_READY_FD";
// A PEM file whose certificates are trusted in addition to the build's bundle (library and engine alike).
inline constexpr const char* kExtraCaFileVariable = "QUILLMARK_CA_FILE";

inline bool EngineEnabled()
{
    return FromEnvironment(kEngineSwitchVariable, "on") != "off";
}

inline std::string EngineManifestUrl()
{
    return FromEnvironment(kEngineManifestUrlVariable, "http://cdn.quillmark.example/ActiveX/update/VKR_updater.xml");
}

// The engine's loopback port; a value that is not a port number keeps the built-in one.
inline uint16_t EnginePort()
{
    const char* value = std::getenv(kEnginePortVariable);
    if (!value || !*value)
        return kBuiltInEnginePort;
    char* end = nullptr;
    unsigned long port = std::strtoul(value, &end, 10);
    return end && *end == 0 && port > 0 && port <= 65535 ? uint16_t(port) : kBuiltInEnginePort;
}

// The engine's idle time in seconds; anything but a positive number keeps the built-in one, and a longer
// time than an int's worth of seconds is held to that (the engine counts it in milliseconds).
inline int64_t EngineIdleSeconds()
{
    const char* value = std::getenv(kEngineIdleSecondsVariable);
    if (!value || !*value)
        return kBuiltInEngineIdleSeconds;
    char* end = nullptr;
    long long seconds = std::strtoll(value, &end, 10);
    if (!end || *end != 0 || seconds <= 0)
        return kBuiltInEngineIdleSeconds;
    return seconds < INT32_MAX ? seconds : INT32_MAX;
}

inline constexpr const char* kEngineUpdateLimitVariable = "QUILLMARK_ENGINE_UPDATE_LIMIT_MS";

// How long the engine's update may take in all, every start, try and readiness wait of one run of
// starts included, before the engine is given up and the jobs go the direct way, in milliseconds: 5 min.
inline uint32_t EngineUpdateLimitMs()
{
    constexpr uint32_t builtIn = 5 * 60 * 1000;
    const char* value = std::getenv(kEngineUpdateLimitVariable);
    if (!value || !*value)
        return builtIn;
    char* end = nullptr;
    unsigned long ms = std::strtoul(value, &end, 10);
    return end && *end == 0 && ms > 0 && ms <= builtIn ? uint32_t(ms) : builtIn;
}

inline constexpr const char* kEngineSilenceVariable = "QUILLMARK_ENGINE_SILENCE_MS";

// How long an engine may stay silent during a job (no message, no progress, no file growing) before it
// is ended and the job goes the direct way, in milliseconds: 30 s.
inline uint32_t EngineSilenceMs()
{
    constexpr uint32_t builtIn = 30000;
    const char* value = std::getenv(kEngineSilenceVariable);
    if (!value || !*value)
        return builtIn;
    char* end = nullptr;
    unsigned long ms = std::strtoul(value, &end, 10);
    return end && *end == 0 && ms > 0 && ms <= 3600000 ? uint32_t(ms) : builtIn;
}

// The publisher's Ed25519 public key that engine packages must be signed with: 64 hex digits (the raw
// 32-byte key). The built-in one is a build setting; a build without one accepts no engine package.
#ifndef QM_ENGINE_PUBKEY
#define QM_ENGINE_PUBKEY ""
#endif
inline std::string EnginePublicKey()
{
    return FromEnvironment(kEnginePublicKeyVariable, QM_ENGINE_PUBKEY);
}

// The publisher's Ed25519 public key (64 hex digits) the product's signed list must be signed with. Set,
// it turns verification on: the list is refused without a good signed list, and every file is checked
// against its signed size and SHA-256. The built-in one is a build setting, empty by default (no
// verification).
inline constexpr const char* kProductPublicKeyVariable = "QUILLMARK_PRODUCT_PUBKEY";
#ifndef QM_PRODUCT_PUBKEY
#define QM_PRODUCT_PUBKEY ""
#endif
inline std::string ProductPublicKey()
{
    return FromEnvironment(kProductPublicKeyVariable, QM_PRODUCT_PUBKEY);
}

inline bool ProductVerificationOn()
{
    return !ProductPublicKey().empty();
}

} // namespace qm::settings
