#pragma once
// A small ext4 file system of its own, for tests of a real disk that fills up: made in an image file
// and loop-mounted over `folder` in a mount namespace private to a thread, which then runs body; what the
// body starts lives in that namespace too. False when that is not possible here (root only, mkfs.ext4
// and mount needed), so tests can skip.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace qm::test {

inline bool WithSmallExt4(const std::string& image, const std::string& folder, const std::function<void()>& body,
                          size_t bytes = 32 << 20)
{
    if (::geteuid() != 0 || ::access("/usr/sbin/mkfs.ext4", X_OK) != 0)
        return false;
    {
        std::ofstream(image).close();
        std::filesystem::resize_file(image, bytes);
    }
    std::string command = "/usr/sbin/mkfs.ext4 -q -F " + image + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return false;
    bool ran = false;
    std::thread runner([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        std::string mount = "/usr/bin/mount -o loop " + image + " " + folder + " >/dev/null 2>&1";
        if (std::system(mount.c_str()) != 0)
            return;
        ::chmod(folder.c_str(), 0755);
        ran = true;
        body();
        std::string unmount = "/usr/bin/umount -d " + folder + " >/dev/null 2>&1";
        (void)!std::system(unmount.c_str());
    });
    runner.join();
    return ran;
}

} // namespace qm::test
