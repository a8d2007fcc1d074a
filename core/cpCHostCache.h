#pragma once
// Resolved IPv4 addresses per host and port. A name is resolved at most once per 5 s; an address that
// failed moves to the end of its list and stays there, marked, for 30 s, so the next lookup returns
// another address of the same host. Used on the worker thread under the shared lock; resolution blocks.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class cpCHostCache {
public:
    static constexpr int64_t kRefreshSeconds = 5;
    static constexpr int64_t kKeepFailedSeconds = 30;
    static constexpr size_t kMaxHostLength = 255;

    using Resolver = std::vector<uint32_t> (*)(const char* host);

    static cpCHostCache& Instance();

    // The first address for host:port (network order), resolving when the entry is new or stale.
    bool Lookup(const char* host, uint16_t port, uint32_t& address);
    void MarkFailed(const char* host, uint16_t port, uint32_t address);

    // Tests replace the resolver; nullptr restores the system one. Also empties the cache.
    void SetResolverForTesting(Resolver resolver);

private:
    struct Address {
        uint32_t address;
        int64_t failedAt; // seconds; 0 = not failed
    };
    struct Entry {
        std::string host;
        uint16_t port = 0;
        int64_t resolvedAt = 0;
        std::vector<Address> addresses;
    };

    static std::string Key(const char* host, uint16_t port);
    void Refresh(Entry& entry);

    std::map<std::string, Entry> m_entries;
    Resolver m_resolver = nullptr;
};
