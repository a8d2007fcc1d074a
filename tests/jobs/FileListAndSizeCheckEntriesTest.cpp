// The file list and the size check through the library's entries, with the real parts the shared
// library installs, and the host a window on a thread of its own: against a real nginx, and against
// the fixture server where a rule needs a scripted answer or the clock.

#include "downloadlib/TessloadLib.h"
#include "jobs/CJobPartsFactory.h"
#include "tests/core/TestClock.h"
#include "tests/downloadlib/DownloadLibTestSupport.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support/NginxServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using Reply = FixtureHttpServer::Reply;

// Path part of the list's address, used as the redirect target in the nginx test. It must name the
// same file that the test writes as base plus "pellam_list.txt"; change one and the other has to
// follow.
constexpr const char* kListPath = "/Quillmark/Install/LocalInstaller/pellam_list.txt";

// Tests drive the library only through its DownloadLib calls and judge it by the events counted in
// m_host. SetUp installs the factory before Initialize can run, and m_host is destroyed after
// TearDown, so the window outlives the library that posts to it.
class FileListAndSizeCheckEntriesTest : public ::testing::Test {
protected:
    void SetUp() override { CJobPartsFactory::Install(); }
    void TearDown() override
    {
        // Finalize comes before the factory is taken away, so the library is shut down while its
        // factory is still set. It also runs after a test that failed halfway.
        DownloadLibFinalize();
        CJobManager::SetFactory(nullptr);
        ::unsetenv("QUILLMARK_FILE_LIST_URL");
    }

    // A fatal assertion in a helper returns from the helper only: the test goes on, and later
    // checks may fail as a consequence.
    void Initialize() { ASSERT_EQ(DownloadLibInitialize(m_host.Window()), DLR_OK); }

    void RequestList(const std::string& url)
    {
        ::setenv("QUILLMARK_FILE_LIST_URL", url.c_str(), 1);
        ASSERT_EQ(DownloadLibRequestFileList(), DLR_OK);
    }

    // The list as the host reads it on 522.
    std::string ReadList()
    {
        int64_t size = -1;
        EXPECT_EQ(DownloadLibGetFileListSize(&size), DLR_OK);
        // Covers the -1 that stands for no complete list as well as an empty one; a buffer of size
        // - 1 bytes would make no sense for either.
        if (size <= 0)
            return {};
        std::string data(size_t(size), '\0');
        // One byte short on purpose. The buffer starts as zeros, so the comparison after the
        // refused call shows that nothing was written to it.
        DownloadLibFileListData record{data.data(), size - 1};
        EXPECT_EQ(DownloadLibGetFileListData(&record), DLR_FAILED); // the size must be exact
        EXPECT_EQ(data, std::string(size_t(size), '\0'));
        // The same record is used again: data has not been resized, so its pointer still holds.
        record.size = size;
        EXPECT_EQ(DownloadLibGetFileListData(&record), DLR_OK);
        return data;
    }

    // Waits for the outcome of the size check: 525 or 526.
    int WaitForSizeCheck()
    {
        // Either event ends the wait, so a check that fails is reported at once instead of running
        // into the timeout.
        bool ended =
            PumpHost([&] { return m_host.Count(DLE_SIZE_CHECK_DONE) + m_host.Count(DLE_SIZE_CHECK_FAILED) > 0; });
        EXPECT_TRUE(ended);
        // After a timeout this also returns DLE_SIZE_CHECK_FAILED. Only the expectation on ended
        // tells that apart from a real failure event.
        return m_host.Count(DLE_SIZE_CHECK_DONE) ? DLE_SIZE_CHECK_DONE : DLE_SIZE_CHECK_FAILED;
    }

    // Polls in real time; the events themselves arrive on the host's own thread. The condition is
    // tested before the deadline, so one that comes true during the last sleep still counts.
    template <class Done>
    static bool PumpHost(Done done, int timeoutMs = kWaitMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    HostThread m_host;
};

TEST_F(FileListAndSizeCheckEntriesTest, ListAndSizesFromNginx)
{
    NginxServer nginx;
    // CRLF, a blank line and a bare LF at the end: ReadList's result is compared byte for byte, so
    // the list must reach the host without any line being trimmed or normalised.
    std::string list = "Setup.run\r\n\r\nData/Pack 01.bin\r\nempty.bin\r\nmirrored.bin\n";
    std::string base = "Quillmark/Install/LocalInstaller/";
    ASSERT_TRUE(nginx.WriteFile(base + "pellam_list.txt", list));
    ASSERT_TRUE(nginx.WriteFile(base + "Setup.run", std::string(3000, 's')));
    ASSERT_TRUE(nginx.WriteFile(base + "Data/Pack 01.bin", std::string(70000, 'p')));
    ASSERT_TRUE(nginx.WriteFile(base + "empty.bin", ""));
    ASSERT_TRUE(nginx.WriteFile(base + "mirrored.bin", std::string(5, 'm')));
    NginxServer::Options options;
    options.serverConfig = std::string("location = /list { return 302 ") + kListPath + "; }";
    ASSERT_TRUE(nginx.Start(options)) << nginx.ErrorLog();

    Initialize();
    // Through the redirect; the host sees only the list being ready.
    RequestList(nginx.Url("/list"));
    ASSERT_TRUE(m_host.WaitFor(DLE_FILE_LIST_READY));
    EXPECT_EQ(m_host.Count(DLE_FILE_LIST_FAILED), 0u);
    EXPECT_EQ(ReadList(), list);

    std::string baseUrl = nginx.Url("/" + base);
    // The name with a space is passed as it stands, not percent-encoded by the caller.
    for (const char* entry : {"Setup.run", "Data/Pack 01.bin", "empty.bin"})
        ASSERT_EQ(DownloadLibAddSizeCheckUrl((baseUrl + entry).c_str()), DLR_OK);
    // The first URL is missing on the server: its alternative gives the size.
    ASSERT_EQ(DownloadLibAddSizeCheckUrl((baseUrl + "gone.bin|" + baseUrl + "mirrored.bin").c_str()), DLR_OK);
    ASSERT_EQ(DownloadLibStartSizeCheck(), DLR_OK);
    EXPECT_EQ(WaitForSizeCheck(), DLE_SIZE_CHECK_DONE);
    // 73005 in all. The empty file adds nothing, so it is the DONE event that shows a size of 0
    // counts as an answer.
    EXPECT_EQ(DownloadLibGetCheckedTotalSize(), 3000 + 70000 + 0 + 5);
}

TEST_F(FileListAndSizeCheckEntriesTest, MissingFileFailsTheSizeCheckAfterThreeAttempts)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/a.bin", Reply::Ok("abc"));
    Initialize();
    ASSERT_EQ(DownloadLibAddSizeCheckUrl(server.Url("/a.bin").c_str()), DLR_OK);
    // One good URL and one missing: a single file without a size is enough to fail the whole
    // check.
    ASSERT_EQ(DownloadLibAddSizeCheckUrl(server.Url("/missing.bin").c_str()), DLR_OK);
    ASSERT_EQ(DownloadLibStartSizeCheck(), DLR_OK);
    EXPECT_EQ(WaitForSizeCheck(), DLE_SIZE_CHECK_FAILED);
    // Only requests for the missing file are counted, as those for /a.bin say nothing about
    // retries.
    size_t asked = 0;
    for (const auto& request : server.Requests())
        asked += request.target == "/missing.bin";
    EXPECT_EQ(asked, 3u);
}

TEST_F(FileListAndSizeCheckEntriesTest, HeartbeatOncePerSecondWhileTheListIsFetchedAndNoneAfter)
{
    // Made before Initialize, so the library runs on the frozen clock from its start and seconds
    // pass only through Advance.
    TestClock clock(1700000000000);
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/list.txt", Reply::Ok("a.bin\n").StallAfterHeaders());
    Initialize();
    RequestList(server.Url("/list.txt"));
    // The request must have reached the server before the clock moves, or the first seconds could
    // pass before the fetch is under way.
    ASSERT_TRUE(server.WaitForRequests(1));

    for (size_t second = 1; second <= 3; ++second) {
        clock.Advance(1000);
        // Waiting for each tick before the next Advance ties one tick to one second; the count
        // that follows would show a second tick for the same step.
        ASSERT_TRUE(m_host.WaitFor(DLE_FILE_LIST_TICK, second)) << second;
        EXPECT_EQ(m_host.Count(DLE_FILE_LIST_TICK), second);
    }
    EXPECT_EQ(m_host.Count(DLE_FILE_LIST_READY) + m_host.Count(DLE_FILE_LIST_FAILED), 0u);

    // The body never comes: the idle limit ends the fetch with 523, and the heartbeat with it.
    for (int i = 0; i < 6 && !m_host.Count(DLE_FILE_LIST_FAILED); ++i) {
        // At most six more seconds, nine in all since the request. Each step allows 400 ms of real
        // time for the event, and the loop condition, not WaitFor's result, decides when to stop.
        clock.Advance(1000);
        m_host.WaitFor(DLE_FILE_LIST_FAILED, 1, 400);
    }
    ASSERT_EQ(m_host.Count(DLE_FILE_LIST_FAILED), 1u);
    // Taken as a baseline, because the number of ticks depends on the second in which the fetch
    // was given up.
    size_t ticks = m_host.Count(DLE_FILE_LIST_TICK);
    int64_t size = -1;
    EXPECT_EQ(DownloadLibGetFileListSize(&size), DLR_OK);
    EXPECT_EQ(size, -1); // nothing complete to read
    for (int i = 0; i < 3; ++i) {
        clock.Advance(1000);
        // Here the timeout is the expected result, so these three rounds cost about 0.9 s of real
        // time.
        EXPECT_FALSE(m_host.WaitFor(DLE_FILE_LIST_TICK, ticks + 1, 300));
    }
    EXPECT_EQ(m_host.Count(DLE_FILE_LIST_READY), 0u);
}

TEST_F(FileListAndSizeCheckEntriesTest, FinalizeWhileTheListAndTheSizesAreStillComing)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/list.txt", Reply::Stall());
    for (int i = 0; i < 7; ++i) {
        server.Route("/f" + std::to_string(i), Reply::Stall());
        // Before Initialize a URL is refused. The same seven are added again below, once the
        // library runs.
        ASSERT_EQ(DownloadLibAddSizeCheckUrl(server.Url("/f" + std::to_string(i)).c_str()), DLR_FAILED);
    }
    Initialize();
    RequestList(server.Url("/list.txt"));
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(DownloadLibAddSizeCheckUrl(server.Url("/f" + std::to_string(i)).c_str()), DLR_OK);
    ASSERT_EQ(DownloadLibStartSizeCheck(), DLR_OK);
    // Eight URLs are wanted, the list and seven files. Six requests at the server are enough to
    // have Finalize meet transfers in flight, without assuming that all eight go out together.
    ASSERT_TRUE(server.WaitForRequests(6));

    DownloadLibFinalize();
    EXPECT_EQ(DownloadLibGetCheckedTotalSize(), 0);
    // Work cut off by Finalize is reported neither as done nor as failed. The zero for READY also
    // matters below: the later wait can only be met by the second fetch.
    EXPECT_EQ(m_host.Count(DLE_FILE_LIST_READY) + m_host.Count(DLE_FILE_LIST_FAILED), 0u);
    EXPECT_EQ(m_host.Count(DLE_SIZE_CHECK_DONE) + m_host.Count(DLE_SIZE_CHECK_FAILED), 0u);
    // A library started again fetches afresh.
    server.Route("/list.txt", Reply::Ok("again\n"));
    Initialize();
    RequestList(server.Url("/list.txt"));
    ASSERT_TRUE(m_host.WaitFor(DLE_FILE_LIST_READY));
    EXPECT_EQ(ReadList(), "again\n");
}

} // namespace
} // namespace qm::test
