// The direct downloader with its real size check, file session and reporter: whole jobs against nginx
// and the fixture server, the host events they raise, progress once a second, the network check, a
// stopped job, failures, a full disk, and the library's entries running a job on it.

#include "jobs/CPlatFormDownloader.h"
#include "tests/support/CountedReads.h"
#include "tests/support/PrivateTmpfs.h"
#include "tests/support/TestBytes.h"

#include "downloadlib/CDownloadLibThread.h"
#include "downloadlib/CJob.h"
#include "downloadlib/CJobManager.h"
#include "downloadlib/FileSystemUtil.h"
#include "downloadlib/IJobDownloadEventListener.h"
#include "downloadlib/TessloadLib.h"
#include "engine-client/FileDigestReader.h"
#include "engine-client/SignedDocument.h"
#include "jobs/CJobPartsFactory.h"
#include "jobs/CPlatformReporter.h"
#include "jobs/CPlatformSession.h"
#include "net/EngineProtocol.h"
#include "platform/NetworkState.h"
#include "platform/Thread.h"
#include "tests/jobs/JobsRuntimeTest.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace qm::test {
namespace {

using Reply = FixtureHttpServer::Reply;
using qm::test::RandomBytes;
using qm::test::ReadWholeFile;

// The job manager's side: the direct downloader never calls it.
class IgnoringOwner final : public IJobDownloadEventListener {
public:
    void OnEngineFileSize(const char*, int64_t) override { ++calls; }
    void OnEngineFileProgress(const char*, int64_t) override { ++calls; }
    void OnEngineReady() override { ++calls; }
    void OnEngineUpdateFailed() override { ++calls; }
    void OnEngineLost() override { ++calls; }
    void OnJobReturned(CJob*) override { ++calls; }
    void OnPathDenied(int32_t) override { ++calls; }
    void OnEngineStatus(int32_t) override { ++calls; }
    // Counted rather than ignored, so that a test can assert that it stayed at 0.
    int calls = 0;
};

// Owns a copy of the message text, so messages can be compared after the buffer they were read
// into is gone.
struct JobMessage {
    int32_t code;
    std::string text;
    bool operator==(const JobMessage& other) const { return code == other.code && text == other.text; }
};

// The host's window: every job event, with the job's progress block as it was when the event arrived.
class JobEvents {
public:
    // Takes a reference to the pointer, not the pointer itself, so it follows the fixture when
    // NewJob() changes m_job. The window callback captures this object, which therefore must stay
    // where it is.
    explicit JobEvents(CJob*& job) : m_job(job)
    {
        m_window.onMessage = [this](const platform::Message& message) {
            if (message.msg != WM_DOWNLOADLIB_EVENT)
                return;
            int code = int(message.wparam);
            codes.push_back(code);
            // The block is read while the event is handled, because the job goes on updating its
            // figures. It belongs to the job made last, so a test with several jobs must not take
            // it for another job's.
            if (code == DLE_JOB_PROGRESS && m_job) {
                DownloadLibJobProgress block{};
                m_job->ReadProgress(block);
                progress.push_back(block);
                // The test clock counts milliseconds; whole seconds are enough to check the
                // once-a-second rule.
                progressTimes.push_back(TestClock::Get() / 1000);
            }
        };
    }
    platform::WindowHandle Window() const { return m_window.Handle(); }
    size_t Count(int code) const { return size_t(std::count(codes.begin(), codes.end(), code)); }

    // Codes in the order of arrival, from every job that NewJob() made, since they share this
    // window.
    std::vector<int> codes;
    std::vector<DownloadLibJobProgress> progress;
    std::vector<int64_t> progressTimes;

private:
    CJob*& m_job;
    RecordingWindow m_window;
};

// Lets a braced list stand as an argument of EXPECT_EQ: the parentheses of the call keep the macro
// from splitting it at the commas.
std::vector<JobMessage> Messages(std::vector<JobMessage> messages)
{
    return messages;
}

// Reading takes a message off the job's queue, so a later call returns only what has come since.
// The loop stops at the first DLM_NONE.
std::vector<JobMessage> TakeMessages(CJob& job)
{
    std::vector<JobMessage> messages;
    for (;;) {
        int32_t length = job.MessageLength();
        // With no text there is still one zero byte, so text.data() is a valid empty string.
        std::vector<char> text(size_t(length > 0 ? length : 1), '\0');
        DownloadLibJobMessage message{0, text.data()};
        job.ReadMessage(message);
        if (message.code == DLM_NONE)
            return messages;
        messages.push_back(JobMessage{message.code, text.data()});
    }
}

// Reads exactly the given number of records in their order. The caller has to know how many files
// are done; the loop does not look for an end.
std::vector<std::string> TakeFileDoneTexts(CJob& job, size_t count)
{
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
        DownloadLibFileDone record{};
        job.ReadFileDone(record);
        texts.push_back(record.text);
    }
    return texts;
}

class CPlatFormDownloaderTest : public JobsRuntimeTest {
protected:
    void SetUp() override
    {
        JobsRuntimeTest::SetUp();
        // Reports go to a port where nobody listens: they stay queued.
        ::setenv("QUILLMARK_REPORT_AGENT", "127.0.0.1:1", 1);
        m_downloader = std::make_unique<CPlatFormDownloader>(&m_owner, m_lock);
    }
    // The downloader holds plain pointers to the jobs, so it has to go before m_jobs is cleared.
    // The forced network state is lifted as well, or it would carry over into later tests.
    void TearDown() override
    {
        m_downloader.reset();
        m_jobs.clear();
        platform::SetNetworkStateForTesting(std::nullopt);
        ::unsetenv("QUILLMARK_REPORT_AGENT");
        JobsRuntimeTest::TearDown();
    }

    CJob& NewJob(DownloadLibCallback callback = nullptr)
    {
        // The handle is only a number to tell jobs apart and starts at 1, so it is not null. The
        // first job gets handle 1 and id 0.
        auto handle = reinterpret_cast<DownloadLibJob>(uintptr_t(m_jobs.size() + 1));
        m_jobs.push_back(std::make_unique<CJob>(handle, int32_t(m_jobs.size()), m_events.Window(), callback, 0));
        m_job = m_jobs.back().get();
        // The job lives behind a unique_ptr, so the reference stays valid when the vector grows
        // with later jobs.
        return *m_jobs.back();
    }

    // Adds the closing slash, so a file's path in a test is simply this folder followed by its
    // name.
    std::string Folder(const std::string& relative = "save") const { return m_dir.Path(relative) + "/"; }

    bool JobHasEnded(const CJob& job) const { return job.State() == kJobFinished || !m_downloader->HoldsJob(&job); }

    IgnoringOwner m_owner;
    TempDir m_dir;
    std::vector<std::unique_ptr<CJob>> m_jobs;
    CJob* m_job = nullptr;
    // Declared after m_job, to which it keeps a reference, and before m_downloader, which is
    // destroyed first and may still raise events until then.
    JobEvents m_events{m_job};
    std::unique_ptr<CPlatFormDownloader> m_downloader;
};

TEST_F(CPlatFormDownloaderTest, WholeJobFromNginxArrivesByteIdenticalWithItsEvents)
{
    NginxServer nginx;
    // 5 MiB and 3 bytes, so the size is no multiple of a round buffer size and a lost tail would
    // show.
    std::string big = RandomBytes(5 * 1024 * 1024 + 3, 1);
    std::string small = RandomBytes(300 * 1024, 2);
    std::string korean = "\xed\x95\x9c\xea\xb8\x80.bin"; // 한글.bin
    ASSERT_TRUE(nginx.WriteFile("files/big.bin", big));
    ASSERT_TRUE(nginx.WriteFile("files/empty.bin", ""));
    ASSERT_TRUE(nginx.WriteFile("files/sub/" + korean, small));
    ASSERT_TRUE(nginx.Start(NginxServer::Options{})) << nginx.ErrorLog();

    CJob& job = NewJob();
    ASSERT_EQ(job.AddFile(nginx.Url("/files/big.bin").c_str(), Folder().c_str()), DLR_OK);
    ASSERT_EQ(job.AddFile(nginx.Url("/files/empty.bin").c_str(), Folder().c_str()), DLR_OK);
    ASSERT_EQ(job.AddFile(nginx.Url("/files/sub/" + korean).c_str(), Folder("save/sub").c_str()), DLR_OK);
    ASSERT_EQ(m_downloader->AddJob(&job), DLR_OK);
    // A job can be on the downloader only once; the second call must leave the running job as it
    // is.
    EXPECT_EQ(m_downloader->AddJob(&job), DLR_JOB_ALREADY_QUEUED);
    EXPECT_TRUE(m_downloader->IsTicking());
    // Waits for the state and the event together, because the window message may be handled later
    // than the state changes.
    ASSERT_TRUE(AdvanceUntil([&] { return job.State() == kJobFinished && m_events.Count(DLE_JOB_DONE) == 1; }, 60));

    EXPECT_EQ(ReadWholeFile(Folder() + "big.bin"), big);
    EXPECT_EQ(ReadWholeFile(Folder() + "empty.bin"), "");
    EXPECT_EQ(ReadWholeFile(Folder("save/sub") + korean), small);

    // 513 first, one 515 per file, a last 514 right before 516, nothing after it.
    ASSERT_FALSE(m_events.codes.empty());
    EXPECT_EQ(m_events.codes.front(), DLE_JOB_SIZE);
    EXPECT_EQ(m_events.Count(DLE_FILE_DONE), 3u);
    ASSERT_GE(m_events.codes.size(), 2u);
    EXPECT_EQ(m_events.codes.back(), DLE_JOB_DONE);
    // The last progress block comes just before the end event, so the host sees 100 percent before
    // the job is reported as done.
    EXPECT_EQ(m_events.codes[m_events.codes.size() - 2], DLE_JOB_PROGRESS);
    EXPECT_EQ(m_events.Count(DLE_JOB_MESSAGE), 0u);

    DownloadLibSizeNotice notice{};
    job.ReadSizeNotice(notice);
    EXPECT_EQ(notice.fileCount, 3);
    // 5242883 + 307200 = 5550083 bytes; the empty file adds to the file count only.
    EXPECT_EQ(notice.totalBytes, int64_t(big.size() + small.size()));
    DownloadLibJobResult result{};
    job.ReadJobResult(result);
    EXPECT_EQ(result.fileCount, 3);
    EXPECT_EQ(result.filesDone, 3);
    const DownloadLibJobProgress& last = m_events.progress.back();
    EXPECT_EQ(last.doneBytes, notice.totalBytes);
    EXPECT_EQ(last.totalBytes, notice.totalBytes);
    EXPECT_EQ(last.percent, 100);
    EXPECT_EQ(last.filesDone, 3);
    EXPECT_EQ(last.fileCount, 3);

    // Each text is the URL and the saved path with a comma between them, in the order in which the
    // files were added.
    EXPECT_EQ(TakeFileDoneTexts(job, 3),
              (std::vector<std::string>{nginx.Url("/files/big.bin") + "," + Folder() + "big.bin",
                                        nginx.Url("/files/empty.bin") + "," + Folder() + "empty.bin",
                                        nginx.Url("/files/sub/" + korean) + "," + Folder("save/sub") + korean}));
    ASSERT_EQ(job.WrittenFiles().size(), 3u);
    for (const JobWrittenFile& written : job.WrittenFiles())
        EXPECT_EQ(written.done, 1) << written.path;

    // The job left the downloader; the tick is gone and the run is deleted at the next tick.
    EXPECT_FALSE(m_downloader->HoldsJob(&job));
    // The job and the tick are gone at once, but the finished run waits in the dead list, so what
    // still executes inside it does not lose its own object.
    EXPECT_FALSE(m_downloader->IsTicking());
    EXPECT_EQ(m_downloader->RunCount(), 0u);
    EXPECT_TRUE(AdvanceUntil([&] { return m_downloader->DeadRunCount() == 0; }, 3));
    // One report batch for the two files that received bytes.
    ASSERT_NE(m_downloader->Reporter(), nullptr);
    // A batch is either waiting or sent without an answer, depending on how far the reporter has
    // come, so the two counts are added.
    EXPECT_EQ(m_downloader->Reporter()->QueuedBatches() + m_downloader->Reporter()->UnacknowledgedBatches(), 1u);
    EXPECT_EQ(m_downloader->RemoveJob(&job), DLR_JOB_NOT_QUEUED);
    EXPECT_EQ(m_owner.calls, 0);
}

TEST_F(CPlatFormDownloaderTest, ProgressComesOnceASecondWithSaneFigures)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    const int64_t size = 900 * 1024;
    // The reply is slowed down so that the job lasts over several ticks; unthrottled, it might end
    // before the first progress event.
    server.Route("/slow.bin", Reply::Ok(RandomBytes(size_t(size), 3)).Rate(300 * 1024));
    CJob& job = NewJob();
    ASSERT_EQ(job.AddFile(server.Url("/slow.bin").c_str(), Folder().c_str()), DLR_OK);
    ASSERT_EQ(m_downloader->AddJob(&job), DLR_OK);
    int64_t start = TestClock::Get() / 1000;
    int advances = 0;
    ASSERT_TRUE(AdvanceUntil([&] { return m_events.Count(DLE_JOB_DONE) == 1; }, 120));
    // Seconds that passed on the test clock, not real time; they bound the number of ticks.
    advances = int(TestClock::Get() / 1000 - start);

    ASSERT_GE(m_events.progress.size(), 2u);
    // One per tick, plus the last one before 516 in the same second as a tick at most.
    EXPECT_LE(m_events.progress.size(), size_t(advances) + 1);
    // Leaves out the final event, which may fall in the same second as the tick before it. The
    // earlier ones must lie in different seconds.
    for (size_t i = 1; i + 1 < m_events.progressTimes.size(); ++i)
        EXPECT_LT(m_events.progressTimes[i - 1], m_events.progressTimes[i]) << i;

    int64_t previous = 0;
    for (const DownloadLibJobProgress& block : m_events.progress) {
        EXPECT_EQ(block.totalBytes, size);
        EXPECT_EQ(block.fileCount, 1);
        EXPECT_GT(block.doneBytes, 0);
        EXPECT_LE(block.doneBytes, size);
        // The figure may stand still between two ticks but must not go back.
        EXPECT_GE(block.doneBytes, previous);
        previous = block.doneBytes;
        // The division cuts off: 307200 of 921600 bytes gives 33, and 100 is reached only with the
        // last byte.
        EXPECT_EQ(block.percent, int32_t(block.doneBytes * 100 / size));
        EXPECT_GE(block.rateStatistic, 0);
        // In the first second no time has been counted yet, so there is no average to compare.
        // After that the rate is the average since the start, not that of the last second.
        if (block.rateStatistic > 0) {
            EXPECT_EQ(block.bytesPerSecond, int32_t(block.doneBytes / block.rateStatistic));
        }
        // With 614400 bytes left at 307200 a second this gives 2. A rate of 0 is replaced by 1, so
        // the division holds and the result is the number of bytes left.
        EXPECT_EQ(block.secondsLeft, (size - block.doneBytes) / (block.bytesPerSecond ? block.bytesPerSecond : 1));
        // While the only file is under way, its figures must equal those of the whole job. Once it
        // is done there is no current file, so they are not checked.
        if (block.filesDone == 0) {
            EXPECT_EQ(block.fileIndex, 0);
            EXPECT_STREQ(block.fileName, "slow.bin");
            EXPECT_EQ(block.fileTotalBytes, size);
            EXPECT_EQ(block.fileDoneBytes, block.doneBytes);
            EXPECT_EQ(block.filePercent, block.percent);
        }
    }
    EXPECT_EQ(m_events.progress.back().doneBytes, size);
    EXPECT_EQ(m_events.progress.back().filesDone, 1);
}

TEST_F(CPlatFormDownloaderTest, ProgressFiguresOfARun)
{
    // The run is filled in by hand and the time passed in as a number, so the figures can be
    // checked without server, session or clock.
    CPlatFormDownloader::Run run;
    run.size.totalBytes = 1000;
    run.size.fileCount = 2;
    run.startTime = 100;
    // No session yet: nothing counted, no current file.
    DownloadLibJobProgress block = CPlatFormDownloader::ComputeProgress(run, 100);
    EXPECT_EQ(block.totalBytes, 1000);
    EXPECT_EQ(block.doneBytes, 0);
    EXPECT_EQ(block.percent, 0);
    EXPECT_EQ(block.bytesPerSecond, 0);
    EXPECT_EQ(block.secondsLeft, 1000); // a rate of 0 counts as 1
    EXPECT_EQ(block.fileName[0], '\0');
    run.size.totalBytes = 0;
    // An empty job has no total to divide by, and its percentage stays 0. The elapsed time is 104
    // - 100 = 4.
    block = CPlatFormDownloader::ComputeProgress(run, 104);
    EXPECT_EQ(block.percent, 0);
    EXPECT_EQ(block.rateStatistic, 4);
}

TEST_F(CPlatFormDownloaderTest, NetworkLostReachesEveryJobAndItsReturnTheFirst)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/stall", Reply::Stall()); // the size checks wait, the jobs stay on the downloader
    CJob& first = NewJob();
    ASSERT_EQ(first.AddFile(server.Url("/stall").c_str(), Folder("a").c_str()), DLR_OK);
    CJob& second = NewJob();
    ASSERT_EQ(second.AddFile(server.Url("/stall").c_str(), Folder("b").c_str()), DLR_OK);
    ASSERT_EQ(m_downloader->AddJob(&first), DLR_OK);
    ASSERT_EQ(m_downloader->AddJob(&second), DLR_OK);

    platform::SetNetworkStateForTesting(false);
    // The loss is noticed on a tick, so a few seconds are allowed for it.
    ASSERT_TRUE(AdvanceUntil([&] { return m_downloader->NetworkLost() == 1; }, 3));
    AdvanceSecond(); // still down: nothing more
    PumpFor(300);
    // Exactly one message for each job, although another second passed with the network down: the
    // change is reported, not the state. Taking the messages here also empties both queues for the
    // second half.
    EXPECT_EQ(TakeMessages(first), Messages({JobMessage{DLM_NETWORK_LOST, ""}}));
    EXPECT_EQ(TakeMessages(second), Messages({JobMessage{DLM_NETWORK_LOST, ""}}));

    platform::SetNetworkStateForTesting(true);
    ASSERT_TRUE(AdvanceUntil([&] { return m_downloader->NetworkLost() == 0; }, 3));
    AdvanceSecond();
    PumpFor(300);
    EXPECT_EQ(TakeMessages(first), Messages({JobMessage{DLM_NETWORK_BACK, ""}}));
    // The queue was emptied above, so anything found here would be a message about the return.
    EXPECT_TRUE(TakeMessages(second).empty());
    // Neither change of the network takes a job off the downloader.
    EXPECT_TRUE(m_downloader->HoldsJob(&first));
    EXPECT_TRUE(m_downloader->HoldsJob(&second));
}

TEST_F(CPlatFormDownloaderTest, StoppedJobStopsCleanlyAndReportsWhatArrived)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/slow.bin", Reply::Ok(RandomBytes(2 * 1024 * 1024, 4)).Rate(128 * 1024));
    server.Route("/stall", Reply::Stall());
    CJob& job = NewJob();
    ASSERT_EQ(job.AddFile(server.Url("/slow.bin").c_str(), Folder().c_str()), DLR_OK);
    CJob& early = NewJob();
    ASSERT_EQ(early.AddFile(server.Url("/stall").c_str(), Folder("early").c_str()), DLR_OK);
    ASSERT_EQ(m_downloader->AddJob(&job), DLR_OK);
    ASSERT_EQ(m_downloader->AddJob(&early), DLR_OK);
    // Waits for the first bytes, so the stop below hits a download in progress and there is
    // something to report.
    ASSERT_TRUE(AdvanceUntil([&] { return job.Progress().doneBytes > 0; }, 30));

    // Stopped before any byte: nothing to report.
    EXPECT_EQ(m_downloader->RemoveJob(&early), DLR_OK);
    EXPECT_EQ(early.State(), kJobIdle);
    // Only the size check of this job had begun, and a probe's traffic is not reported.
    EXPECT_EQ(m_downloader->Reporter()->QueuedBatches() + m_downloader->Reporter()->UnacknowledgedBatches(), 0u);

    EXPECT_EQ(m_downloader->RemoveJob(&job), DLR_OK);
    EXPECT_EQ(job.State(), kJobIdle);
    EXPECT_EQ(m_downloader->RunCount(), 0u);
    EXPECT_FALSE(m_downloader->IsTicking());
    // The one batch is for the bytes the first job had received, although its file was not
    // finished.
    EXPECT_EQ(m_downloader->Reporter()->QueuedBatches() + m_downloader->Reporter()->UnacknowledgedBatches(), 1u);
    EXPECT_EQ(m_downloader->RemoveJob(&job), DLR_JOB_NOT_QUEUED);

    // Both records are noted after the stop; five more seconds must not add an event or a request
    // to them.
    size_t events = m_events.codes.size();
    size_t requests = server.Requests().size();
    for (int i = 0; i < 5; ++i) {
        AdvanceSecond();
        PumpFor(100);
    }
    EXPECT_EQ(m_events.codes.size(), events);
    EXPECT_EQ(server.Requests().size(), requests);
    EXPECT_EQ(m_downloader->DeadRunCount(), 0u);
    // The file begun before the stop stays listed but is marked as not done, so the host can tell
    // it from a complete one.
    EXPECT_EQ(job.WrittenFiles().size(), 1u);
    EXPECT_EQ(job.WrittenFiles()[0].done, 0);

    // A stopped job can be started again, from the beginning.
    ASSERT_EQ(m_downloader->AddJob(&job), DLR_OK);
    // The new run is still active at the end of the test; TearDown() destroys the downloader with
    // it.
    EXPECT_EQ(m_downloader->RunCount(), 1u);
}

// A host callback that stops the job when one event is raised: it runs inside the checker's or the
// session's own call, which must survive its run being dropped.
struct StopFromInside {
    // The callback is a plain function without an object of its own, so what it needs is kept in
    // static members that the test sets before each case.
    static int Callback(int event, void*, int32_t)
    {
        if (event == event_ && downloader_ && job_) {
            result_ = downloader_->RemoveJob(job_);
            // Clearing the pointer tells the waiting test that the stop has happened and keeps
            // later events from stopping the job twice.
            job_ = nullptr;
        }
        return 0;
    }
    static inline int event_ = 0;
    static inline CPlatFormDownloader* downloader_ = nullptr;
    static inline CJob* job_ = nullptr;
    static inline int result_ = 0;
};

TEST_F(CPlatFormDownloaderTest, HostMayStopTheJobFromInsideItsEvents)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/one.bin", Reply::Ok(RandomBytes(3000, 8)));
    server.Route("/two.bin", Reply::Ok(RandomBytes(3000, 9)));
    struct Case {
        const char* name;
        int event;
        size_t requests; // probes and downloads that reached the server
    };
    // Both probes are answered before the size notice, so stopping there leaves 2 requests.
    // Stopping at the first finished file adds its download and makes 3; the second download must
    // not start.
    const std::vector<Case> cases = {
        {"size notice, inside the size check's report", DLE_JOB_SIZE, 2},
        {"file done, inside the session's completion", DLE_FILE_DONE, 3},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        size_t before = server.Requests().size();
        CJob& job = NewJob(&StopFromInside::Callback);
        // The case's name serves as its folder, so files of one case are not there when the next
        // one starts.
        ASSERT_EQ(job.AddFile(server.Url("/one.bin").c_str(), Folder(test.name).c_str()), DLR_OK);
        ASSERT_EQ(job.AddFile(server.Url("/two.bin").c_str(), Folder(test.name).c_str()), DLR_OK);
        StopFromInside::event_ = test.event;
        StopFromInside::downloader_ = m_downloader.get();
        StopFromInside::job_ = &job;
        StopFromInside::result_ = 0;
        ASSERT_EQ(m_downloader->AddJob(&job), DLR_OK);
        ASSERT_TRUE(AdvanceUntil([&] { return StopFromInside::job_ == nullptr; }, 30));
        EXPECT_EQ(StopFromInside::result_, DLR_OK);
        EXPECT_EQ(job.State(), kJobIdle);
        EXPECT_EQ(m_downloader->RunCount(), 0u);
        // The stop runs inside a call of the run's own parts. The run is therefore only set aside
        // and is deleted on a later tick, when that call has returned.
        ASSERT_TRUE(AdvanceUntil([&] { return m_downloader->DeadRunCount() == 0; }, 5));
        for (int i = 0; i < 3; ++i) {
            AdvanceSecond();
            PumpFor(100);
        }
        EXPECT_EQ(server.Requests().size() - before, test.requests);
        EXPECT_EQ(m_events.Count(DLE_JOB_DONE), 0u);
    }
    // The static pointer outlives the test, but the downloader it points to is destroyed in
    // TearDown().
    StopFromInside::downloader_ = nullptr;
}

TEST_F(CPlatFormDownloaderTest, FailuresReachTheJobAsMessages)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/missing", Reply::Status(404));
    // The size probe learns 10 bytes; every download attempt then gets a 500.
    server.Route("/flaky.bin", {Reply::Ok(RandomBytes(10, 7)), Reply::Status(500)});
    // A failed size check: the job leaves the downloader without a result and stays running.
    CJob& unchecked = NewJob();
    ASSERT_EQ(unchecked.AddFile(server.Url("/missing").c_str(), Folder("a").c_str()), DLR_OK);
    ASSERT_EQ(m_downloader->AddJob(&unchecked), DLR_OK);
    // Here the job's leaving the downloader is the sign to wait for, since no end event is raised
    // for it.
    ASSERT_TRUE(AdvanceUntil([&] { return !m_downloader->HoldsJob(&unchecked); }, 30));
    EXPECT_EQ(TakeMessages(unchecked), Messages({JobMessage{DLM_FAILED, server.Url("/missing")}}));
    EXPECT_EQ(unchecked.State(), kJobRunning);
    EXPECT_EQ(m_downloader->RunCount(), 0u);

    // A session that runs out of tries: the job stays on the downloader until the host stops it.
    CJob& failing = NewJob();
    ASSERT_EQ(failing.AddFile(server.Url("/flaky.bin").c_str(), Folder("b").c_str()), DLR_OK);
    ASSERT_EQ(m_downloader->AddJob(&failing), DLR_OK);
    // A message waiting in the queue is the only sign of this failure, because the job neither
    // ends nor leaves.
    ASSERT_TRUE(AdvanceUntil([&] { return failing.MessageLength() > 0; }, 60));
    EXPECT_EQ(TakeMessages(failing), Messages({JobMessage{DLM_FAILED, server.Url("/flaky.bin")}}));
    EXPECT_TRUE(m_downloader->HoldsJob(&failing));
    EXPECT_EQ(failing.State(), kJobRunning);
    EXPECT_EQ(m_events.Count(DLE_JOB_DONE), 0u);
    EXPECT_EQ(m_events.Count(DLE_FILE_DONE), 0u);
    EXPECT_EQ(m_downloader->RemoveJob(&failing), DLR_OK);

    // The check measured 1000 bytes, the downloads announce 10: the file is never done. And a job with a
    // file that has no name to be saved under fails before anything is fetched.
    server.Route("/short.bin", {Reply::Ok(RandomBytes(1000, 8)), Reply::Ok(RandomBytes(10, 8))});
    server.Route("/ok.bin", Reply::Ok("ok"));
    server.Route("/dir", Reply::Ok("a listing")); // what "/dir/" asks for: the size check passes it on
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string failed;
    };
    const Case cases[] = {
        {"shorter than measured", {"/short.bin"}, "/short.bin"},
        {"no name", {"/ok.bin", "/dir/"}, "/dir/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Events of the jobs above are dropped, so the counts below belong to this case alone.
        m_events.codes.clear();
        CJob& job = NewJob();
        // The position in the array names the folder: c0 for the first case, c1 for the second.
        for (const std::string& path : c.paths)
            ASSERT_EQ(
                job.AddFile(server.Url(path).c_str(), Folder(std::string("c") + std::to_string(&c - cases)).c_str()),
                DLR_OK);
        ASSERT_EQ(m_downloader->AddJob(&job), DLR_OK);
        ASSERT_TRUE(AdvanceUntil([&] { return job.MessageLength() > 0; }, 60));
        EXPECT_EQ(TakeMessages(job), Messages({JobMessage{DLM_FAILED, server.Url(c.failed)}}));
        // The condition cannot come true, so this just lets two more seconds pass in which a late
        // event would arrive. The result is left unused for that reason.
        AdvanceUntil([] { return false; }, 2);
        EXPECT_EQ(m_events.Count(DLE_JOB_DONE), 0u);
        EXPECT_EQ(m_events.Count(DLE_FILE_DONE), 0u);
        EXPECT_NE(job.State(), kJobFinished);
        EXPECT_EQ(m_downloader->RemoveJob(&job), DLR_OK);
    }
}

// --- A full disk: the whole runtime on a thread whose mount namespace has a small tmpfs ---

using qm::test::WithPrivateTmpfs;

// A verified file already here, complete and as signed, is done without any request (no size probe,
// no download): by the engine's pieces digest while that still speaks for it, else read once when the
// job starts. Any other local copy is fetched.
TEST_F(CPlatFormDownloaderTest, ASignedCopyAlreadyHereIsDoneWithoutAnyRequest)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    const std::string good = RandomBytes(300 * 1024, 21);
    std::string tampered = good;
    // One flipped bit leaves the size as signed, so only the content or a digest can give this
    // copy away.
    tampered[1000] ^= 1;
    // Under one piece, the pieces digest is the digest of the one piece's digest.
    auto piecesOf = [](const std::string& bytes) {
        qm::engine::Sha256Digest piece = qm::engine::Sha256Of(bytes);
        return qm::engine::Sha256Of(std::string(piece.begin(), piece.end()));
    };
    struct Case {
        const char* name;
        std::string local; // "-": none
        bool fetched;
        int reads;
        bool piecesSigned = false; // a version 2 list
        std::string vouchedFor = {}; // the bytes whose pieces digest the engine's attribute holds
        bool touched = false; // after the engine noted it
    };
    // The read counts show which check decided. A wrong size, a missing file, a link and a valid
    // pieces digest need no read. A copy without a usable digest is read once, be it that none was
    // noted, that the file changed since, or that the list signs no pieces digest to compare with.
    const Case cases[] = {
        {"here.bin", good, false, 1},
        {"tampered.bin", tampered, true, 1},
        {"short.bin", good.substr(0, 1000), true, 0},
        {"missing.bin", "-", true, 0},
        {"linked.bin", "link", true, 0},
        {"vouched.bin", good, false, 0, true, good},
        {"vouched-as-other.bin", good, true, 0, true, tampered},
        {"touched.bin", good, false, 1, true, good, true},
        {"vouched-v1.bin", tampered, true, 1, false, good},
    };
    // Set up before the job starts, so the reads made while the job is being started are counted.
    CountedReads reads;
    ASSERT_EQ(EnsureDirectoryPath(Folder()), 1);
    ASSERT_TRUE(std::ofstream(m_dir.Path("elsewhere.bin")) << good);
    CJob& job = NewJob();
    for (const Case& c : cases) {
        server.Route(std::string("/") + c.name, Reply::Ok(good));
        const std::string path = Folder() + c.name;
        // The link leads to a correct copy, yet it must be fetched: what counts is a real file in
        // the folder.
        if (c.local == "link") {
            std::filesystem::create_symlink(m_dir.Path("elsewhere.bin"), path);
        } else if (c.local != "-") {
            ASSERT_TRUE(std::ofstream(path) << c.local);
        }
        if (!c.vouchedFor.empty()) {
            // An old time, so the touch below changes it even within one tick of the clock.
            timespec old[2] = {{946684800, 0}, {946684800, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
            const std::string pieces = qm::engine::ToHex(piecesOf(c.vouchedFor));
            // The identity is the size, a blank and the modification time in nanoseconds, here
            // "307200 946684800000000000". Writing the attributes does not change that time, so
            // the note still fits the file afterwards.
            const std::string identity = std::to_string(c.local.size()) + " 946684800000000000";
            if (::setxattr(path.c_str(), nwEngine::kPiecesDigestAttribute, pieces.data(), pieces.size(), 0) != 0 ||
                ::setxattr(path.c_str(), nwEngine::kIdentityAttribute, identity.data(), identity.size(), 0) != 0)
                GTEST_SKIP() << "this file system refuses user attributes";
            if (c.touched) {
                // Without given times the call sets the current one, so the noted identity no
                // longer fits and the pieces digest loses its say.
                ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
            }
        }
        ASSERT_EQ(job.AddFile(server.Url(std::string("/") + c.name).c_str(), Folder().c_str()), DLR_OK);
        // The record belongs to the file just added. It has to be completed before AddJob(),
        // because local copies are judged when the job starts.
        JobFileRecord& file = *job.Files().back();
        file.verify = true;
        auto expected = std::make_shared<SignedFileExpectation>();
        expected->entry = c.name;
        expected->size = int64_t(good.size());
        expected->sha256 = qm::engine::Sha256Of(good);
        // Left out for a version 1 list, so there is nothing to compare the engine's pieces digest
        // with and the copy has to be read.
        if (c.piecesSigned)
            expected->pieces = piecesOf(good);
        file.signedFile = expected;
    }
    ASSERT_EQ(m_downloader->AddJob(&job), DLR_OK);
    ASSERT_TRUE(AdvanceUntil([&] { return m_events.Count(DLE_JOB_DONE) == 1; }, 120));
    // A copy that does not match is no failure; it is fetched again without a message to the host.
    EXPECT_TRUE(TakeMessages(job).empty());
    // Files that were already here raise the same event as downloaded ones, so the host sees one
    // per file.
    EXPECT_EQ(m_events.Count(DLE_FILE_DONE), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t requests = 0;
        for (const auto& request : server.Requests())
            requests += request.target == std::string("/") + c.name;
        EXPECT_EQ(requests, c.fetched ? 2u : 0u); // a size probe and the download
        EXPECT_EQ(ReadWholeFile(Folder() + c.name), good);
        EXPECT_EQ(reads.Of(Folder() + c.name), c.reads);
    }
    // The download put a regular file in place of the link and did not write through it, so the
    // file it led to is unchanged.
    EXPECT_FALSE(std::filesystem::is_symlink(Folder() + "linked.bin"));
    EXPECT_EQ(ReadWholeFile(m_dir.Path("elsewhere.bin")), good);
}

TEST(CPlatFormDownloaderDiskTest, FullDiskRaisesNoSpaceAndTheFileIsNotDone)
{
    TempDir dir;
    std::string disk = dir.Path("disk");
    ASSERT_EQ(EnsureDirectoryPath(disk + "/"), 1);
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    // Each file fits the free space on its own (the size check passes), both together do not.
    server.Route("/one.bin", Reply::Ok(RandomBytes(600 * 1024, 5)));
    // Together 1200 KiB on a disk of 1024 KiB. The first file leaves less than 424 KiB, so the
    // second runs out of room in mid-download.
    server.Route("/two.bin", Reply::Ok(RandomBytes(600 * 1024, 6)));
    ::setenv("QUILLMARK_REPORT_AGENT", "127.0.0.1:1", 1);

    // These are declared outside the lambda because the checks follow after it, when the small
    // disk can no longer be looked at.
    std::vector<JobMessage> messages;
    std::vector<int> codes;
    std::vector<JobWrittenFile> written;
    int32_t state = -1;
    bool held = false;
    std::vector<std::string> names;
    // A failed ASSERT inside the lambda leaves only the lambda; the expectations after it still
    // run and show what is missing.
    bool ran = WithPrivateTmpfs(disk, 1024 * 1024, [&] {
        // The lambda builds its own runtime: the classes first, then the lock that the loop and
        // the downloader share.
        nwRegisterClasses();
        kmSmartPtr lock;
        ASSERT_TRUE(lock.Create(KM_CLSID_MUTEX));
        CDax dax(lock);
        ASSERT_TRUE(dax.IsRunning());
        RecordingWindow window;
        window.onMessage = [&](const platform::Message& message) {
            if (message.msg == WM_DOWNLOADLIB_EVENT)
                codes.push_back(int(message.wparam));
        };
        IgnoringOwner owner;
        CJob job(reinterpret_cast<DownloadLibJob>(uintptr_t(1)), 0, window.Handle(), nullptr, 0);
        ASSERT_EQ(job.AddFile(server.Url("/one.bin").c_str(), (disk + "/save/").c_str()), DLR_OK);
        ASSERT_EQ(job.AddFile(server.Url("/two.bin").c_str(), (disk + "/save/").c_str()), DLR_OK);
        {
            CPlatFormDownloader downloader(&owner, lock);
            ASSERT_EQ(downloader.AddJob(&job), DLR_OK);
            EXPECT_TRUE(PumpUntil([&] { return job.MessageLength() > 0; }, 60000));
            PumpFor(1500); // the rest of the response arrives and is dropped; no retry follows
            messages = TakeMessages(job);
            written = job.WrittenFiles();
            state = job.State();
            // The state and this are taken before RemoveJob(), which takes the job off the
            // downloader and makes it idle.
            held = downloader.HoldsJob(&job);
            // The half-written second file is gone, and with it the room it took.
            for (const auto& entry : std::filesystem::directory_iterator(disk + "/save"))
                names.push_back(entry.path().filename());
            EXPECT_EQ(downloader.RemoveJob(&job), DLR_OK);
        }
    });
    ::unsetenv("QUILLMARK_REPORT_AGENT");
    // Where no private mount can be made the values above are still at their defaults, so the test
    // is skipped rather than failed.
    if (!ran)
        GTEST_SKIP() << "no private mounts here";
    // A full disk has a message code of its own, apart from DLM_FAILED, and names the file that
    // did not fit.
    EXPECT_EQ(messages, Messages({JobMessage{DLM_NO_DISK_SPACE, server.Url("/two.bin")}}));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), DLE_FILE_DONE), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), DLE_JOB_DONE), 0);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].path, disk + "/save/one.bin");
    EXPECT_EQ(written[0].done, 1);
    EXPECT_EQ(written[1].path, disk + "/save/two.bin");
    // The entry for the second file stays in the list although the file itself has been deleted.
    EXPECT_EQ(written[1].done, 0);
    EXPECT_EQ(state, kJobRunning);
    EXPECT_TRUE(held);
    EXPECT_EQ(names, std::vector<std::string>{"one.bin"});
    EXPECT_EQ(server.Requests().size(), 4u); // two probes, two downloads
}

// --- Through the library's entries, with the parts the shared library installs ---

TEST(DirectDownloadThroughTheLibrary, JobRunsOnTheRealDirectDownloader)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    std::string data = RandomBytes(700 * 1024, 9);
    server.Route("/pack/data.bin", Reply::Ok(data));
    server.Route("/pack/Setup.run", Reply::Ok("#!/bin/sh\necho hi\n"));
    TempDir dir;
    ::setenv("QUILLMARK_REPORT_AGENT", "127.0.0.1:1", 1);
    // Has to come before DownloadLibInitialize(), so that the job manager is created with these
    // parts.
    CJobPartsFactory::Install();

    RecordingWindow host;
    ASSERT_EQ(DownloadLibInitialize(host.Handle()), DLR_OK);
    {
        CDownloadLibThread* library = CDownloadLibThread::Instance();
        ASSERT_NE(library, nullptr);
        // The block around this guard ends before any job is started, so the manager's lock is not
        // held while the job runs.
        cpCLockGuard guard(library->JobManager()->Mutex());
        EXPECT_EQ(library->JobManager()->EngineDownloader(), nullptr);
        EXPECT_NE(dynamic_cast<CPlatFormDownloader*>(library->JobManager()->DirectDownloader()), nullptr);
    }
    DownloadLibJob job = nullptr;
    ASSERT_EQ(DownloadLibCreateJob(&job), DLR_OK);
    std::string folder = dir.Path("Quillmark") + "/";
    ASSERT_EQ(DownloadLibAddFile(job, server.Url("/pack/data.bin").c_str(), folder.c_str()), DLR_OK);
    ASSERT_EQ(DownloadLibAddFile(job, server.Url("/pack/Setup.run").c_str(), folder.c_str()), DLR_OK);
    ASSERT_EQ(DownloadLibStartJob(job), DLR_OK);

    auto count = [&](int code) {
        size_t n = 0;
        for (const platform::Message& m : host.Messages())
            n += m.msg == WM_DOWNLOADLIB_EVENT && int(m.wparam) == code && m.lparam == reinterpret_cast<intptr_t>(job);
        return n;
    };
    EXPECT_TRUE(PumpUntil([&] { return count(DLE_JOB_DONE) == 1; }, 60000));
    EXPECT_EQ(count(DLE_JOB_SIZE), 1u);
    EXPECT_EQ(count(DLE_FILE_DONE), 2u);
    DownloadLibJobResult result{};
    EXPECT_EQ(DownloadLibGetJobResult(job, &result), DLR_OK);
    EXPECT_EQ(result.fileCount, 2);
    EXPECT_EQ(result.filesDone, 2);
    EXPECT_EQ(ReadWholeFile(folder + "data.bin"), data);
    EXPECT_EQ(ReadWholeFile(folder + "Setup.run"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(DownloadLibStopJob(job), DLR_FAILED); // finished jobs are no downloader's any more
    // The job is deleted before the library is shut down, while its handle still means something
    // to it.
    EXPECT_EQ(DownloadLibDeleteJob(job), DLR_OK);
    DownloadLibFinalize();
    // The factory is static and would otherwise stay installed for the tests that follow in this
    // process.
    CJobManager::SetFactory(nullptr);
    ::unsetenv("QUILLMARK_REPORT_AGENT");
}

} // namespace
} // namespace qm::test
