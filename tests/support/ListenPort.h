#pragma once
// A loopback port for a server a test starts (and may start again on the same port): free now, and
// below the kernel's range of ephemeral ports, so no outgoing connection of a parallel test can take it
// as its source port in the meantime.

#include <arpa/inet.h>
#include <cstdint>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::test {

inline uint16_t FreeListenPort()
{
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(10000, low > 10001 ? low - 1 : 10001);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(pick(random)));
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free)
            return ntohs(address.sin_port);
    }
    return 0;
}

} // namespace qm::test
