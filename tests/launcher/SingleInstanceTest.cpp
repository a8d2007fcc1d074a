#include "launcher/SingleInstance.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::app {
namespace {

// Names unique to this test process, so parallel test runs never meet.
std::string UniqueName(const char* what)
{
    return SingleInstanceName("http://test.example/" + std::to_string(::getpid()) + "/" + what);
}

bool Readable(int fd, int ms)
{
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, ms) == 1;
}

TEST(SingleInstanceTest, TheNameIsCutToItsFirst260Characters)
{
    EXPECT_EQ(SingleInstanceName("http://a/list.txt"), "RDSDownloadTV::http://a/list.txt");

    std::string url(300, 'u');
    EXPECT_EQ(SingleInstanceName(url).size(), 260u);
    EXPECT_EQ(SingleInstanceName(std::string(245, 'u')).size(), 260u);

    // Hangul is one unit in three bytes; a character outside the BMP is two units and is never split.
    std::string hangul;
    for (int i = 0; i < 250; ++i)
        hangul += "\xED\x95\x9C";
    EXPECT_EQ(SingleInstanceName(hangul), "RDSDownloadTV::" + hangul.substr(0, 245 * 3));
    std::string wide(244, 'u');
    wide += "\xF0\x9F\x8E\xAE"
            "tail";
    EXPECT_EQ(SingleInstanceName(wide), "RDSDownloadTV::" + std::string(244, 'u'));
}

TEST(SingleInstanceTest, ALaterStartFindsTheHolderAndAsksItToRaiseItsWindow)
{
    std::string name = UniqueName("raise");
    auto first = std::make_unique<SingleInstance>(name);
    ASSERT_TRUE(first->IsFirst());
    ASSERT_GE(first->RaiseRequestFd(), 0);

    {
        SingleInstance second(name);
        EXPECT_FALSE(second.IsFirst());
        EXPECT_EQ(second.RaiseRequestFd(), -1);
        // The check itself is no request.
        ASSERT_TRUE(Readable(first->RaiseRequestFd(), 2000));
        EXPECT_FALSE(first->TakeRaiseRequest());
        EXPECT_TRUE(second.AskFirstToRaise());
        ASSERT_TRUE(Readable(first->RaiseRequestFd(), 2000));
        EXPECT_TRUE(first->TakeRaiseRequest());
        EXPECT_FALSE(first->TakeRaiseRequest()) << "nothing else is pending";
    }

    // Another file list is another instance; a name let go is free again.
    EXPECT_TRUE(SingleInstance(UniqueName("other list")).IsFirst());
    first.reset();
    SingleInstance again(name);
    EXPECT_TRUE(again.IsFirst());
    EXPECT_GE(again.RaiseRequestFd(), 0);
}

// Runs `work` in a child process as another user; the child waits for a byte on `go` before it ends.
pid_t AsOtherUser(int ready, int go, void (*work)(const std::string&), const std::string& name)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        work(name);
        char byte = 1;
        (void)!::write(ready, &byte, 1);
        (void)!::read(go, &byte, 1);
        ::_exit(0);
    }
    return pid;
}

TEST(SingleInstanceTest, AnotherUserNeitherGuardsThisUserNorRaisesItsWindow)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run a second user";
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    char byte = 0;

    // Someone else holds our name: this user's start goes on unguarded.
    std::string held = UniqueName("held by another user");
    pid_t squatter = AsOtherUser(
        ready[1], go[0], [](const std::string& name) { static SingleInstance instance(name); }, held);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(SingleInstance(held).IsFirst());
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
    EXPECT_EQ(status, 0);

    // Someone else asks our holder for a raise: ignored.
    std::string mine = UniqueName("mine");
    SingleInstance holder(mine);
    ASSERT_TRUE(holder.IsFirst());
    pid_t asker = AsOtherUser(
        ready[1], go[0],
        [](const std::string& address) {
            // Straight to the socket, as a hostile program would, past the module's own check.
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un where{};
            where.sun_family = AF_UNIX;
            address.copy(where.sun_path + 1, address.size());
            socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + address.size());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::send(fd, "R", 1, 0) != 1)
                ::_exit(3);
            ::close(fd);
        },
        holder.Address());
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    ASSERT_EQ(::waitpid(asker, &status, 0), asker);
    EXPECT_EQ(status, 0) << "the other user reached the socket";
    ASSERT_TRUE(Readable(holder.RaiseRequestFd(), 2000));
    EXPECT_FALSE(holder.TakeRaiseRequest());
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
}

} // namespace
} // namespace qm::app
