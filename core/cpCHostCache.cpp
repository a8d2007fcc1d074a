/*
 * Keeps a list of addresses per host and port and answers from its front. Lookup creates or renews
 * an entry as its age demands, Refresh puts new answers ahead of remembered failures, and
 * MarkFailed moves an address to the back.
 */
#include "core/cpCHostCache.h"

#include "platform/Clock.h"
#include "platform/Resolver.h"

#include <cstring>

cpCHostCache& cpCHostCache::Instance()
{
    static cpCHostCache cache;
    return cache;
}

std::string cpCHostCache::Key(const char* host, uint16_t port)
{
    return std::string(host) + ":" + std::to_string(port);
}

bool cpCHostCache::Lookup(const char* host, uint16_t port, uint32_t& address)
{
    if (!host || !*host || std::strlen(host) > kMaxHostLength)
        return false;
    int64_t now = qm::platform::WallClockNow().seconds;
    auto [it, inserted] = m_entries.try_emplace(Key(host, port));
    Entry& entry = it->second;
    if (inserted) {
        entry.host = host;
        entry.port = port;
        Refresh(entry);
    } else if (now - entry.resolvedAt >= kRefreshSeconds) {
        // Resolved at second 100, an entry is used as it is at 104 and resolved again at 105.
        Refresh(entry);
    }
    if (entry.addresses.empty())
        return false;
    address = entry.addresses.front().address;
    return true;
}

void cpCHostCache::Refresh(Entry& entry)
{
    int64_t now = qm::platform::WallClockNow().seconds;
    std::vector<Address> kept;
    for (const Address& a : entry.addresses) {
        if (a.failedAt != 0 && now - a.failedAt <= kKeepFailedSeconds)
            kept.push_back(a);
    }
    std::vector<uint32_t> resolved =
        m_resolver ? m_resolver(entry.host.c_str()) : qm::platform::ResolveIPv4(entry.host.c_str());
    entry.addresses.clear();
    for (uint32_t a : resolved)
        entry.addresses.push_back(Address{a, 0});
    // When the resolver returns nothing, these are all that is left, so Lookup can still return a
    // recently failed address.
    entry.addresses.insert(entry.addresses.end(), kept.begin(), kept.end());
    // Set even when nothing was resolved, so an unknown name is not asked for again at each
    // Lookup.
    entry.resolvedAt = now;
}

void cpCHostCache::MarkFailed(const char* host, uint16_t port, uint32_t address)
{
    if (!host)
        return;
    auto it = m_entries.find(Key(host, port));
    if (it == m_entries.end())
        return;
    std::vector<Address>& list = it->second.addresses;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].address == address) {
            // Copied first, because erase invalidates the element.
            Address moved = list[i];
            list.erase(list.begin() + static_cast<long>(i));
            moved.failedAt = qm::platform::WallClockNow().seconds;
            list.push_back(moved);
            return;
        }
    }
}

void cpCHostCache::SetResolverForTesting(Resolver resolver)
{
    m_resolver = resolver;
    m_entries.clear();
}
