// The file-list session against the scripted fixture server: what counts as a list, redirects and their
// limits, the failure reasons, the heartbeat and a restart while a fetch runs.

#include "jobs/CDataDownloadSession.h"

#include "tests/jobs/JobsRuntimeTest.h"
#include "tests/support/FixtureHttpServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::test {
namespace {

using Reply = FixtureHttpServer::Reply;

// Keeps the outcomes as counts and lists rather than flags, so a second report for one fetch can
// be seen.
class RecordingSessionListener final : public IDataDownloadSessionEventListener {
public:
    void OnDataDownloaded(const char* buffer, int64_t size) override
    {
        ++downloaded;
        // Copies by the given size, so the list does not need a terminating zero, and the copy
        // outlives the session's own buffer.
        data.assign(buffer, size_t(size));
    }
    void OnDataDownloadFailed(int32_t reason) override { reasons.push_back(reason); }
    void OnDataDownloadTick() override { ++ticks; }

    // Heartbeats do not count as an ending; only the data or a reason does.
    bool Ended() const { return downloaded + int(reasons.size()) > 0; }

    int downloaded = 0;
    std::string data;
    std::vector<int32_t> reasons;
    int ticks = 0;
};

class CDataDownloadSessionTest : public JobsRuntimeTest {
protected:
    void SetUp() override
    {
        JobsRuntimeTest::SetUp();
        ASSERT_TRUE(m_server.Start());
        m_session = std::make_unique<CDataDownloadSession>(m_listener, m_lock);
    }
    // The session goes first, so a fetch still running at the end of a test is closed while its
    // server and the runtime exist.
    void TearDown() override
    {
        m_session.reset();
        m_server.Stop();
        JobsRuntimeTest::TearDown();
    }

    // Fetches the URL and waits for the one outcome.
    void Fetch(const std::string& url)
    {
        m_session->SetUrl(url.c_str());
        m_session->Start();
        // Ended() stays true after an earlier fetch, so a test has to reset m_listener before
        // fetching again, or the wait is over at once.
        ASSERT_TRUE(PumpUntil([&] { return m_listener.Ended(); })) << url;
    }

    // A failure must leave exactly one reason and nothing of the list: no length, no buffer and no
    // running fetch.
    void ExpectFailure(int32_t reason)
    {
        EXPECT_EQ(m_listener.downloaded, 0);
        EXPECT_EQ(m_listener.reasons, std::vector<int32_t>{reason});
        EXPECT_EQ(m_session->ContentLength(), 0);
        EXPECT_EQ(m_session->Data(), nullptr);
        EXPECT_FALSE(m_session->IsFetching());
    }

    FixtureHttpServer m_server;
    RecordingSessionListener m_listener;
    std::unique_ptr<CDataDownloadSession> m_session;
};

TEST_F(CDataDownloadSessionTest, ListArrivesWholeAndStaysReadable)
{
    std::string list = "Setup.run\r\nData/Pack 01.bin\r\n\r\nreadme.txt";
    // The body is sent in pieces with pauses, so the session has to put it together from several
    // reads before it reports.
    m_server.Route("/list.txt", Reply::Ok(list).InPieces(7, std::chrono::milliseconds(1)));
    Fetch(m_server.Url("/list.txt"));
    EXPECT_EQ(m_listener.downloaded, 1);
    EXPECT_TRUE(m_listener.reasons.empty());
    EXPECT_EQ(m_listener.data, list);
    ASSERT_EQ(m_session->ContentLength(), int64_t(list.size()));
    // Read from the session itself after the report, which shows that the buffer is kept once the
    // listener has returned.
    EXPECT_EQ(std::string(m_session->Data(), list.size()), list);
    EXPECT_FALSE(m_session->IsFetching());

    // Only a GET for the list's path went out.
    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "GET /list.txt HTTP/1.1");
}

TEST_F(CDataDownloadSessionTest, ResponsesThatAreNoListFailWithReasonFour)
{
    struct Case {
        const char* name;
        Reply reply;
    };
    // The last case announces 16777217 bytes, one more than 16 * 1024 * 1024, and then sends no
    // body, so the header alone has to bring about the failure.
    std::vector<Case> cases = {
        {"200 without Content-Length", Reply::Ok("a.bin\n").WithoutContentLength()},
        {"200 with Content-Length 0", Reply::Ok("")},
        {"404", Reply::Status(404, "missing")},
        {"500", Reply::Status(500)},
        {"206", Reply::Status(206, "a.bin\n")},
        {"302 without Location", Reply::Status(302)},
        {"303 to another scheme", Reply::Redirect(303, "ftp://127.0.0.1/list.txt")},
        {"302 with an encoded line break", Reply::Redirect(302, "/x%0D%0ASet-Cookie:%20a=b")},
        // More than the cap: the buffer is never made.
        {"200 over 16 MiB",
         Reply::Status(200).WithoutContentLength().Header("Content-Length", "16777217").StallAfterHeaders()},
    };
    // The cases share one session, so each Start() also has to recover from the failure before it.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_listener = RecordingSessionListener();
        m_server.Route("/list.txt", c.reply);
        Fetch(m_server.Url("/list.txt"));
        ExpectFailure(CDataDownloadSession::kReasonBadResponse);
    }
}

TEST_F(CDataDownloadSessionTest, ListOfExactlySixteenMebibytesIsAccepted)
{
    // The other side of the limit from the 16777217 case above: a length equal to the cap passes.
    std::string list(size_t(CDataDownloadSession::kMaxContentLength), 'x');
    m_server.Route("/list.txt", Reply::Ok(list));
    Fetch(m_server.Url("/list.txt"));
    EXPECT_EQ(m_listener.downloaded, 1);
    EXPECT_EQ(m_session->ContentLength(), CDataDownloadSession::kMaxContentLength);
}

TEST_F(CDataDownloadSessionTest, RedirectsAreFollowedUpToTen)
{
    // /hop/N redirects to /hop/N-1 (alternating 302 and 303, absolute and relative); /hop/0 is the list.
    m_server.Route("/hop/0", Reply::Ok("list\n"));
    for (int n = 1; n <= 11; ++n) {
        std::string next = "/hop/" + std::to_string(n - 1);
        // For example, /hop/3 answers 302 with the bare path /hop/2, and /hop/2 answers 303 with
        // the full URL of /hop/1.
        m_server.Route("/hop/" + std::to_string(n),
                       Reply::Redirect(n % 2 ? 302 : 303, n % 3 ? m_server.Url(next) : next));
    }

    Fetch(m_server.Url("/hop/10"));
    EXPECT_EQ(m_listener.downloaded, 1);
    EXPECT_TRUE(m_listener.reasons.empty());
    EXPECT_EQ(m_listener.data, "list\n");
    // From /hop/10 down to /hop/0 are exactly ten steps, the most that is allowed. Url() then
    // gives the address that sent the list, not the one that was set.
    EXPECT_EQ(m_session->RedirectsFollowed(), 10);
    EXPECT_EQ(m_session->Url(), m_server.Url("/hop/0"));

    // A new Start counts afresh; eleven redirects are one too many.
    m_listener = RecordingSessionListener();
    Fetch(m_server.Url("/hop/11"));
    ExpectFailure(CDataDownloadSession::kReasonBadResponse);
}

TEST_F(CDataDownloadSessionTest, BodyCutShortFailsWithReasonSix)
{
    std::string list(1000, 'a');
    // The header promises 1000 bytes and the connection ends after 600. The partial list is thrown
    // away rather than handed over.
    m_server.Route("/list.txt", Reply::Ok(list).DropAfter(600));
    Fetch(m_server.Url("/list.txt"));
    ExpectFailure(CDataDownloadSession::kReasonClosedEarly);
}

TEST_F(CDataDownloadSessionTest, ConnectFailuresAndUnusableUrlsFailWithReasonThree)
{
    FixtureHttpServer gone;
    ASSERT_TRUE(gone.Start());
    std::string refused = gone.Url("/list.txt");
    gone.Stop();

    // A refused connection, a scheme that cannot be fetched and an empty URL end in the same way,
    // through the listener.
    for (const std::string& url : {refused, std::string("ftp://127.0.0.1/list.txt"), std::string("")}) {
        SCOPED_TRACE(url);
        m_listener = RecordingSessionListener();
        Fetch(url);
        ExpectFailure(CDataDownloadSession::kReasonConnectFailed);
    }
}

TEST_F(CDataDownloadSessionTest, HeartbeatOncePerSecondUntilTheIdleLimitEndsTheFetch)
{
    m_server.Route("/list.txt", Reply::Stall());
    m_session->SetUrl(m_server.Url("/list.txt").c_str());
    m_session->Start();
    // The clock moves only once the request is at the server, so the seconds below pass while the
    // session waits for the response.
    ASSERT_TRUE(PumpUntil([&] { return m_server.Requests().size() >= 1; }));

    for (int second = 1; second <= 3; ++second) {
        AdvanceSecond();
        // Each tick is awaited before the next second begins, so the count must rise by one for
        // every second.
        ASSERT_TRUE(PumpUntil([&] { return m_listener.ticks == second; })) << second;
        EXPECT_FALSE(m_listener.Ended());
    }
    // The idle limit is four seconds: the receive time-out ends it, and the heartbeat with it.
    ASSERT_TRUE(AdvanceUntil([&] { return m_listener.Ended(); }, 4));
    ExpectFailure(CDataDownloadSession::kReasonReceiveTimeout);
    int ticks = m_listener.ticks;
    // Three ticks are already counted, and at most two more may come before the time-out ends the
    // fetch.
    EXPECT_LE(ticks, 5);
    for (int i = 0; i < 3; ++i) {
        AdvanceSecond();
        PumpFor(250);
    }
    EXPECT_EQ(m_listener.ticks, ticks);
}

TEST_F(CDataDownloadSessionTest, NoHeartbeatAfterCompletion)
{
    m_server.Route("/list.txt", Reply::Ok("a\n"));
    Fetch(m_server.Url("/list.txt"));
    ASSERT_EQ(m_listener.downloaded, 1);
    // The response came without the test advancing the clock, so a tick here could only come from
    // a timer left running after the end.
    for (int i = 0; i < 3; ++i) {
        AdvanceSecond();
        PumpFor(250);
    }
    EXPECT_EQ(m_listener.ticks, 0);
}

TEST_F(CDataDownloadSessionTest, StartWhileFetchingEndsTheRunningFetchSilently)
{
    m_server.Route("/slow.txt", Reply::Stall());
    m_server.Route("/list.txt", Reply::Ok("fresh\n"));
    m_session->SetUrl(m_server.Url("/slow.txt").c_str());
    m_session->Start();
    ASSERT_TRUE(PumpUntil([&] { return m_server.Requests().size() >= 1; }));
    // Makes sure there is a running fetch to replace; otherwise the restart below would prove
    // nothing.
    ASSERT_TRUE(m_session->IsFetching());

    // SetUrl() and Start() are called on the busy session with no stop in between.
    Fetch(m_server.Url("/list.txt"));
    EXPECT_EQ(m_listener.downloaded, 1);
    EXPECT_EQ(m_listener.data, "fresh\n");
    // The stalled fetch was closed without a report of its own.
    PumpFor(200);
    EXPECT_TRUE(m_listener.reasons.empty());
    EXPECT_EQ(m_listener.downloaded, 1);
}

TEST_F(CDataDownloadSessionTest, HttpsFollowsHttpsButNeverGoesDownToHttp)
{
    FixtureHttpServer secure;
    ASSERT_TRUE(secure.StartTls(SuiteCa().ServerCertificate(), SuiteCa().ServerKey()));
    m_server.Route("/list.txt", Reply::Ok("plain\n"));
    secure.Route("/list.txt", Reply::Ok("secure\n"));
    // The relative target is resolved against the address of /up, so it stays on the TLS server.
    secure.Route("/up", Reply::Redirect(302, "list.txt"));
    secure.Route("/down", Reply::Redirect(302, m_server.Url("/list.txt")));

    Fetch(secure.Url("/up"));
    // The two servers send different bodies for the same path, so the text tells which one
    // answered.
    EXPECT_EQ(m_listener.data, "secure\n");
    EXPECT_TRUE(m_listener.reasons.empty());

    m_listener = RecordingSessionListener();
    Fetch(secure.Url("/down"));
    ExpectFailure(CDataDownloadSession::kReasonBadResponse);
    // The refusal has to come before any connection to the plain server; failing after the request
    // would be too late.
    EXPECT_TRUE(m_server.Requests().empty());
}

} // namespace
} // namespace qm::test
