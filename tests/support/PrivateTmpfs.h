#pragma once
// A small file system that fills up, for full-disk tests: runs body on a thread with a mount namespace
// of its own, in which a tmpfs of `bytes` is mounted at `folder`; what the body starts lives in that
// namespace too. False when this system does not allow private mounts (no privilege), so tests can skip.

#include "platform/Thread.h"

#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <functional>
#include <string>

namespace qm::test {

inline bool WithPrivateTmpfs(const std::string& folder, size_t bytes, const std::function<void()>& body,
                             int timeoutMs = 180000)
{
    std::atomic<bool> mounted{false};
    platform::Thread thread;
    bool started = thread.Start([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        std::string options = "size=" + std::to_string(bytes);
        if (::mount("qm-test", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return;
        mounted = true;
        body();
    });
    return started && thread.JoinFor(timeoutMs) && mounted;
}

} // namespace qm::test
