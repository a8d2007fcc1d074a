#pragma once
// Blocking host-name resolution to IPv4 addresses.

#include <cstdint>
#include <vector>

namespace qm::platform {

// Every IPv4 address of host, in network order, in the order the resolver gives them (literal
// addresses included). Empty when the name does not resolve. Blocks the calling thread.
std::vector<uint32_t> ResolveIPv4(const char* host);

} // namespace qm::platform
