#pragma once
// Who listens on a loopback TCP port: the library talks to a local engine only when its listener
// belongs to the same user (from /proc/net/tcp).

#include <cstdint>
#include <optional>

namespace qm::platform {

// The user id owning the socket that listens on 127.0.0.1 (or every address) at port; nullopt when none
// listens there or the table cannot be read.
std::optional<uint32_t> LoopbackListenerOwner(uint16_t port);

// True when a listener on the port belongs to this process's user.
bool IsLoopbackListenerOurs(uint16_t port);

} // namespace qm::platform
