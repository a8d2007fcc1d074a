/*
 * Decides whether the network counts as connected from the first source that applies: a forced
 * state, then a state file named by an environment variable, then the system's interfaces. The
 * forced state is atomic, so it can be set from another thread.
 */
#include "platform/NetworkState.h"

#include "platform/FileSystem.h"

#include <atomic>
#include <cstdlib>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace qm::platform {
namespace {

// 0: not forced, 1: forced down, 2: forced up.
std::atomic<int> g_forced{0};

// Only a first word of exactly "down" means disconnected: " down\n" gives false, while "downward",
// an empty file or an unreadable one gives true.
bool StateFileSaysConnected(const std::string& path)
{
    std::optional<std::string> contents = ReadFileContents(path, 256);
    if (!contents)
        return true;
    std::string_view text(*contents);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    std::string_view::size_type end = 0;
    while (end < text.size() && !blank(text[end]))
        ++end;
    return text.substr(0, end) != "down";
}

bool InterfacesSayConnected()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool connected = false;
    for (ifaddrs* entry = list; entry && !connected; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family is read.
        if (!entry->ifa_addr)
            continue;
        int family = entry->ifa_addr->sa_family;
        unsigned flags = entry->ifa_flags;
        connected = (family == AF_INET || family == AF_INET6) && (flags & IFF_UP) && (flags & IFF_RUNNING) &&
                    !(flags & IFF_LOOPBACK);
    }
    ::freeifaddrs(list);
    return connected;
}

} // namespace

bool IsNetworkConnected()
{
    int forced = g_forced.load(std::memory_order_acquire);
    if (forced != 0)
        return forced == 2;
    const char* stateFile = std::getenv(kNetworkStateFileVariable);
    if (stateFile && *stateFile)
        return StateFileSaysConnected(stateFile);
    return InterfacesSayConnected();
}

void SetNetworkStateForTesting(std::optional<bool> state)
{
    // No value stores 0 and ends the forcing, false stores 1 and true stores 2.
    g_forced.store(!state ? 0 : (*state ? 2 : 1), std::memory_order_release);
}

} // namespace qm::platform
