#pragma once
// Who owns a loopback TCP socket, from /proc/net/tcp: the engine and the library talk only to a peer of
// their own user, and the engine finds out which program holds its port.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qm::platform {

struct SocketOwner {
    uid_t uid = 0;
    unsigned long inode = 0;
};

// The owner of the connected socket whose local end is localPort and whose far end is remotePort, both
// on 127.0.0.1 (the peer of an accepted connection: its local port is the accepted one's remote port).
std::optional<SocketOwner> ConnectionOwner(uint16_t localPort, uint16_t remotePort);

// The owner of the socket listening on 127.0.0.1 (or any address) at port.
std::optional<SocketOwner> ListenerOwner(uint16_t port);

// The process holding the socket with that inode among the processes this user may look into, or -1.
pid_t ProcessWithSocket(unsigned long inode);

} // namespace qm::platform
