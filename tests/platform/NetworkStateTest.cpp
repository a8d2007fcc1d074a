/*
 * Checks how the connected or not connected answer is chosen from three sources: a value forced in
 * the process, a state file named by an environment variable, and a scan of the real interfaces.
 * The forced value wins over the file. The fixture clears the variable before each test and puts
 * everything back afterwards, because both settings belong to the whole process. The interface
 * test runs in a thread with its own network namespace, so the machine's own network is neither
 * changed nor consulted.
 */
#include "platform/NetworkState.h"
#include "platform/File.h"
#include "platform/Thread.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::platform {
namespace {

class NetworkStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because the pointer from getenv may not survive the
        // unsetenv that follows.
        if (const char* old = std::getenv(kNetworkStateFileVariable))
            oldFile_ = old;
        ::unsetenv(kNetworkStateFileVariable);
    }
    void TearDown() override
    {
        // nullopt takes the forced value away, so no later test inherits it.
        SetNetworkStateForTesting(std::nullopt);
        if (oldFile_)
            ::setenv(kNetworkStateFileVariable, oldFile_->c_str(), 1);
        else
            ::unsetenv(kNetworkStateFileVariable);
    }

private:
    std::optional<std::string> oldFile_;
};

void WriteState(const std::string& path, const std::string& text)
{
    File file = File::Open(path, FileMode::Write);
    // A fatal assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(file.Write(text));
}

TEST_F(NetworkStateTest, ForcedInProcessDownAndUpAgain)
{
    // The machine may or may not be online, so the real answer is recorded and compared later, not
    // assumed.
    bool real = IsNetworkConnected();
    SetNetworkStateForTesting(false);
    EXPECT_FALSE(IsNetworkConnected());
    SetNetworkStateForTesting(true);
    EXPECT_TRUE(IsNetworkConnected());
    SetNetworkStateForTesting(std::nullopt);
    EXPECT_EQ(IsNetworkConnected(), real);
}

TEST_F(NetworkStateTest, StateFileIsReadOnEveryCall)
{
    qm::test::TempDir dir;
    std::string path = dir.Path("network");
    ::setenv(kNetworkStateFileVariable, path.c_str(), 1);

    EXPECT_TRUE(IsNetworkConnected()) << "no file yet";
    struct Case {
        const char* contents;
        bool connected;
    };
    // Only the whole lower-case word "down" at the start, after optional blanks, means not
    // connected. "downstairs" and "Down" do not match, and neither does an empty file. The last
    // row goes back to down after an up, and leaves the file that way for the check below the
    // loop.
    const Case cases[] = {
        {"down", false}, {"down\n", false}, {"  down because the test says so", false},
        {"up\n", true},  {"", true},        {"downstairs", true},
        {"Down", true},  {"down", false},
    };
    for (const Case& c : cases) {
        WriteState(path, c.contents);
        EXPECT_EQ(IsNetworkConnected(), c.connected) << '"' << c.contents << '"';
    }
    SetNetworkStateForTesting(true);
    EXPECT_TRUE(IsNetworkConnected()) << "the in-process setting comes first";
}

// Brings an interface up with ioctl, optionally with an IPv4 address.
bool BringUp(const char* name, const char* address)
{
    // The datagram socket serves only as a handle for the interface ioctls; nothing is sent on it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Zeroed first, so copying at most IFNAMSIZ - 1 characters leaves the name terminated.
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    bool ok = true;
    if (address) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in.sin_addr);
        // The address and the flags share a union in ifreq. The address must be handed over before
        // the flags are read into the same bytes.
        std::memcpy(&request.ifr_addr, &in, sizeof in);
        ok = ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    }
    // The current flags are read first so that setting IFF_UP keeps the others. After a failed
    // step the later ioctls are skipped, but the socket is still closed.
    ok = ok && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

// The real interface scan, in a network namespace of a thread's own: loopback alone is not connected,
// another interface that is up with an address is.
TEST_F(NetworkStateTest, InterfacesOtherThanLoopbackCount)
{
    enum class Outcome { Skipped, Ran };
    Outcome outcome = Outcome::Skipped;
    // Each starts as the opposite of what is expected below, so a step that never ran cannot pass
    // by default. The tunnel result is checked only if the tunnel could be made.
    bool fresh = true, loopbackOnly = true, withTunnel = false;
    bool haveTunnel = false;
    Thread thread;
    ASSERT_TRUE(thread.Start([&] {
        // unshare moves only the calling thread into the new namespace, hence the separate thread.
        // Where it is not permitted, the test is skipped.
        if (::unshare(CLONE_NEWNET) != 0)
            return;
        outcome = Outcome::Ran;
        fresh = IsNetworkConnected(); // lo exists but is down
        if (!BringUp("lo", nullptr))
            return;
        loopbackOnly = IsNetworkConnected();
        int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tun < 0)
            return;
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "qmtest0", IFNAMSIZ - 1);
        // A documentation address inside this private namespace: nothing is ever sent anywhere.
        if (::ioctl(tun, TUNSETIFF, &request) == 0 && BringUp("qmtest0", "198.51.100.7")) {
            haveTunnel = true;
            // Asked while the tunnel descriptor is open: an interface that was not made persistent
            // disappears when it is closed.
            withTunnel = IsNetworkConnected();
        }
        ::close(tun);
    }));
    // The results are plain variables written by the thread, so they are read only after it has
    // ended.
    ASSERT_TRUE(thread.JoinFor(60000));
    if (outcome == Outcome::Skipped)
        GTEST_SKIP() << "no private network namespace here";
    EXPECT_FALSE(fresh);
    EXPECT_FALSE(loopbackOnly) << "loopback is no network";
    if (haveTunnel) {
        EXPECT_TRUE(withTunnel);
    }
}

} // namespace
} // namespace qm::platform
