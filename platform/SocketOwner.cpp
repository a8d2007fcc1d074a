/*
 * Traces loopback TCP sockets to their user and process through /proc. The two lookups by port
 * scan /proc/net/tcp with different match conditions and yield a uid and an inode; that inode can
 * then go to ProcessWithSocket, which searches the open descriptors of processes for it. Nothing
 * is cached, so an answer describes the moment of the read.
 */
#include "platform/SocketOwner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <unistd.h>

namespace qm::platform {
namespace {

constexpr unsigned kLoopback = 0x0100007F; // 127.0.0.1 as /proc prints it
constexpr unsigned kListen = 0x0A;

struct Row {
    unsigned localAddress, localPort, remoteAddress, remotePort, state;
    SocketOwner owner;
};

// Returns the first row that match accepts; an unreadable table and no match both give nullopt.
std::optional<SocketOwner> FindRow(const std::function<bool(const Row&)>& match)
{
    FILE* file = std::fopen("/proc/net/tcp", "re");
    if (!file)
        return std::nullopt;
    char line[512];
    std::optional<SocketOwner> found;
    (void)!std::fgets(line, sizeof line, file); // the column names
    while (!found && std::fgets(line, sizeof line, file)) {
        Row row{};
        unsigned uid = 0;
        // Starred fields are skipped and not counted, so a full row yields 7. Ports are
        // hexadecimal in host order: 1F90 reads as 8080, which callers compare directly.
        if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X %*s %*s %*s %u %*u %lu", &row.localAddress, &row.localPort,
                        &row.remoteAddress, &row.remotePort, &row.state, &uid, &row.owner.inode) != 7)
            continue;
        row.owner.uid = uid_t(uid);
        if (match(row))
            found = row.owner;
    }
    std::fclose(file);
    return found;
}

} // namespace

std::optional<SocketOwner> ConnectionOwner(uint16_t localPort, uint16_t remotePort)
{
    return FindRow([&](const Row& row) {
        return row.localAddress == kLoopback && row.localPort == localPort && row.remoteAddress == kLoopback &&
               row.remotePort == remotePort && row.state != kListen;
    });
}

std::optional<SocketOwner> ListenerOwner(uint16_t port)
{
    return FindRow([&](const Row& row) {
        // 0 is the wildcard address, whose listener also takes loopback connections.
        return (row.localAddress == kLoopback || row.localAddress == 0) && row.localPort == port &&
               row.state == kListen;
    });
}

pid_t ProcessWithSocket(unsigned long inode)
{
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return -1;
    pid_t found = -1;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Skips names that are not wholly a number, such as self, where end stops before the
        // terminator.
        if (!end || *end || pid <= 0)
            continue;
        std::string folder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        if (!fds)
            continue;
        while (dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.')
                continue;
            std::string link = folder + "/" + fd->d_name;
            // readlink adds no terminator, hence the spare byte; a target cut at 63 bytes cannot
            // equal wanted, which is at most 29 long.
            char target[64];
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = 0;
                if (std::strcmp(target, wanted) == 0) {
                    found = pid_t(pid);
                    break;
                }
            }
        }
        ::closedir(fds);
        // The break above leaves only the descriptor loop, so that fds is closed on a match too.
        if (found > 0)
            break;
    }
    ::closedir(proc);
    return found;
}

} // namespace qm::platform
