/*
 * Finds the user owning a listening IPv4 TCP port by scanning the kernel's socket table up to the
 * first matching row, then compares that user with the process's real user id.
 */
#include "platform/LoopbackListener.h"

#include <cstdio>
#include <unistd.h>

namespace qm::platform {
namespace {

constexpr unsigned kLoopback = 0x0100007F; // 127.0.0.1 as the table prints it
constexpr unsigned kListen = 0x0A;

} // namespace

std::optional<uint32_t> LoopbackListenerOwner(uint16_t port)
{
    FILE* file = std::fopen("/proc/net/tcp", "re");
    if (!file)
        return std::nullopt;
    char line[512];
    std::optional<uint32_t> owner;
    if (std::fgets(line, sizeof line, file)) { // the column names
        while (!owner && std::fgets(line, sizeof line, file)) {
            unsigned address = 0, localPort = 0, state = 0, uid = 0;
            if (std::sscanf(line, " %*d: %8X:%4X %*8X:%*4X %2X %*s %*s %*s %u", &address, &localPort, &state, &uid) != 4)
                continue;
            if ((address == kLoopback || address == 0) && localPort == port && state == kListen)
                owner = uid;
        }
    }
    std::fclose(file);
    return owner;
}

bool IsLoopbackListenerOurs(uint16_t port)
{
    std::optional<uint32_t> owner = LoopbackListenerOwner(port);
    return owner && *owner == uint32_t(::getuid());
}

} // namespace qm::platform
