// The direct file session against the scripted fixture server: whole files, retries and alternative
// URLs, redirects and their limits, 416, the byte bookkeeping, failed writes and a full disk.

#include "jobs/CPlatformSession.h"
#include "tests/support/PrivateTmpfs.h"
#include "tests/support/TestBytes.h"

#include "downloadlib/CJob.h"
#include "downloadlib/FileSystemUtil.h"
#include "downloadlib/ServiceLog.h"
#include "downloadlib/TessloadLib.h"
#include "jobs/HttpRedirect.h"
#include "jobs/PlatformReportRecord.h"
#include "net/nwCHttpClientExLayer.h"
#include "platform/Thread.h"
#include "tests/jobs/JobsRuntimeTest.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <vector>

namespace qm::test {
namespace {

using Reply = FixtureHttpServer::Reply;
using qm::test::RandomBytes;
using qm::test::ReadWholeFile;

// Opens the file for reading, so a link is followed, and a dangling link or an unreadable file
// counts as missing.
bool Exists(const std::string& path)
{
    return std::ifstream(path).good();
}

// Returns the whole log, including what earlier tests wrote. Tests therefore remember its size and
// look only at what comes after.
std::string ServiceLogText()
{
    return ReadWholeFile(GetServiceLogPath());
}

std::unique_ptr<JobFileRecord> Record(int32_t index, const std::string& url, const std::string& folder)
{
    auto record = std::make_unique<JobFileRecord>();
    record->index = index;
    record->url = url;
    record->folder = folder.back() == '/' ? folder : folder + "/";
    size_t slash = url.rfind('/');
    record->fileName = slash == std::string::npos ? std::string() : url.substr(slash + 1);
    std::snprintf(record->serviceName, sizeof record->serviceName, "quillmark");
    return record;
}

// Everything the session said, in order.
class SessionRecorder final : public IPlatFormSessionEventListener {
public:
    void OnSessionDone(void* run) override
    {
        // Tests pass the recorder both as the listener and as the run value, so the pointer coming
        // back must be the recorder itself.
        EXPECT_EQ(run, this);
        calls.push_back("done");
    }
    void OnSessionFailed(void* run, const char* text) override
    {
        EXPECT_EQ(run, this);
        calls.push_back(std::string("failed ") + text);
        failedUrl = text;
    }
    void OnFileDone(void* run, const PlatformSessionFile& file) override
    {
        EXPECT_EQ(run, this);
        calls.push_back("file " + file.fileName);
        // Checked for every finished file in every test that uses the recorder: a file may be
        // called done only when its received count equals its size.
        EXPECT_EQ(file.received, file.size) << file.fileName;
    }
    void OnSessionProgress(void*) override { ++progress; }
    void OnFileOpened(const char* path, void*) override { opened.push_back(path); }
    void OnSessionMessage(void*, int32_t code, const char* text) override
    {
        calls.push_back("message " + std::to_string(code) + " " + text);
    }

    // Only "done" and "failed" are ends. A message is not, so a session that stops after a
    // disk-full message never makes this true, and the disk test waits on another condition.
    bool Ended() const
    {
        for (const std::string& call : calls)
            if (call == "done" || call.rfind("failed ", 0) == 0)
                return true;
        return false;
    }
    size_t Count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const std::string& call : calls)
            n += call.rfind(prefix, 0) == 0;
        return n;
    }

    std::vector<std::string> calls;
    std::vector<std::string> opened;
    std::string failedUrl;
    int progress = 0;
};

// A test sets up routes on m_server, fills m_records through Add, optionally fills m_checked, and
// calls Run. It then compares the recorder's calls, the server's requests, the files on disk and
// the new part of the service log. Tests with several cases clear the records and the recorder
// themselves between runs.
class CPlatformSessionTest : public JobsRuntimeTest {
protected:
    void SetUp() override
    {
        JobsRuntimeTest::SetUp();
        ASSERT_TRUE(m_server.Start());
        m_logStart = ServiceLogText().size();
    }
    void TearDown() override
    {
        // The session ends first, while the server, the recorder, the records and the runtime it
        // works with still exist.
        m_session.reset();
        m_server.Stop();
        JobsRuntimeTest::TearDown();
    }

    std::string Folder(const std::string& relative = "save") const { return m_dir.Path(relative) + "/"; }

    void Add(const std::string& url, const std::string& folder = {})
    {
        // The index is the record's position in m_records, and m_checked is keyed by the same
        // number. Clearing m_records makes the next file index 0 again.
        m_records.push_back(Record(int32_t(m_records.size()), url, folder.empty() ? Folder() : folder));
    }

    // Starts the session on the records and lets the runtime run until it reports its end.
    void Run(int seconds = 60)
    {
        // The new session is constructed before the assignment destroys the one from the previous
        // case.
        m_session = std::make_unique<CPlatformSession>(&m_recorder, &m_recorder, m_lock);
        m_session->Start(m_records, m_checked);
        // An expectation and not an assertion, so after a timeout the caller's own checks still
        // run and show how far the session got.
        EXPECT_TRUE(AdvanceUntil([&] { return m_recorder.Ended(); }, seconds));
    }

    // Relies on the log only growing during a test, because substr throws when the start lies past
    // the end.
    std::string LogSinceStart() const { return ServiceLogText().substr(m_logStart); }

    // Covers all requests since the server started, so a later case has to skip those of the
    // earlier ones.
    std::vector<std::string> RequestedPaths() const
    {
        std::vector<std::string> paths;
        for (const auto& request : m_server.Requests())
            paths.push_back(request.target);
        return paths;
    }

    TempDir m_dir;
    FixtureHttpServer m_server;
    SessionRecorder m_recorder;
    std::vector<std::unique_ptr<JobFileRecord>> m_records;
    std::unique_ptr<CPlatformSession> m_session;
    std::map<int32_t, int64_t> m_checked; // the size check's measurements, by file index
    size_t m_logStart = 0;
};

TEST_F(CPlatformSessionTest, FilesArriveWholeInOrderWithARangeFromZero)
{
    // 3145745 bytes go out as twelve pieces of 256 KiB and a last one of 17, so the end of the
    // file does not fall on a piece boundary.
    std::string big = RandomBytes(3 * 1024 * 1024 + 17, 1);
    std::string small = RandomBytes(1000, 2);
    m_server.Route("/big.bin", Reply::Ok(big).InPieces(256 * 1024, std::chrono::milliseconds(1)));
    m_server.Route("/sub/small.bin", Reply::Ok(small));
    // 200 with Content-Length: 0 (no range handling): the layer never completes an empty body.
    m_server.Route("/empty.bin", Reply::Status(200, ""));
    Add(m_server.Url("/big.bin"));
    // None of these nested folders exists yet; the session has to create the whole path.
    Add(m_server.Url("/sub/small.bin"), Folder("save/new/deeper"));
    Add(m_server.Url("/empty.bin"));
    Run();

    EXPECT_EQ(m_recorder.calls, (std::vector<std::string>{"file big.bin", "file small.bin", "file empty.bin", "done"}));
    EXPECT_EQ(ReadWholeFile(Folder() + "big.bin"), big);
    EXPECT_EQ(ReadWholeFile(Folder("save/new/deeper") + "small.bin"), small);
    EXPECT_TRUE(Exists(Folder() + "empty.bin"));
    EXPECT_EQ(ReadWholeFile(Folder() + "empty.bin"), "");
    // The total runs over all files: 3145745 + 1000 + 0 = 3146745.
    EXPECT_EQ(m_session->RunningCount(), int64_t(big.size() + small.size()));
    EXPECT_EQ(m_session->CurrentFile(), nullptr);
    EXPECT_FALSE(m_session->HasConnection());
    // The exact number of progress calls depends on how the network splits the data, so only more
    // than one is asked for.
    EXPECT_GT(m_recorder.progress, 1);

    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.Header("Range"), std::optional<std::string>("bytes=0-")) << request.target;
    }
    // The listener is told the final path, although the bytes go to a ".qmpart" file until the
    // file is complete.
    EXPECT_EQ(m_recorder.opened,
              (std::vector<std::string>{Folder() + "big.bin", Folder("save/new/deeper") + "small.bin",
                                        Folder() + "empty.bin"}));

    // Every file that received bytes has a report record with its URL text and count.
    ASSERT_EQ(m_session->GetResults(nullptr), 2);
    std::vector<uint8_t> records(2 * PlatformReportRecord::kSize);
    ASSERT_EQ(m_session->GetResults(records.data()), 2);
    EXPECT_EQ(PlatformReportRecord::ReadServiceName(records.data()), "quillmark");
    EXPECT_EQ(PlatformReportRecord::ReadUrl(records.data()), m_server.Url("/big.bin"));
    EXPECT_EQ(PlatformReportRecord::ReadBytesReceived(records.data()), int64_t(big.size()));
    EXPECT_EQ(PlatformReportRecord::ReadBytesReceived(records.data() + PlatformReportRecord::kSize), 1000);
}

// The first attempt breaks off after 150 KiB, the second after 300 KiB, and the third brings all
// 400 KiB. Since a retry starts from zero, the bytes of a failed attempt must be taken off the
// count again.
TEST_F(CPlatformSessionTest, DroppedBodyIsRetriedAndCountedOnce)
{
    std::string data = RandomBytes(400 * 1024, 3);
    m_server.Route("/file.bin",
                   {Reply::Ok(data).DropAfter(150 * 1024), Reply::Ok(data).ResetAfter(300 * 1024), Reply::Ok(data)});
    Add(m_server.Url("/file.bin"));
    Run();

    EXPECT_EQ(m_recorder.calls, (std::vector<std::string>{"file file.bin", "done"}));
    EXPECT_EQ(ReadWholeFile(Folder() + "file.bin"), data);
    EXPECT_EQ(m_server.Requests().size(), 3u);
    EXPECT_EQ(m_recorder.opened.size(), 3u); // every attempt starts the file empty
    // Adding up the attempts would give up to 850 KiB; the expected total is 409600, the size of
    // the file.
    EXPECT_EQ(m_session->RunningCount(), int64_t(data.size()));
    EXPECT_EQ(m_session->Files()[0].received, int64_t(data.size()));
}

TEST_F(CPlatformSessionTest, AlternativesAreTriedThreeTimesEachInOrder)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    };
    // Each URL fails in another way; every way uses one attempt.
    std::string a = m_server.Url("/a"), b = m_server.Url("/b"), c = m_server.Url("/c");
    // In the second case the leading, doubled and closing "|" produce empty pieces that use no
    // attempt: two alternatives with three tries each make six requests.
    const std::vector<Case> cases = {
        {"three alternatives", a + "|" + b + "|" + c, {"/a", "/a", "/a", "/b", "/b", "/b", "/c", "/c", "/c"}},
        {"empty pieces dropped", "|" + a + "|||" + c + "|", {"/a", "/a", "/a", "/c", "/c", "/c"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        m_server.Route("/a", Reply::Status(500, "no"));
        m_server.Route("/b", Reply::Ok(RandomBytes(5000)).DropAfter(1000));
        m_server.Route("/c", Reply::Status(404));
        // Requests pile up over the cases. The second case starts with the first one's nine
        // already listed, and the comparison below skips that many.
        size_t before = m_server.Requests().size();
        m_records.clear();
        m_recorder = SessionRecorder();
        m_logStart = ServiceLogText().size();
        // The file name is the text after the last "/": "c" in both cases.
        Add(test.text);
        Run();
        auto paths = RequestedPaths();
        EXPECT_EQ(std::vector<std::string>(paths.begin() + long(before), paths.end()), test.expected);
        // The failure carries the alternative tried last, not the whole text with its "|" signs.
        EXPECT_EQ(m_recorder.calls, std::vector<std::string>{"failed " + c});
        EXPECT_NE(LogSinceStart().find("[TessloadLib] TryMax Over : " + c + "\r\n"), std::string::npos);
        EXPECT_FALSE(m_session->HasConnection());
        // The bytes /b delivered before breaking off do not remain in the file's count.
        EXPECT_EQ(m_session->Files()[0].received, 0);
    }
}

TEST_F(CPlatformSessionTest, RedirectsAreFollowedWithFreshAttempts)
{
    std::string data = RandomBytes(70000, 4);
    // Two failures use up two of the three tries at /start; the 303 then gives /moved three of its own,
    // two of which fail too, and the 302 after them three more at the target.
    m_server.Route("/start", {Reply::Status(500), Reply::Status(500), Reply::Redirect(303, m_server.Url("/moved"))});
    // The Location here is only a path, so it has to be resolved against the address that sent it.
    m_server.Route("/moved", {Reply::Status(500), Reply::Status(503), Reply::Redirect(302, "/dir/target.bin")});
    m_server.Route("/dir/target.bin", {Reply::Status(500), Reply::Status(500), Reply::Ok(data)});
    Add(m_server.Url("/start"));
    Run();

    EXPECT_EQ(m_recorder.calls, (std::vector<std::string>{"file start", "done"}));
    EXPECT_EQ(RequestedPaths(), (std::vector<std::string>{"/start", "/start", "/start", "/moved", "/moved", "/moved",
                                                          "/dir/target.bin", "/dir/target.bin", "/dir/target.bin"}));
    // The local name stays the one the job gave; every attempt reopened it empty.
    EXPECT_EQ(ReadWholeFile(Folder() + "start"), data);
    EXPECT_EQ(m_recorder.opened.size(), 9u);
    for (const auto& request : m_server.Requests())
        EXPECT_EQ(request.Header("Range"), std::optional<std::string>("bytes=0-"));
}

TEST_F(CPlatformSessionTest, RedirectsThatCannotBeFollowedFailTheSession)
{
    // A second server that speaks TLS is needed for the step from https down to http; the other
    // two cases run on the plain one.
    FixtureHttpServer tls;
    ASSERT_TRUE(tls.StartTls(SuiteCa().ServerCertificate(), SuiteCa().ServerKey()));
    m_server.Route("/target", Reply::Ok("plain"));
    struct Case {
        const char* name;
        std::string url;
        size_t requests; // at the server that redirects
    };
    m_server.Route("/loop", Reply::Redirect(302, "/loop"));
    m_server.Route("/nowhere", Reply::Status(302));
    tls.Route("/down", Reply::Redirect(302, m_server.Url("/target")));
    // For the loop, the first request is followed by as many redirects as the limit allows, and
    // the next redirect is refused. With a limit of ten that makes eleven requests.
    const std::vector<Case> cases = {
        {"more than ten redirects", m_server.Url("/loop"), size_t(kMaxRedirectsPerFetch) + 1},
        {"no Location", m_server.Url("/nowhere"), 1},
        {"https down to http", tls.Url("/down"), 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Requests are counted at the server that sends the redirect, chosen by the scheme of the
        // case's URL.
        FixtureHttpServer& server = test.url.rfind("https", 0) == 0 ? tls : m_server;
        size_t before = server.Requests().size();
        m_records.clear();
        m_recorder = SessionRecorder();
        m_logStart = ServiceLogText().size();
        Add(test.url);
        Run();
        // A redirect that cannot be followed fails at once: one request in the last two cases, not
        // the three a failed attempt would lead to.
        EXPECT_EQ(server.Requests().size() - before, test.requests);
        EXPECT_EQ(m_recorder.calls, std::vector<std::string>{"failed " + test.url});
        // The log text is the same whatever the redirect status was; all three cases here answer
        // 302, not 303.
        EXPECT_NE(LogSinceStart().find("[TessloadLib] eNWHSC_HTTP_SEEOTHER  : " + test.url + "\r\n"),
                  std::string::npos);
    }
    // The plain address the https server pointed to must not have been contacted at all.
    for (const auto& request : m_server.Requests())
        EXPECT_NE(request.target, "/target");
}

TEST_F(CPlatformSessionTest, RangeNotSatisfiableEndsTheFileOnlyWhenTheCheckFoundItEmpty)
{
    m_server.Route("/none.bin", Reply::RangeNotSatisfiable(0));
    m_server.Route("/next.bin", Reply::Ok("next"));
    Add(m_server.Url("/none.bin"));
    Add(m_server.Url("/next.bin"));
    // The first file was measured as empty and the second as 4 bytes. Only that measured zero
    // turns the 416 into a finished file, and the single request for it shows that no retry was
    // needed.
    m_checked = {{0, 0}, {1, 4}};
    Run();
    EXPECT_EQ(m_recorder.calls, (std::vector<std::string>{"file none.bin", "file next.bin", "done"}));
    EXPECT_EQ(RequestedPaths(), (std::vector<std::string>{"/none.bin", "/next.bin"}));
    EXPECT_TRUE(Exists(Folder() + "none.bin"));
    EXPECT_EQ(ReadWholeFile(Folder() + "none.bin"), "");
    EXPECT_EQ(ReadWholeFile(Folder() + "next.bin"), "next");

    // Measured at 200,000 bytes, or not measured at all: a 416 is a failed attempt.
    for (std::optional<int64_t> checked : {std::optional<int64_t>(200000), std::optional<int64_t>()}) {
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        m_records.clear();
        m_recorder = SessionRecorder();
        m_server.Route("/gone.bin", Reply::RangeNotSatisfiable(200000));
        Add(m_server.Url("/gone.bin"));
        m_checked.clear();
        // Without a measurement the map has no entry for the file, which is not the same as an
        // entry of 0. Only the latter may end the file on a 416.
        if (checked)
            m_checked[0] = *checked;
        Run();
        EXPECT_EQ(m_recorder.calls, std::vector<std::string>{"failed " + m_server.Url("/gone.bin")});
        EXPECT_EQ(ReadWholeFile(Folder() + "gone.bin"), "");
    }
}

// Each answer to a file measured at 200,000 bytes, three times over: the file is never done and never
// holds more than what was measured.
TEST_F(CPlatformSessionTest, OnlyExactlyTheWholeMeasuredFileIsDone)
{
    const std::string data = RandomBytes(200000, 9);
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    const std::string partial = "HTTP/1.1 206 Partial Content\r\nConnection: close\r\n";
    struct Case {
        const char* name;
        std::string answer;
    };
    // Several answers carry all 200000 right bytes and must fail all the same, because their
    // headers do not vouch for the length. The chunk size 30d40 is 200000 in hexadecimal. The
    // "other bytes" case begins at 5000 though the request starts at 0, and the 1 TiB case sends
    // twice the measured size to see whether the surplus is written.
    const Case cases[] = {
        {"negative length", head + "Content-Length: -5\r\n\r\n" + data},
        {"length not a number", head + "Content-Length: abc\r\n\r\n" + data},
        {"two lengths", head + "Content-Length: 200000\r\nContent-Length: 100\r\n\r\n" + data},
        {"no length", head + "\r\n" + data},
        {"shorter 200", head + "Content-Length: 1000\r\n\r\n" + data.substr(0, 1000)},
        {"other bytes",
         partial + "Content-Range: bytes 5000-5999/200000\r\nContent-Length: 1000\r\n\r\n" + data.substr(5000, 1000)},
        {"shorter 206",
         partial + "Content-Range: bytes 0-999/1000\r\nContent-Length: 1000\r\n\r\n" + data.substr(0, 1000)},
        {"206 without a range", partial + "Content-Length: 200000\r\n\r\n" + data},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n30d40\r\n" + data + "\r\n0\r\n\r\n"},
        {"1 TiB", head + "Content-Length: 1099511627776\r\n\r\n" + data + data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_records.clear();
        m_recorder = SessionRecorder();
        // c refers to an element of the array, so the pointer difference is the case's index. It
        // gives each case its own path and local file name, "0" to "9", and no case finds
        // leftovers of another.
        const std::string path = std::string("/hostile/") + std::to_string(&c - cases);
        m_server.Route(path, Reply::Raw(c.answer));
        Add(m_server.Url(path));
        m_checked = {{0, int64_t(data.size())}};
        size_t before = m_server.Requests().size();
        Run();
        EXPECT_EQ(m_recorder.calls, std::vector<std::string>{"failed " + m_server.Url(path)});
        EXPECT_EQ(m_server.Requests().size() - before, 3u);
        // The bytes stay under the partial name; the final name never appears.
        EXPECT_FALSE(Exists(Folder() + std::to_string(&c - cases)));
        // The optional keeps a missing partial file apart from an empty one: the file must be
        // there, even if nothing was written to it.
        std::optional<std::string> saved = ReadFileIfExists(Folder() + std::to_string(&c - cases) + ".qmpart");
        ASSERT_TRUE(saved.has_value());
        EXPECT_LE(saved->size(), data.size());
        // Even where the server sent exactly the right bytes, the partial file must not hold the
        // complete data.
        EXPECT_NE(*saved, data);
    }

    // An interim answer before the real one is passed over.
    m_records.clear();
    m_recorder = SessionRecorder();
    // Interim answers have no body, so each one ends at its blank line and the next status line
    // follows directly. Only the 200 describes the file.
    m_server.Route("/interim", Reply::Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + head +
                                          "Content-Length: 200000\r\n\r\n" + data));
    Add(m_server.Url("/interim"));
    m_checked = {{0, int64_t(data.size())}};
    Run();
    EXPECT_EQ(m_recorder.calls, (std::vector<std::string>{"file interim", "done"}));
    EXPECT_EQ(ReadFileIfExists(Folder() + "interim"), std::optional<std::string>(data));
}

TEST_F(CPlatformSessionTest, StalledAnswerTimesOutAndIsRetried)
{
    std::string data = RandomBytes(2000, 5);
    // The first answer stops after its headers and the second sends nothing at all. Both use up a
    // try, which leaves the whole file to the third and last one.
    m_server.Route("/slow", {Reply::Ok(data).StallAfterHeaders(), Reply::Stall(), Reply::Ok(data)});
    Add(m_server.Url("/slow"));
    Run();
    EXPECT_EQ(m_recorder.calls, (std::vector<std::string>{"file slow", "done"}));
    EXPECT_EQ(m_server.Requests().size(), 3u);
    EXPECT_EQ(ReadWholeFile(Folder() + "slow"), data);
}

// A header that trickles in past the header deadline is named for what it is, not as an idle answer.
TEST_F(CPlatformSessionTest, AHeaderPastItsDeadlineIsNamedAsSuch)
{
    // The header is 432 bytes long and arrives one byte every 100 ms, about 43 seconds in all.
    // Bytes keep coming, so the connection is not idle for long, while the deadline of 2000 ms
    // passes early on.
    nwCHttpClientExLayer::SetHeaderDeadlineMs(2000);
    m_server.Route("/trickle.bin", Reply::Raw("HTTP/1.1 200 OK\r\nX-Padding: " + std::string(400, 'p') + "\r\n\r\n")
                                       .InPieces(1, std::chrono::milliseconds(100)));
    Add(m_server.Url("/trickle.bin"));
    Run(120);
    // The deadline is a static setting that outlives this test, so it is put back before the
    // expectations are checked.
    nwCHttpClientExLayer::SetHeaderDeadlineMs(0);
    EXPECT_EQ(m_recorder.calls, std::vector<std::string>{"failed " + m_server.Url("/trickle.bin")});
    std::string log = LogSinceStart();
    EXPECT_NE(log.find(m_server.Url("/trickle.bin") + ": no header within 2 s"), std::string::npos) << log;
    EXPECT_EQ(log.find("no data for"), std::string::npos) << log;
}

TEST_F(CPlatformSessionTest, AFileWithoutAUsableNameFailsTheSessionBeforeAnythingStarts)
{
    // Refused are the empty name, the two names that stand for folders, and names with control
    // characters such as a tab.
    for (const char* name : {"", ".", "..", "a\001b", "tab\tname"})
        EXPECT_FALSE(CPlatformSession::IsUsableFileName(name)) << name;
    // Three dots are an ordinary name, a backslash is an ordinary character in a Linux file name,
    // and bytes outside ASCII are accepted.
    for (const char* name : {"a", "...", "Setup.run", "back\\slash", "\xed\x95\x9c.bin"})
        EXPECT_TRUE(CPlatformSession::IsUsableFileName(name)) << name;

    m_server.Route("/ok.bin", Reply::Ok("ok"));
    // The name is taken from the end of the URL, so these three give "", ".." and ".".
    for (const char* bad : {"/dir/", "/..", "/."}) {
        SCOPED_TRACE(bad);
        m_records.clear();
        m_recorder = SessionRecorder();
        // The good file comes first on purpose. That it is neither requested nor created shows
        // that the names of all files are checked before the first transfer begins.
        Add(m_server.Url("/ok.bin"));
        Add(m_server.Url(bad));
        CPlatformSession session(&m_recorder, &m_recorder, m_lock);
        session.Start(m_records);
        // Nothing is pumped after Start, so the failure must be reported from within Start itself.
        EXPECT_EQ(m_recorder.calls, std::vector<std::string>{"failed " + m_server.Url(bad)});
        EXPECT_FALSE(session.HasConnection());
        EXPECT_EQ(session.CurrentFile(), nullptr);
    }
    EXPECT_TRUE(m_server.Requests().empty());
    EXPECT_FALSE(Exists(Folder() + "ok.bin"));
}

TEST_F(CPlatformSessionTest, LocalFileThatCannotBeCreatedFailsTheSession)
{
    m_server.Route("/f.bin", Reply::Ok("data"));
    // A folder where the partial file should go.
    ASSERT_EQ(EnsureDirectoryPath(Folder() + "f.bin.qmpart/"), 1);
    Add(m_server.Url("/f.bin"));
    Run();
    EXPECT_EQ(m_recorder.calls, std::vector<std::string>{"failed " + m_server.Url("/f.bin")});
    // The local file is opened before the request goes out, so a file that cannot be created costs
    // the server nothing.
    EXPECT_TRUE(m_server.Requests().empty());
    std::string log = LogSinceStart();
    // Two lines are expected: one names the local path that could not be created, the other the
    // URL it was meant for.
    EXPECT_NE(log.find("[TessloadLib] CreateFile Failed("), std::string::npos);
    EXPECT_NE(log.find(") : " + Folder() + "f.bin.qmpart\r\n"), std::string::npos);
    EXPECT_NE(log.find("[TessloadLib] WriteFileOpen Failed : " + m_server.Url("/f.bin") + "\r\n"), std::string::npos);
}

TEST_F(CPlatformSessionTest, FailedWriteEndsTheAttemptAndTheFileIsNeverDone)
{
    // Files may grow to 64 KiB only: every write past that fails (EFBIG) while the disk has room.
    std::string data = RandomBytes(256 * 1024, 6);
    m_server.Route("/big.bin", Reply::Ok(data));
    Add(m_server.Url("/big.bin"));
    struct sigaction ignore {};
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, write returns the error instead and the session can handle it.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Limit and signal handling apply to the whole process, so they cover just this call and are
    // restored before the checks.
    Run();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_EQ(m_recorder.calls, std::vector<std::string>{"failed " + m_server.Url("/big.bin")});
    EXPECT_EQ(m_recorder.Count("message"), 0u); // not a full disk
    // A failed write counts as a failed attempt like any other, so the file gets its usual three
    // tries. A full disk, by contrast, ends the session without a retry.
    EXPECT_EQ(m_server.Requests().size(), 3u);
    EXPECT_FALSE(Exists(Folder() + "big.bin"));
    EXPECT_LT(ReadWholeFile(Folder() + "big.bin.qmpart").size(), data.size());
    EXPECT_LE(m_session->RunningCount(), 64 * 1024);
}

TEST_F(CPlatformSessionTest, StopEndsTheTransferAndSilencesTheSession)
{
    // The rate is held low so that the body is still arriving when Stop is called.
    m_server.Route("/slow.bin", Reply::Ok(RandomBytes(1024 * 1024)).Rate(64 * 1024));
    Add(m_server.Url("/slow.bin"));
    m_session = std::make_unique<CPlatformSession>(&m_recorder, &m_recorder, m_lock);
    m_session->Start(m_records);
    ASSERT_TRUE(AdvanceUntil([&] { return m_session->RunningCount() > 0; }, 30));
    m_session->Stop();
    EXPECT_TRUE(m_session->IsStopped());
    EXPECT_FALSE(m_session->HasConnection());
    // The state right after Stop is copied and compared again after four more rounds of timers and
    // pumping. A late callback or a retry would change it.
    auto calls = m_recorder.calls;
    int progress = m_recorder.progress;
    for (int i = 0; i < 4; ++i) {
        AdvanceSecond();
        PumpFor(100);
    }
    EXPECT_EQ(m_recorder.calls, calls);
    EXPECT_EQ(m_recorder.progress, progress);
    EXPECT_EQ(m_server.Requests().size(), 1u);
}

// While a file arrives it exists only under its partial name (and a stale engine record beside it is
// gone); the final name appears with the last byte.
TEST_F(CPlatformSessionTest, AHalfFileNeverWearsItsFinalName)
{
    const std::string data = RandomBytes(512 * 1024, 21);
    // Sixteen pieces, 30 ms apart, stretch the transfer to about half a second, long enough to
    // look at the folder while the file is incomplete.
    m_server.Route("/slow.bin", Reply::Ok(data).InPieces(32 * 1024, std::chrono::milliseconds(30)));
    ASSERT_TRUE(std::filesystem::create_directories(Folder()));
    ASSERT_TRUE(std::ofstream(Folder() + "slow.bin.qmresume") << "ranges of other bytes");
    ASSERT_TRUE(std::ofstream(Folder() + "slow.bin") << "an old partial file from an earlier version");
    Add(m_server.Url("/slow.bin"));
    m_session = std::make_unique<CPlatformSession>(&m_recorder, &m_recorder, m_lock);
    m_session->Start(m_records, {{0, int64_t(data.size())}});
    // Past a quarter, 131072 bytes, the transfer is well under way but not finished, so the checks
    // below see the state in between.
    ASSERT_TRUE(AdvanceUntil([&] { return m_session->RunningCount() > int64_t(data.size() / 4); }, 30));
    EXPECT_FALSE(Exists(Folder() + "slow.bin.qmresume"));
    // The older file under the final name stays as it was until the new one is complete; a broken
    // transfer therefore would not cost the user the old content.
    EXPECT_EQ(ReadWholeFile(Folder() + "slow.bin"), "an old partial file from an earlier version");
    EXPECT_GT(ReadWholeFile(Folder() + "slow.bin.qmpart").size(), 0u);
    ASSERT_TRUE(AdvanceUntil([&] { return m_recorder.Ended(); }, 60));
    EXPECT_EQ(m_recorder.calls, (std::vector<std::string>{"file slow.bin", "done"}));
    EXPECT_EQ(ReadWholeFile(Folder() + "slow.bin"), data);
    EXPECT_FALSE(Exists(Folder() + "slow.bin.qmpart"));
}

// A link planted in the save folder is never written through: under the final name the finished file
// replaces the link itself, under the partial name the file fails with its cause, and a link in the
// record's place is removed, its target left alone.
TEST_F(CPlatformSessionTest, NoWriteFollowsALinkInTheSaveFolder)
{
    const std::string precious = "the player's own file";
    const std::string victim = m_dir.Path("victim");
    struct Case {
        const char* name;
        std::string link; // the name the link is planted under
        bool done;
    };
    // A planted link under the partial name is the only case that fails, since that is the name
    // the session writes to.
    const Case cases[] = {
        {"final name", "a.bin", true},
        {"partial name", "b.bin.qmpart", false},
        {"record name", "c.bin.qmresume", true},
    };
    ASSERT_TRUE(std::filesystem::create_directories(Folder()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each case, so damage done in one would not carry over into the next.
        ASSERT_TRUE(std::ofstream(victim) << precious);
        // Cuts the link's name after ".bin" to get the name of the file to download:
        // "b.bin.qmpart" has ".bin" at 1, so the first 5 characters, "b.bin", remain.
        const std::string file = c.link.substr(0, c.link.find(".bin") + 4);
        std::filesystem::create_symlink(victim, Folder() + c.link);
        m_server.Route("/" + file, Reply::Ok("fresh bytes"));
        m_records.clear();
        m_recorder = SessionRecorder();
        Add(m_server.Url("/" + file));
        Run();
        EXPECT_EQ(ReadWholeFile(victim), precious);
        if (c.done) {
            EXPECT_EQ(m_recorder.calls, (std::vector<std::string>{"file " + file, "done"}));
            // is_symlink looks at the entry itself and does not follow it, so this shows that a
            // regular file has taken the link's place.
            EXPECT_FALSE(std::filesystem::is_symlink(Folder() + file));
            EXPECT_EQ(ReadWholeFile(Folder() + file), "fresh bytes");
            // Matters for the record name: that link must be gone as well. For the final name the
            // link and the file are the same entry, which was checked above.
            EXPECT_FALSE(std::filesystem::is_symlink(Folder() + c.link) && c.link != file);
        } else {
            EXPECT_EQ(m_recorder.calls, std::vector<std::string>{"failed " + m_server.Url("/" + file)});
            // The failed file leaves the planted link where it was, neither removed nor replaced.
            EXPECT_TRUE(std::filesystem::is_symlink(Folder() + c.link));
            EXPECT_FALSE(Exists(Folder() + file));
            EXPECT_NE(LogSinceStart().find("a link is in its place (not followed)"), std::string::npos);
        }
    }
}

// --- A full disk: a small tmpfs in a mount namespace of the thread that runs the whole runtime ---

using qm::test::WithPrivateTmpfs;

// Does without the fixture, because the runtime has to run entirely inside the thread that sees
// the small disk. The lambda therefore creates the lock and the CDax itself, and only the HTTP
// server runs outside.
TEST(CPlatformSessionDiskTest, FullDiskRaisesNoSpaceAndNothingIsDone)
{
    TempDir dir;
    std::string disk = dir.Path("disk");
    ASSERT_EQ(EnsureDirectoryPath(disk + "/"), 1);
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    // Both files together need 1200 KiB and the disk has 1024 KiB. The first one fits, and the
    // second runs out of room at about 424 KiB at the latest.
    std::string first = RandomBytes(600 * 1024, 7);
    std::string second = RandomBytes(600 * 1024, 8);
    server.Route("/first.bin", Reply::Ok(first));
    server.Route("/second.bin", Reply::Ok(second));
    server.Route("/third.bin", Reply::Ok("third"));

    // These live outside the lambda because the small disk can be read only inside it; the checks
    // after it work on the copies.
    SessionRecorder recorder;
    std::string firstOnDisk;
    size_t secondOnDisk = 0;
    bool secondFinal = true;
    bool ran = WithPrivateTmpfs(disk, 1024 * 1024, [&] {
        nwRegisterClasses();
        kmSmartPtr lock;
        // An assertion inside the lambda returns only from the lambda, not from the test.
        ASSERT_TRUE(lock.Create(KM_CLSID_MUTEX));
        CDax dax(lock);
        ASSERT_TRUE(dax.IsRunning());
        std::vector<std::unique_ptr<JobFileRecord>> records;
        for (const char* name : {"/first.bin", "/second.bin", "/third.bin"})
            records.push_back(Record(int32_t(records.size()), server.Url(name), disk + "/save/"));
        {
            CPlatformSession session(&recorder, &recorder, lock);
            session.Start(records);
            // The transfer goes on after the message; the session then stops without another report.
            EXPECT_TRUE(PumpUntil([&] { return recorder.Count("message") == 1 && !session.HasConnection(); }, 30000));
            PumpFor(300);
            EXPECT_TRUE(session.IsStopped());
            EXPECT_LT(session.RunningCount(), int64_t(first.size() + second.size()));
        }
        // Read after the session is destroyed but while the small disk is still mounted.
        firstOnDisk = ReadWholeFile(disk + "/save/first.bin");
        secondOnDisk = ReadWholeFile(disk + "/save/second.bin.qmpart").size();
        secondFinal = Exists(disk + "/save/second.bin");
    });
    // Where the system does not allow private mounts the test is skipped, since a full disk cannot
    // be produced there.
    if (!ran)
        GTEST_SKIP() << "no private mounts here";
    // The first file is reported as done before the disk fills up. The message names the file that
    // did not fit, and neither "done" nor "failed" follows it.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"file first.bin", "message 513 " + server.Url("/second.bin")}));
    EXPECT_EQ(firstOnDisk, first);
    EXPECT_GT(secondOnDisk, 0u);
    EXPECT_LT(secondOnDisk, second.size());
    EXPECT_FALSE(secondFinal);
    EXPECT_EQ(server.Requests().size(), 2u); // no retry over a full disk, no third file
}

} // namespace
} // namespace qm::test
