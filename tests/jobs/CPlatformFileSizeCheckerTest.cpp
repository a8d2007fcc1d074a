// The direct size check against the fixture server: probes at most five at once, three attempts per
// alternative URL, redirects, the status and free-space rules, and a listener that deletes the checker.

#include "jobs/CPlatformFileSizeChecker.h"

#include "downloadlib/CJob.h"
#include "downloadlib/TessloadLib.h"
#include "tests/jobs/JobsRuntimeTest.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>

#include <map>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qm::test::FixtureHttpServer;
using qm::test::PumpUntil;
using Reply = FixtureHttpServer::Reply;

// 2^50 bytes, far above each body served here, so the free-space rule decides nothing unless a
// test passes its own figure. The tests with sizes of 2^62 need more and pass UINT64_MAX.
constexpr uint64_t kPlentyFree = uint64_t(1) << 50;

// Counts the reports instead of setting flags, so a second one shows up as 2. Tests that run
// several checks assign a fresh recorder before each, which clears the counts and also drops
// onReport.
struct RecordingChecker : ICheckerEventListener {
    void OnFileSizeCheckDone(void* run, const PlatformSizeResult& r) override
    {
        ++done;
        result = r;
        lastRun = run;
        // Runs last, once all is recorded, because the hook may destroy the checker that is
        // calling. The recorder belongs to the fixture and outlives that.
        if (onReport)
            onReport();
    }
    void OnFileSizeCheckFailed(void* run, int32_t c, const char* t) override
    {
        ++failed;
        code = c;
        // A std::string must not be built from a null pointer, so a null text is kept as an empty
        // one.
        text = t ? t : "";
        lastRun = run;
        if (onReport)
            onReport();
    }

    int done = 0;
    int failed = 0;
    PlatformSizeResult result;
    int32_t code = 0;
    std::string text;
    void* lastRun = nullptr;
    std::function<void()> onReport;
};

class SizeCheckTest : public qm::test::JobsRuntimeTest {
protected:
    void SetUp() override
    {
        JobsRuntimeTest::SetUp();
        ASSERT_TRUE(server.Start());
        ASSERT_FALSE(dir.Root().empty());
    }
    void TearDown() override
    {
        // The checker goes first: it holds a pointer to the listener and may still have probes
        // open to the server. The base class takes its runtime down only after both are gone.
        checker.reset();
        server.Stop();
        JobsRuntimeTest::TearDown();
    }

    // A file as a job holds it: URL text, folder, and what is already known of it.
    void AddFile(const std::string& urlText, int64_t size = -1, int64_t received = 0)
    {
        auto file = std::make_unique<JobFileRecord>();
        // The position in files becomes the index, which is also the key under which the result's
        // fileSizes lists the file. Calling files.clear() therefore starts again at 0.
        file->index = int32_t(files.size());
        file->url = urlText;
        file->folder = dir.Root() + "/save/";
        // Text without a slash is taken whole: rfind gives npos, and npos + 1 wraps to 0. This
        // keeps "|||" and the empty text valid here.
        file->fileName = urlText.substr(urlText.rfind('/') + 1);
        // The default of -1 stands for a size not yet known and leads to a probe; a size given by
        // the test is used without asking the server.
        file->size = size;
        file->bytesReceived = received;
        files.push_back(std::move(file));
    }

    // Starts a check whose free-space source answers `free` for every folder (nullopt: the real file
    // system).
    void StartCheck(std::optional<uint64_t> free = kPlentyFree)
    {
        // The new checker is built before the assignment destroys the previous one. Both point to
        // the same listener, so a test starts its next check only after the last one has reported.
        checker = std::make_unique<CPlatformFileSizeChecker>(&listener, &runTag, m_lock);
        // Must be set before Start, which can already finish the check and report.
        if (free)
            checker->SetFreeBytesSource([value = *free](const std::string&) { return value; });
        checker->Start(files);
    }

    // Pumps the loop meanwhile: the probes' requests go out only from it.
    bool WaitForRequests(size_t count)
    {
        // Requests are counted over the server's whole life, not per check, so in a test with
        // several rounds the count includes the earlier ones.
        return PumpUntil([&] { return server.Requests().size() >= count; });
    }

    // True for either outcome and for a report made inside Start, so waiting after StartCheck
    // cannot miss it.
    bool Reported() const { return listener.done + listener.failed > 0; }
    bool WaitForReport()
    {
        return PumpUntil([&] { return Reported(); });
    }

    std::vector<std::string> Targets() const
    {
        std::vector<std::string> targets;
        for (const auto& request : server.Requests())
            targets.push_back(request.target);
        return targets;
    }

    FixtureHttpServer server;
    qm::test::TempDir dir;
    std::vector<std::unique_ptr<JobFileRecord>> files;
    RecordingChecker listener;
    // Only its address matters: it is handed over as the run pointer and must come back unchanged
    // in the report.
    int runTag = 0;
    std::unique_ptr<CPlatformFileSizeChecker> checker;
};

TEST_F(SizeCheckTest, KnownSizesAreReportedAtOnceWithoutAConnection)
{
    AddFile(server.Url("/a"), 10, 3);
    AddFile(server.Url("/b"), 20, 4);
    StartCheck();
    ASSERT_EQ(listener.done, 1) << "reported from inside Start";
    EXPECT_EQ(listener.result.totalBytes, 30);
    EXPECT_EQ(listener.result.presentBytes, 7);
    EXPECT_EQ(listener.result.fileCount, 2);
    EXPECT_EQ(listener.lastRun, &runTag);
    // Gives a wrongly started probe time to reach the server; without the pause the empty request
    // list would prove little.
    qm::test::PumpFor(200);
    EXPECT_TRUE(server.Requests().empty());
}

// Sizes that sum past 64 bits fail the check with 517 and the file that overflowed, whether they were
// known already or measured; the measured ones are handed on one by one.
TEST_F(SizeCheckTest, SizesThatDoNotFitInATotalFailTheCheck)
{
    // Two of these make 2^63, one more than the largest int64_t, while each alone still fits.
    const int64_t quarter = int64_t(1) << 62;
    AddFile(server.Url("/known1"), quarter);
    AddFile(server.Url("/known2"), quarter);
    // The largest free space there is, so that the disk rule cannot fail the check before the sum
    // does.
    StartCheck(UINT64_MAX);
    EXPECT_EQ(listener.failed, 1) << "reported from inside Start";
    EXPECT_EQ(listener.code, DLM_FAILED);
    EXPECT_EQ(listener.text, server.Url("/known2"));

    files.clear();
    listener = RecordingChecker();
    // Announces 2^62 bytes through a header set by hand, so no body of that size is needed.
    server.Route("/big", Reply::Status(200).WithoutContentLength().Header("Content-Length", std::to_string(quarter)));
    server.Route("/small", Reply::Ok("abc"));
    AddFile(server.Url("/big"));
    AddFile(server.Url("/big?again"));
    StartCheck(UINT64_MAX);
    ASSERT_TRUE(WaitForReport());
    EXPECT_EQ(listener.failed, 1);
    EXPECT_EQ(listener.done, 0);
    // The text is not compared here: both probes run at once, so either file can be the one that
    // overflows the total.
    EXPECT_EQ(listener.code, DLM_FAILED);

    files.clear();
    listener = RecordingChecker();
    AddFile(server.Url("/big"));
    AddFile(server.Url("/small"), 5);
    StartCheck(UINT64_MAX);
    ASSERT_TRUE(WaitForReport());
    ASSERT_EQ(listener.done, 1);
    EXPECT_EQ(listener.result.totalBytes, quarter + 5);
    // One measured and one known size: both appear under their file's index, and 2^62 + 5 still
    // fits.
    EXPECT_EQ(listener.result.fileSizes, (std::map<int32_t, int64_t>{{0, quarter}, {1, 5}}));
}

TEST_F(SizeCheckTest, SevenUnknownFilesAreProbedFiveAtATime)
{
    // The first five hold their first request until the idle limit ends it; the retry answers.
    int64_t expectedTotal = 1000;
    for (int i = 1; i <= 7; ++i) {
        std::string path = "/f" + std::to_string(i);
        std::string body(size_t(100 * i), 'x');
        // The bodies add up to 100 + 200 + ... + 700 = 2800, which with the known file's 1000
        // gives a total of 3800.
        expectedTotal += int64_t(body.size());
        if (i <= 5)
            server.Route(path, {Reply::Stall(), Reply::Ok(body)});
        else
            server.Route(path, Reply::Ok(body));
        AddFile(server.Url(path));
    }
    // Needs no probe, so it takes none of the five places, yet it counts among the 8 files and
    // supplies all of the present bytes.
    AddFile(server.Url("/known"), 1000, 250);
    StartCheck();

    ASSERT_TRUE(WaitForRequests(5));
    // Five requests have arrived at this point; the extra pumping gives a sixth the chance to show
    // up if the limit did not hold.
    qm::test::PumpFor(300);
    EXPECT_EQ(server.Requests().size(), 5u) << "the sixth waits for a free probe";
    EXPECT_EQ(checker->ActiveProbes(), 5u);

    ASSERT_TRUE(AdvanceUntil([&] { return Reported(); }, 20));
    ASSERT_EQ(listener.done, 1);
    EXPECT_EQ(listener.failed, 0);
    EXPECT_EQ(listener.result.totalBytes, expectedTotal);
    EXPECT_EQ(listener.result.presentBytes, 250);
    EXPECT_EQ(listener.result.fileCount, 8);
    EXPECT_EQ(checker->PeakActiveProbes(), 5u);
    std::vector<std::string> targets = Targets();
    // The known file adds no request. Only the first five places are looked at below, since
    // retries and newly started files may mix after that.
    ASSERT_EQ(targets.size(), 12u) << "five stalled, five retried, two more";
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(targets[size_t(i)], "/f6");
}

TEST_F(SizeCheckTest, FreeSpaceMustBeAboveTheFileSize)
{
    // One row is one check of a single file. The fields code and size each matter for one outcome
    // only and are 0 in the other.
    struct Case {
        const char* what;
        Reply reply;
        uint64_t free;
        int done;
        int32_t code; // when failed
        int64_t size; // when done
        std::string present = {}; // a file of the body's length already in the save folder
        bool link = false; // present is a link to a file elsewhere
    };
    const std::string body(1000, 'b');
    // Around a 1000-byte file, 1001 free passes, 1000 fails with DLM_FAILED and 999 with
    // DLM_NO_DISK_SPACE, so equality has its own code. The empty file passes with 0 free although
    // nothing is above its size. With a copy of its own, 1 free byte plus 1000 reclaimed makes
    // 1001 and passes; the link adds nothing and leaves 1.
    const Case cases[] = {
        {"one byte more than the file", Reply::Ok(body), 1001, 1, 0, 1000},
        {"exactly the file's size", Reply::Ok(body), 1000, 0, DLM_FAILED, 0},
        {"one byte short", Reply::Ok(body), 999, 0, DLM_NO_DISK_SPACE, 0},
        {"an empty file on a full disk", Reply::Ok(""), 0, 1, 0, 0},
        {"no Content-Length at all", Reply::Ok(body).WithoutContentLength(), kPlentyFree, 0, DLM_FAILED, 0},
        // A rerun after a full disk: the file's own partial and finished copies are replaced, their bytes
        // are its to use; a link under those names gives nothing.
        {"its partial file's bytes", Reply::Ok(body), 1, 1, 0, 1000, "file.bin.qmpart"},
        {"the finished copy it replaces", Reply::Ok(body), 1, 1, 0, 1000, "file.bin"},
        {"a link in the partial's place", Reply::Ok(body), 1, 0, DLM_NO_DISK_SPACE, 0, "file.bin.qmpart", true},
    };
    // The same folder that AddFile gives the record, and file.bin is the name it takes from the
    // URL; the checker finds the copies only if both agree.
    const std::string save = dir.Root() + "/save/";
    ASSERT_TRUE(std::filesystem::create_directories(save));
    ASSERT_TRUE(std::ofstream(dir.Root() + "/elsewhere") << body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listener = RecordingChecker();
        files.clear();
        // A copy left by the previous row would add its bytes to this one. Removing a link takes
        // away the link itself and leaves its target; a name that is not there is no error.
        for (const char* name : {"file.bin", "file.bin.qmpart"})
            std::filesystem::remove(save + name);
        if (!c.present.empty() && c.link) {
            // The target holds 1000 bytes, so following the link would give 1001 and let the check
            // pass.
            std::filesystem::create_symlink(dir.Root() + "/elsewhere", save + c.present);
        } else if (!c.present.empty()) {
            // The temporary stream is closed at the end of this statement, so the bytes are in the
            // file before the check starts.
            ASSERT_TRUE(std::ofstream(save + c.present) << body);
        }
        server.Route("/file.bin", c.reply);
        AddFile(server.Url("/file.bin"));
        StartCheck(c.free);
        ASSERT_TRUE(WaitForReport());
        EXPECT_EQ(listener.done, c.done);
        if (c.done) {
            EXPECT_EQ(listener.result.totalBytes, c.size);
            EXPECT_EQ(listener.result.fileCount, 1);
        } else {
            EXPECT_EQ(listener.code, c.code);
            EXPECT_EQ(listener.text, server.Url("/file.bin"));
        }
    }
}

// A verified file's probe must answer the signed size: any other length fails the check with the file's
// URL text, before free space is even looked at; an unverified file keeps the answer as it is.
TEST_F(SizeCheckTest, AVerifiedFileMustAnswerItsSignedSize)
{
    struct Case {
        const char* what;
        std::string body;
        bool verify;
        uint64_t free;
        int done;
        int32_t code; // when failed
    };
    // In the fourth row 5000 bytes exceed the 2000 free as well; DLM_FAILED instead of
    // DLM_NO_DISK_SPACE shows that the signed size is compared first.
    const Case cases[] = {
        {"the signed size", std::string(1000, 'b'), true, kPlentyFree, 1, 0},
        {"shorter than signed", std::string(999, 'b'), true, kPlentyFree, 0, DLM_FAILED},
        {"longer than signed", std::string(1001, 'b'), true, kPlentyFree, 0, DLM_FAILED},
        {"longer than signed and the disk", std::string(5000, 'b'), true, 2000, 0, DLM_FAILED},
        {"not verified: any size", std::string(999, 'b'), false, kPlentyFree, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listener = RecordingChecker();
        files.clear();
        server.Route("/file.bin", Reply::Ok(c.body));
        AddFile(server.Url("/file.bin"));
        files.back()->verify = c.verify;
        auto expected = std::make_shared<SignedFileExpectation>();
        expected->size = 1000;
        // Set for the unverified row too, so the verify flag alone decides: there 999 bytes pass
        // against an expected 1000.
        files.back()->signedFile = expected;
        StartCheck(c.free);
        ASSERT_TRUE(WaitForReport());
        EXPECT_EQ(listener.done, c.done);
        if (c.done) {
            EXPECT_EQ(listener.result.totalBytes, int64_t(c.body.size()));
        } else {
            EXPECT_EQ(listener.code, c.code);
            EXPECT_EQ(listener.text, server.Url("/file.bin"));
        }
    }
}

TEST_F(SizeCheckTest, FreeSpaceIsMeasuredOnTheFolderFileSystem)
{
    // No file system here holds 4 EiB; a small file fits, also in a folder that does not exist yet.
    server.Route("/huge", Reply::Status(200).WithoutContentLength().Header("Content-Length", "4611686018427387904"));
    // The announced length is 2^62, which still fits an int64_t, so the failure comes from the
    // disk and not from the total.
    AddFile(server.Url("/huge"));
    StartCheck(std::nullopt);
    ASSERT_TRUE(WaitForReport());
    EXPECT_EQ(listener.failed, 1);
    EXPECT_EQ(listener.code, DLM_NO_DISK_SPACE);

    listener = RecordingChecker();
    files.clear();
    server.Route("/small", Reply::Ok(std::string(100, 's')));
    AddFile(server.Url("/small"));
    // Replaces the folder AddFile filled in and must happen before the check starts. Nothing
    // creates this path, so the missing folder itself must not fail the check.
    files.back()->folder = dir.Root() + "/not/yet/made/";
    StartCheck(std::nullopt);
    ASSERT_TRUE(WaitForReport());
    EXPECT_EQ(listener.done, 1);
    EXPECT_EQ(listener.result.totalBytes, 100);
}

TEST_F(SizeCheckTest, AnUnexpectedStatusFailsAtOnce)
{
    // 206 is a success status by HTTP's classes but is refused like the errors. Unlike a dropped
    // connection, an answered status is not tried again.
    for (int status : {404, 500, 206}) {
        SCOPED_TRACE(status);
        listener = RecordingChecker();
        files.clear();
        std::string path = "/status" + std::to_string(status);
        server.Route(path, Reply::Status(status, "nope"));
        AddFile(server.Url(path));
        StartCheck();
        ASSERT_TRUE(WaitForReport());
        EXPECT_EQ(listener.failed, 1);
        EXPECT_EQ(listener.code, DLM_FAILED);
        EXPECT_EQ(listener.text, server.Url(path));
        // The server still lists the requests of earlier rounds, so only those for this round's
        // path are counted.
        size_t requests = 0;
        for (const std::string& target : Targets())
            requests += target == path;
        EXPECT_EQ(requests, 1u) << "no further attempt";
    }
}

TEST_F(SizeCheckTest, EachAlternativeGetsThreeAttemptsInOrder)
{
    server.Route("/a", Reply::Ok("aaaa").DropAfter(0));
    server.Route("/b", Reply::Ok("bbbb").DropAfter(10));
    server.Route("/c", Reply::Ok(std::string(77, 'c')));
    // Empty pieces are no alternatives.
    AddFile("|" + server.Url("/a") + "||" + server.Url("/b") + "|" + server.Url("/c") + "|");
    StartCheck();
    ASSERT_TRUE(WaitForReport());
    ASSERT_EQ(listener.done, 1);
    EXPECT_EQ(listener.result.totalBytes, 77);
    // Two broken alternatives with three attempts each and one good answer make seven requests.
    // The attempts start afresh with each alternative, and /c is reached only when /b has used up
    // its own.
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/a", "/a", "/a", "/b", "/b", "/b", "/c"}));
}

TEST_F(SizeCheckTest, NoAlternativeLeftFailsWithTheWholeUrlText)
{
    server.Route("/a", Reply::Ok("a").DropAfter(0));
    // Nothing listens on the second one any more: refused connections count as attempts too.
    uint16_t deadPort;
    {
        // Started only to obtain a port; the end of this block destroys the server, so the port is
        // copied out first.
        FixtureHttpServer gone;
        ASSERT_TRUE(gone.Start());
        deadPort = gone.Port();
    }
    const std::string urlText = server.Url("/a") + "|http://127.0.0.1:" + std::to_string(deadPort) + "/b";
    AddFile(urlText);
    StartCheck();
    ASSERT_TRUE(WaitForReport());
    EXPECT_EQ(listener.failed, 1);
    EXPECT_EQ(listener.code, DLM_FAILED);
    EXPECT_EQ(listener.text, urlText);
    // Only the live server can record requests, so the refused attempts are missing from this
    // list.
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/a", "/a", "/a"}));
}

TEST_F(SizeCheckTest, UrlsThatCannotBeOpenedFailWithoutHanging)
{
    // An unsupported scheme, a text of separators only and an empty text: none yields a URL to
    // probe, and each must still end in a report.
    for (const std::string& urlText : {std::string("ftp://127.0.0.1/x"), std::string("|||"), std::string("")}) {
        SCOPED_TRACE(urlText);
        listener = RecordingChecker();
        files.clear();
        AddFile(urlText);
        StartCheck();
        ASSERT_TRUE(WaitForReport());
        EXPECT_EQ(listener.failed, 1);
        EXPECT_EQ(listener.code, DLM_FAILED);
        EXPECT_EQ(listener.text, urlText);
    }
}

TEST_F(SizeCheckTest, RedirectsAreFollowedWithinTheAttempts)
{
    // One target is a bare path and the other a full URL; both must lead to the same file. Each
    // file needs two requests, within its three attempts, and 321 is counted twice: 642.
    server.Route("/r302", Reply::Redirect(302, "/real.bin"));
    server.Route("/r303", Reply::Redirect(303, server.Url("/real.bin")));
    server.Route("/real.bin", Reply::Ok(std::string(321, 'r')));
    server.Route("/loop", Reply::Redirect(302, "/loop"));
    AddFile(server.Url("/r302"));
    AddFile(server.Url("/r303"));
    StartCheck();
    ASSERT_TRUE(WaitForReport());
    ASSERT_EQ(listener.done, 1);
    EXPECT_EQ(listener.result.totalBytes, 642);

    // A redirect uses an attempt: a loop ends after three.
    listener = RecordingChecker();
    files.clear();
    // The two redirects above have already left requests on this server, so the loop is measured
    // as a difference.
    size_t before = server.Requests().size();
    AddFile(server.Url("/loop"));
    StartCheck();
    ASSERT_TRUE(WaitForReport());
    EXPECT_EQ(listener.failed, 1);
    EXPECT_EQ(server.Requests().size() - before, 3u);
}

TEST_F(SizeCheckTest, AnHttpsProbeNeverFollowsARedirectToHttp)
{
    FixtureHttpServer secure;
    ASSERT_TRUE(secure.StartTls(qm::test::SuiteCa().ServerCertificate(), qm::test::SuiteCa().ServerKey()));
    server.Route("/plain.bin", Reply::Ok("plain"));
    secure.Route("/down", Reply::Redirect(302, server.Url("/plain.bin")));
    secure.Route("/secure.bin", Reply::Ok(std::string(40, 's')));
    secure.Route("/up", Reply::Redirect(302, secure.Url("/secure.bin")));
    AddFile(secure.Url("/down"));
    StartCheck();
    ASSERT_TRUE(WaitForReport());
    EXPECT_EQ(listener.failed, 1);
    // The refused redirect costs an attempt, and the next one starts again from the original URL
    // instead of the http target.
    EXPECT_EQ(secure.Requests().size(), 3u) << "the https URL itself, three times";
    EXPECT_TRUE(server.Requests().empty());

    // The counterpart: a redirect that stays on https is followed, so the failure above is due to
    // the change of scheme.
    listener = RecordingChecker();
    files.clear();
    AddFile(secure.Url("/up"));
    StartCheck();
    ASSERT_TRUE(WaitForReport());
    ASSERT_EQ(listener.done, 1);
    EXPECT_EQ(listener.result.totalBytes, 40);
}

TEST_F(SizeCheckTest, AStalledServerIsLeftAfterTheIdleLimit)
{
    server.Route("/slow", Reply::Stall());
    AddFile(server.Url("/slow"));
    StartCheck();
    ASSERT_TRUE(WaitForRequests(1));
    ASSERT_TRUE(AdvanceUntil([&] { return Reported(); }, 30));
    EXPECT_EQ(listener.failed, 1);
    // A stall uses up an attempt like a dropped connection does, so the single URL is asked three
    // times before the check fails.
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(SizeCheckTest, TheFirstFailureIsTheOnlyReport)
{
    server.Route("/gone", Reply::Status(404));
    server.Route("/fine", Reply::Ok("fine"));
    server.Route("/slow", Reply::Stall());
    AddFile(server.Url("/slow"));
    AddFile(server.Url("/fine"));
    AddFile(server.Url("/gone"));
    StartCheck();
    ASSERT_TRUE(WaitForReport());
    // The 404 can end the check early; this makes sure that all three files had really been asked
    // for.
    ASSERT_TRUE(WaitForRequests(3));
    // Time for a late answer or a second failure to produce another report, which the counts below
    // would show.
    qm::test::PumpFor(300);
    EXPECT_EQ(listener.failed, 1);
    EXPECT_EQ(listener.done, 0);
    EXPECT_EQ(listener.text, server.Url("/gone"));
    EXPECT_EQ(checker->ActiveProbes(), 0u) << "the other probes stopped";
}

TEST_F(SizeCheckTest, TheListenerMayDeleteTheCheckerFromItsReport)
{
    // Deleting from inside the report must leave nothing running that could call back.
    server.Route("/gone", Reply::Status(404));
    server.Route("/slow", Reply::Stall());
    server.Route("/fine", Reply::Ok("fine"));
    // The failing round deletes the checker while /slow is still unanswered; the other round does
    // so from the success report, with /fine as the only file.
    for (bool failing : {true, false}) {
        SCOPED_TRACE(failing);
        listener = RecordingChecker();
        files.clear();
        AddFile(server.Url("/fine"));
        if (failing) {
            AddFile(server.Url("/slow"));
            AddFile(server.Url("/gone"));
        }
        // Has to be set after the fresh recorder, which would clear it, and before the start. It
        // destroys the checker while its own call to the listener is still on the stack.
        listener.onReport = [&] { checker.reset(); };
        StartCheck();
        ASSERT_TRUE(WaitForReport());
        EXPECT_EQ(checker, nullptr);
        // The condition is never true, so this runs to its limit and the result is ignored; a
        // probe or timer left over would get its chance to report again.
        AdvanceUntil([] { return false; }, 5);
        EXPECT_EQ(listener.done + listener.failed, 1);
    }
}

} // namespace
