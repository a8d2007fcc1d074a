/*
 * Checks a locally started nginx from the client's side: files go into its root, the server
 * starts, and real requests come in over HTTP and, through curl, over HTTPS. Options are filled in
 * before the single start, while files may be added before or after it. The first test covers TLS,
 * ranges and redirects up to the stop, the second a start with default options.
 */
#include "tests/support/NginxServer.h"
#include "tests/support/TestCa.h"
#include "tests/support_tests/BlockingClient.h"
#include "tests/support_tests/RunProgram.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::test {
namespace {

// Any failure counts as not accepting, including a socket that could not be created, so false
// alone does not prove the port is closed.
bool Accepts(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

TEST(NginxServerTest, ServesTheRootOverHttpAndHttps)
{
    TestCa ca;
    ASSERT_TRUE(ca.Ok()) << ca.Error();
    std::string data;
    // The letters repeat every 26 bytes, so a range served from a wrong offset shows: 990 % 26 is
    // 2, and the tail must begin with 'c'.
    for (int i = 0; i < 1000; ++i)
        data += char('a' + i % 26);

    NginxServer nginx;
    ASSERT_FALSE(nginx.Root().empty());
    ASSERT_TRUE(nginx.WriteFile("files/sub/a.bin", data));
    EXPECT_FALSE(nginx.WriteFile("../escape.bin", "x"));
    NginxServer::Options options;
    options.certificateFile = ca.ServerCertificate();
    options.keyFile = ca.ServerKey();
    options.serverConfig = "location = /redir { return 302 /files/sub/a.bin; }";
    ASSERT_TRUE(nginx.Start(options)) << nginx.ErrorLog();
    ASSERT_NE(nginx.TlsPort(), 0);

    BlockingClient::Response whole = BlockingClient::Get(nginx.Port(), "/files/sub/a.bin");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.Header("Content-Length"), "1000");
    EXPECT_EQ(whole.body, data);

    BlockingClient::Response tail = BlockingClient::Get(nginx.Port(), "/files/sub/a.bin", "Range: bytes=990-\r\n");
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.Header("Content-Range"), "bytes 990-999/1000");
    EXPECT_EQ(tail.body, data.substr(990));

    // Offsets run from 0 to 999, so 1000 is the first start that cannot be satisfied.
    BlockingClient::Response past = BlockingClient::Get(nginx.Port(), "/files/sub/a.bin", "Range: bytes=1000-\r\n");
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.Header("Content-Range"), "bytes */1000");

    BlockingClient::Response redirect = BlockingClient::Get(nginx.Port(), "/redir");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.Header("Location"), nginx.Url("/files/sub/a.bin"));

    // Files written after the start are served as well.
    ASSERT_TRUE(nginx.WriteFile("late.txt", "late"));
    ProgramResult https = RunProgram({"curl", "-sS", "--noproxy", "*", "--max-time", "30", "--cacert",
                                      ca.CaCertificate(), nginx.TlsUrl("/late.txt")});
    EXPECT_EQ(https.exitCode, 0) << https.err;
    EXPECT_EQ(https.out, "late");

    // Taken before the stop, so the last check does not depend on what Port() returns afterwards.
    uint16_t port = nginx.Port();
    nginx.Stop();
    EXPECT_FALSE(Accepts(port));
}

TEST(NginxServerTest, PlainOnlyWithoutCertificate)
{
    NginxServer nginx;
    ASSERT_TRUE(nginx.WriteFile("index.html", "hello"));
    ASSERT_TRUE(nginx.Start({})) << nginx.ErrorLog();
    // Port 0 stands for no TLS listener.
    EXPECT_EQ(nginx.TlsPort(), 0);
    EXPECT_EQ(BlockingClient::Get(nginx.Port(), "/index.html").body, "hello");
    EXPECT_FALSE(nginx.Start({})); // one start per object
}

} // namespace
} // namespace qm::test
