// The content-length check against the scripted fixture server: the sum, the five-at-a-time rule, the
// three attempts, redirects, alternatives, the failure and unreachable endings, and the log lines.

#include "jobs/CContentLengthChecker.h"

#include "downloadlib/ServiceLog.h"
#include "jobs/CContentLengthCheckSession.h"
#include "tests/jobs/JobsRuntimeTest.h"
#include "tests/support/FixtureHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using Reply = FixtureHttpServer::Reply;

// Each callback leaves its mark in a member of its own, so a test can tell which ending came and
// how often. Tests reset it by assigning a fresh object over the old one: the address stays the
// same, so a checker built on it goes on reporting to the right place.
class RecordingCheckerListener : public IContentLengthCheckerEventListener {
public:
    void OnSizeCheckDone(int64_t total) override { totals.push_back(total); }
    // The URL is copied into a string at once, so the record does not depend on how long the
    // checker's pointer stays valid.
    void OnSizeCheckFailed(const char* url) override { failedUrls.emplace_back(url); }
    void OnSizeCheckUnreachable() override { ++unreachable; }

    // Adds up the three kinds of ending. A check that reported both a total and a failed URL would
    // count 2 here and break the comparison with 1 in Check().
    int Outcomes() const { return int(totals.size() + failedUrls.size()) + unreachable; }

    std::vector<int64_t> totals;
    std::vector<std::string> failedUrls;
    int unreachable = 0;
};

// The service log's text from `from` on.
std::string LogSince(size_t from)
{
    // Binary mode keeps the bytes as written, so the offset from LogSize() fits and "\r\n" can be
    // searched for literally.
    std::ifstream in(GetServiceLogPath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    // A log that is missing or has not grown past the offset gives an empty string. Without the
    // comparison, substr would throw for an offset beyond the end, such as 120 in a log of 100
    // bytes.
    return from < all.size() ? all.substr(from) : std::string();
}

// Serves as a bookmark: taken before a test acts, it keeps lines that earlier tests logged out of
// the later searches.
size_t LogSize()
{
    return LogSince(0).size();
}

// Gives one entry per recorded request, repeats included, so a test can count the attempts for a
// path as well as see their order.
std::vector<std::string> Targets(const FixtureHttpServer& server)
{
    std::vector<std::string> targets;
    for (const auto& request : server.Requests())
        targets.push_back(request.target);
    return targets;
}

class CContentLengthCheckerTest : public JobsRuntimeTest {
protected:
    // The log offset is taken last, so whatever the set-up itself logs lies before it and cannot
    // satisfy a test's search.
    void SetUp() override
    {
        JobsRuntimeTest::SetUp();
        ASSERT_TRUE(m_server.Start());
        m_checker = std::make_unique<CContentLengthChecker>(m_listener, m_lock);
        m_logStart = LogSize();
    }
    // Goes backwards through SetUp: the checker, with any probe still running, goes while the
    // server and the base runtime still exist.
    void TearDown() override
    {
        m_checker.reset();
        m_server.Stop();
        JobsRuntimeTest::TearDown();
    }

    // 512 is the answer for a URL taken into the list. It is expected for an ftp URL and for a
    // list of alternatives too, so an unusable URL shows only once the check runs.
    void Add(const std::string& text) { EXPECT_EQ(m_checker->AddUrl(text.c_str()), 512); }

    // Runs the fixture's checker to its single ending. A failed ASSERT leaves only this helper,
    // not the calling test, whose own expectations still run afterwards.
    void Check()
    {
        m_checker->Start();
        ASSERT_TRUE(PumpUntil([&] { return m_listener.Outcomes() > 0; }));
        // Goes on pumping a little after the first outcome, so that a second report would have
        // time to arrive before the count is compared with 1.
        PumpFor(50);
        EXPECT_EQ(m_listener.Outcomes(), 1);
        // Holds for failed checks too: a stalled probe for another URL has to be gone once the
        // check has ended.
        EXPECT_EQ(m_checker->ProbeCount(), 0u);
        EXPECT_FALSE(m_checker->IsChecking());
    }

    FixtureHttpServer m_server;
    RecordingCheckerListener m_listener;
    // Declared after m_listener, which it reports to, so that member destruction takes the checker
    // first.
    std::unique_ptr<CContentLengthChecker> m_checker;
    size_t m_logStart = 0;
};

TEST_F(CContentLengthCheckerTest, NoUrlsIsDoneAtOnce)
{
    m_checker->Start();
    // Nothing is pumped between Start() and this line, so the total of 0 has to be reported from
    // within Start() itself.
    EXPECT_EQ(m_listener.totals, std::vector<int64_t>{0});
    EXPECT_NE(LogSince(m_logStart).find("[TessloadLib] Start ContentLength Check file:0\r\n"), std::string::npos);
}

TEST_F(CContentLengthCheckerTest, LengthsAddUpExactlyAndEmptyFilesCountZero)
{
    // Only the header is read: a reply that never sends its body still counts.
    m_server.Route(
        "/huge.bin",
        Reply::Status(200).WithoutContentLength().Header("Content-Length", "5368709120").StallAfterHeaders());
    // Of the four replies, only /huge.bin and this one add to the sum. 5368709120 is 5 * 2^30 and
    // does not fit in 32 bits, so a narrowed size or sum would show in the expected 5368710120.
    m_server.Route("/a.bin", Reply::Ok(std::string(1000, 'a')));
    m_server.Route("/empty.bin", Reply::Ok(""));
    m_server.Route("/unsized.bin", Reply::Ok("abc").WithoutContentLength());
    for (const char* path : {"/huge.bin", "/a.bin", "/empty.bin", "/unsized.bin"})
        Add(m_server.Url(path));

    Check();
    EXPECT_EQ(m_listener.totals, std::vector<int64_t>{5368709120LL + 1000});
    EXPECT_EQ(m_checker->Total(), 5368709120LL + 1000);
    // Four, not three: the answer without a length adds nothing to the total but still completes
    // its URL.
    EXPECT_EQ(m_checker->Completed(), 4);
    // Each URL keeps its own measurement; an answer without a length measured nothing.
    EXPECT_EQ(m_checker->MeasuredSize(m_server.Url("/huge.bin")), 5368709120LL);
    // Blanks around the URL are ignored in the lookup, so the text can be passed just as a caller
    // holds it.
    EXPECT_EQ(m_checker->MeasuredSize(" " + m_server.Url("/a.bin") + "\t"), 1000);
    // A measured size of 0 differs from -1, which stands both for a URL whose answer had no length
    // and for one that was not in the list.
    EXPECT_EQ(m_checker->MeasuredSize(m_server.Url("/empty.bin")), 0);
    EXPECT_EQ(m_checker->MeasuredSize(m_server.Url("/unsized.bin")), -1);
    EXPECT_EQ(m_checker->MeasuredSize(m_server.Url("/never.bin")), -1);
    std::string log = LogSince(m_logStart);
    EXPECT_NE(log.find("[TessloadLib] Start ContentLength Check file:4\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[TessloadLib] ContentLength Check Complete file:4 sec:0\r\n"), std::string::npos) << log;
}

// With signed sizes, a probe that measures another size fails the check with its URL; matching sizes
// and URLs without a signed size count as before.
TEST_F(CContentLengthCheckerTest, AMeasuredSizeOtherThanTheSignedOneFailsTheCheck)
{
    m_server.Route("/a.bin", Reply::Ok(std::string(1000, 'a')));
    m_server.Route("/b.bin", Reply::Ok(std::string(20, 'b')));
    m_server.Route("/c.bin", Reply::Ok(std::string(3, 'c')));
    struct Case {
        const char* what;
        int64_t signedB; // -1: none
        bool fails;
    };
    const Case cases[] = {
        {"as signed", 20, false},
        {"smaller than signed", 21, true},
        {"larger than signed", 19, true},
        {"not signed", -1, false},
    };
    // The listener is cleared and the checker replaced for each case, so signed sizes and outcomes
    // of one case cannot reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_listener = RecordingCheckerListener();
        m_checker = std::make_unique<CContentLengthChecker>(m_listener, m_lock);
        for (const char* path : {"/a.bin", "/b.bin", "/c.bin"})
            Add(m_server.Url(path));
        m_checker->ExpectSignedSize(m_server.Url("/a.bin"), 1000);
        // With -1 the call is left out, so /b.bin has no signed size at all. The leading blank in
        // the URL shows that the size is matched to the added URL without regard to surrounding
        // blanks.
        if (c.signedB >= 0)
            m_checker->ExpectSignedSize(" " + m_server.Url("/b.bin"), c.signedB);
        Check();
        if (c.fails) {
            // The probe measures 20. Signed sizes of 21 and 19 both fail, so the comparison is for
            // equality and not for a minimum, and one wrong file is enough even though the other
            // two are in order.
            EXPECT_EQ(m_listener.failedUrls, std::vector<std::string>{m_server.Url("/b.bin")});
            EXPECT_TRUE(m_listener.totals.empty());
        } else {
            // 1000 + 20 + 3.
            EXPECT_EQ(m_listener.totals, std::vector<int64_t>{1023});
        }
    }
}

// 2^62 and 2^62 + 1 sum past what 64 bits hold: the check fails rather than report a wrapped total.
TEST_F(CContentLengthCheckerTest, ATotalThatDoesNotFitFailsTheCheck)
{
    // Each length fits in a signed 64-bit number by itself. Their sum is 2^63 + 1, while the
    // largest value is 2^63 - 1.
    const char* lengths[] = {"4611686018427387904", "4611686018427387905"};
    for (int i = 0; i < 2; ++i) {
        std::string path = "/big" + std::to_string(i);
        m_server.Route(path, Reply::Status(200).WithoutContentLength().Header("Content-Length", lengths[i]));
        Add(m_server.Url(path));
    }
    m_server.Route("/small", Reply::Ok("abc"));
    // Three bytes fit beside either large length, so the check can fail only when the second large
    // one is added.
    Add(m_server.Url("/small"));
    Check();
    EXPECT_TRUE(m_listener.totals.empty());
    ASSERT_EQ(m_listener.failedUrls.size(), 1u);
    // A search with rfind from position 0 tests for a prefix. Either /big0 or /big1 may be the one
    // that no longer fits, depending on which answer comes second.
    EXPECT_EQ(m_listener.failedUrls[0].rfind(m_server.Url("/big"), 0), 0u) << m_listener.failedUrls[0];
    // A sum that wrapped round would be negative, so this shows that the length that did not fit
    // was not added.
    EXPECT_GE(m_checker->Total(), 0);
    EXPECT_NE(LogSince(m_logStart).find("reason:TotalOverflow"), std::string::npos);
}

TEST_F(CContentLengthCheckerTest, AtMostFiveProbesAtOnceInListOrder)
{
    // /f0 answers; the others never do, so they keep their connections.
    m_server.Route("/f0", Reply::Ok("12345"));
    // Routes run one step ahead of the list: the first pass routes /f1 and adds /f0, the last
    // routes /f6 and adds /f5. That leaves /f6 to be added after the loop.
    for (int i = 1; i < 7; ++i) {
        m_server.Route("/f" + std::to_string(i), Reply::Stall());
        Add(m_server.Url("/f" + std::to_string(i - 1)));
    }
    Add(m_server.Url("/f6"));

    m_checker->Start();
    // /f0 finishes and makes room for /f5; /f6 waits for a probe that never finishes.
    ASSERT_TRUE(PumpUntil([&] { return m_server.Requests().size() >= 6; }));
    ASSERT_TRUE(PumpUntil([&] { return m_checker->Completed() == 1; }));
    // Time in which a sixth simultaneous probe, for /f6, would show up at the server.
    PumpFor(300);
    std::vector<std::string> targets = Targets(m_server);
    // The first five requests run side by side and may arrive in any order, so they are compared
    // as a set. The count of 6 below then rules out repeated requests.
    std::set<std::string> seen(targets.begin(), targets.end());
    EXPECT_EQ(seen, (std::set<std::string>{"/f0", "/f1", "/f2", "/f3", "/f4", "/f5"}));
    EXPECT_EQ(targets.size(), 6u);
    EXPECT_EQ(m_checker->InFlight(), 5);
    EXPECT_EQ(m_listener.Outcomes(), 0);
    // The five bytes of "12345" from /f0, not the number of probes; the stalled ones have added
    // nothing.
    EXPECT_EQ(m_checker->Total(), 5);
}

TEST_F(CContentLengthCheckerTest, SeventhProbeStartsWhenAnotherFinishesAndDoneComesAfterIt)
{
    for (int i = 0; i < 7; ++i) {
        // The sizes run from 1 to 7 and add up to 28, so a file left out or counted twice changes
        // the sum.
        m_server.Route("/f" + std::to_string(i), Reply::Ok(std::string(size_t(i + 1), 'x')));
        Add(m_server.Url("/f" + std::to_string(i)));
    }
    Check();
    EXPECT_EQ(m_listener.totals, std::vector<int64_t>{28});
    EXPECT_EQ(m_server.Requests().size(), 7u);
}

TEST_F(CContentLengthCheckerTest, TwoFailedAttemptsThenSuccessStillCounts)
{
    // The listed replies are handed out one per request, so the third attempt is the first to see
    // a length.
    m_server.Route("/flaky.bin", {Reply::Status(404), Reply::Status(500), Reply::Ok("abcd")});
    Add(m_server.Url("/flaky.bin"));
    Check();
    EXPECT_EQ(m_listener.totals, std::vector<int64_t>{4});
    EXPECT_EQ(m_server.Requests().size(), 3u);
}

TEST_F(CContentLengthCheckerTest, ThreeFailedAttemptsFailTheWholeCheck)
{
    m_server.Route("/missing.bin", Reply::Status(404));
    // This probe is still waiting when /missing.bin fails for the third time. The ProbeCount() of
    // 0 in Check() shows that it is dropped with the check.
    m_server.Route("/slow.bin", Reply::Stall());
    Add(m_server.Url("/slow.bin"));
    Add(m_server.Url("/missing.bin"));
    Check();
    EXPECT_EQ(m_listener.failedUrls, std::vector<std::string>{m_server.Url("/missing.bin")});
    std::vector<std::string> targets = Targets(m_server);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/missing.bin"), 3);
    // The file number in the log is the position in the list counted from 0, hence 1 for the
    // second URL added. The reason is the status of the last attempt.
    std::string expected =
        "[TessloadLib] ContentLength Check Failed reason:ResCode:404 file:1 url:" + m_server.Url("/missing.bin") +
        "\r\n";
    EXPECT_NE(LogSince(m_logStart).find(expected), std::string::npos) << LogSince(m_logStart);
}

TEST_F(CContentLengthCheckerTest, RedirectsUseAttempts)
{
    // One target is a bare path and the next a full URL, so both forms of Location are followed.
    m_server.Route("/one", Reply::Redirect(302, "/two"));
    m_server.Route("/two", Reply::Redirect(303, m_server.Url("/length")));
    m_server.Route("/three", Reply::Redirect(302, "/one"));
    m_server.Route("/length", Reply::Ok("123456"));

    // Two redirects, then the length on the third attempt.
    Add(m_server.Url("/one"));
    Check();
    EXPECT_EQ(m_listener.totals, std::vector<int64_t>{6});
    EXPECT_EQ(Targets(m_server), (std::vector<std::string>{"/one", "/two", "/length"}));

    // Three redirects use up the attempts.
    m_listener = RecordingCheckerListener();
    // The fixture's checker has already ended, so only this one can report to the freshly reset
    // listener.
    CContentLengthChecker checker(m_listener, m_lock);
    checker.AddUrl(m_server.Url("/three").c_str());
    checker.Start();
    ASSERT_TRUE(PumpUntil([&] { return m_listener.Outcomes() > 0; }));
    // The three attempts go to /three, /one and /two, and /length is not reached. The failure
    // names the URL that was added, not the last one asked, and the 303 in the log is the answer
    // from /two.
    EXPECT_EQ(m_listener.failedUrls, std::vector<std::string>{m_server.Url("/three")});
    EXPECT_NE(LogSince(m_logStart).find("reason:ResCode:303 file:0"), std::string::npos);
}

TEST_F(CContentLengthCheckerTest, UnusableRedirectsSendTheNextAttemptBackToTheUrl)
{
    // https never goes down to http, and a Location with a line break in it is not used.
    FixtureHttpServer secure;
    ASSERT_TRUE(secure.StartTls(SuiteCa().ServerCertificate(), SuiteCa().ServerKey()));
    m_server.Route("/plain.bin", Reply::Ok("plain"));
    m_server.Route("/split", Reply::Redirect(302, "/plain.bin%0D%0AX-Evil:%201"));
    secure.Route("/down", Reply::Redirect(302, m_server.Url("/plain.bin")));
    struct Case {
        std::string url;
        const FixtureHttpServer* answering;
    } cases[] = {{secure.Url("/down"), &secure}, {m_server.Url("/split"), &m_server}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        m_listener = RecordingCheckerListener();
        CContentLengthChecker checker(m_listener, m_lock);
        // Requests are counted as a difference, because the server's record goes on growing
        // through the test.
        size_t before = c.answering->Requests().size();
        checker.AddUrl(c.url.c_str());
        checker.Start();
        ASSERT_TRUE(PumpUntil([&] { return m_listener.Outcomes() > 0; }));
        EXPECT_EQ(m_listener.failedUrls, std::vector<std::string>{c.url});
        // Three requests, the same limit as for failed answers: a redirect that is refused still
        // uses up its attempt.
        EXPECT_EQ(c.answering->Requests().size() - before, 3u);
    }
    // /plain.bin is on this server, so a request for it would mean that one of the two redirects
    // had been followed after all.
    for (const auto& request : m_server.Requests())
        EXPECT_EQ(request.target, "/split");
}

TEST_F(CContentLengthCheckerTest, AlternativesAreTriedInOrderWithThreeAttemptsEach)
{
    // Starting and stopping a server yields a URL whose port was just given up, so connecting to
    // it is refused.
    FixtureHttpServer gone;
    ASSERT_TRUE(gone.Start());
    std::string refused = gone.Url("/b.bin");
    gone.Stop();
    m_server.Route("/a.bin", Reply::Status(404));
    m_server.Route("/c.bin", Reply::Ok("0123456789"));
    m_server.Route("/solo.bin", Reply::Ok("12"));

    // The empty entry between the two bars is skipped. The first probe gets three 404 answers,
    // then refused connections, and then 10 bytes from /c.bin.
    Add(m_server.Url("/a.bin") + "|" + refused + "||" + m_server.Url("/c.bin"));
    Add(m_server.Url("/solo.bin") + "|" + m_server.Url("/never.bin"));
    Check();
    // 10 bytes from /c.bin and 2 from /solo.bin.
    EXPECT_EQ(m_listener.totals, std::vector<int64_t>{12});
    std::vector<std::string> targets = Targets(m_server);
    std::vector<std::string> firstProbe;
    // The two URLs are probed side by side, so /solo.bin can land anywhere in the record; without
    // it the order of the first probe's requests is fixed.
    for (const std::string& target : targets)
        if (target != "/solo.bin")
            firstProbe.push_back(target);
    EXPECT_EQ(firstProbe, (std::vector<std::string>{"/a.bin", "/a.bin", "/a.bin", "/c.bin"}));
    // An alternative is only a fallback: a URL that answers is the only one asked.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/solo.bin"), 1);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/never.bin"), 0);
    EXPECT_NE(LogSince(m_logStart).find("[TessloadLib] CLCS CT(file:0)"), std::string::npos);
}

TEST_F(CContentLengthCheckerTest, UrlThatCannotBeOpenedEndsTheCheckAsUnreachable)
{
    m_server.Route("/slow.bin", Reply::Stall());
    Add(m_server.Url("/slow.bin"));
    // The list accepts this URL, and it turns out to be unusable only when its probe is opened.
    Add("ftp://127.0.0.1/x.bin");
    Check();
    // One URL that cannot be opened ends the whole check, even with /slow.bin still waiting, and
    // no failed URL is reported.
    EXPECT_EQ(m_listener.unreachable, 1);
    std::string log = LogSince(m_logStart);
    EXPECT_NE(log.find("[TessloadLib] CLCS HU(file:1)"), std::string::npos) << log;
    EXPECT_EQ(log.find("ContentLength Check Failed"), std::string::npos) << log;
}

TEST_F(CContentLengthCheckerTest, ProbesGoneWithTheCheckerReportNothing)
{
    m_server.Route("/slow.bin", Reply::Stall());
    Add(m_server.Url("/slow.bin"));
    m_checker->Start();
    // Waits until the request has reached the server, so the checker is destroyed with a probe
    // that is really running.
    ASSERT_TRUE(PumpUntil([&] { return m_server.Requests().size() >= 1; }));
    m_checker.reset();
    // The idle limit passes: no probe is left to time out and report.
    for (int i = 0; i < 5; ++i) {
        AdvanceSecond();
        PumpFor(150);
    }
    EXPECT_EQ(m_listener.Outcomes(), 0);
}

} // namespace
} // namespace qm::test
