/*
 * Collects a host's IPv4 addresses through getaddrinfo; a null, empty or unresolvable name gives
 * an empty list.
 */
#include "platform/Resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace qm::platform {

std::vector<uint32_t> ResolveIPv4(const char* host)
{
    std::vector<uint32_t> addresses;
    if (!host || !*host)
        return addresses;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type only: asking for any type lists every address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0)
        return addresses;
    // Frees the list on every way out, also when push_back throws.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(found, &::freeaddrinfo);
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr || entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        // Already in network order, so it is copied without a byte swap.
        addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
    }
    return addresses;
}

} // namespace qm::platform
