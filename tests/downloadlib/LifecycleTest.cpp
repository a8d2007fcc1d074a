// Bringing the library up and down: every entry in every state, the worker and its limits, the log lines.

#include "DownloadLibTestSupport.h"
#include "core/CDax.h"
#include "platform/Event.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace qm::test;

namespace {

// Only kRunning changes what ExpectEntries demands. The other three states share one set of
// answers, so they say where in the life of the library a pass is made.
enum class State { kNotInitialised, kRunning, kFailedStart, kFinalised };

// One entry, called with the job of the running state (or a handle that is no job).
struct EntryCase {
    // Shown when a check fails, but also read by ExpectEntries: the name GetCheckedTotalSize
    // selects the answer 0, and a leading G together with "Size" selects the output check.
    // Renaming an entry can therefore change what is checked.
    const char* name;
    int running; // its answer while the library runs, in the order of the table
    // The job is passed by reference so that the CreateJob entry can hand its new handle to the
    // entries after it.
    std::function<int(DownloadLibJob& job, const std::string& folder)> call;
};

// Output of the GetFileListSize and GetRemainingSize entries. ExpectEntries sets it to -7 before
// each call, so a write by a failing call shows.
int64_t g_sizeOut;

// Every entry, in an order in which each running answer follows from the ones before.
std::vector<EntryCase> EntryTable()
{
    // Static, so the lambda below can name it without a capture and it outlives the returned
    // table.
    static char buffer[16];
    // The rows form one session. The size-check URL is added before the check starts and the total
    // is read after that; CreateJob supplies the handle for the rows below it; SetResume comes
    // before StartJob and so finds a job that is not queued. The last rows start, stop and delete
    // the job, so a running pass leaves no job of its own behind.
    return {
        {"RequestFileList", DLR_OK, [](DownloadLibJob&, const std::string&) { return DownloadLibRequestFileList(); }},
        {"GetFileListSize", DLR_OK,
         [](DownloadLibJob&, const std::string&) { return DownloadLibGetFileListSize(&g_sizeOut); }},
        {"GetFileListData", DLR_FAILED,
         [](DownloadLibJob&, const std::string&) {
             // The buffer is valid, but the request made two rows earlier has delivered no data,
             // so the read fails even while the library runs.
             DownloadLibFileListData data{buffer, 1};
             return DownloadLibGetFileListData(&data);
         }},
        {"AddSizeCheckUrl", DLR_OK,
         [](DownloadLibJob&, const std::string&) { return DownloadLibAddSizeCheckUrl("http://h.example/a.bin"); }},
        {"StartSizeCheck", DLR_OK, [](DownloadLibJob&, const std::string&) { return DownloadLibStartSizeCheck(); }},
        {"GetCheckedTotalSize", 77,
         [](DownloadLibJob&, const std::string&) { return static_cast<int>(DownloadLibGetCheckedTotalSize()); }},
        {"ApplyServiceName", DLR_OK, [](DownloadLibJob&, const std::string&) { return DownloadLibApplyServiceName(); }},
        {"CreateJob", DLR_OK,
         [](DownloadLibJob& job, const std::string&) {
             // The shared handle is replaced only on success. In the states where creation must
             // fail, the later rows thus keep receiving the stale handle rather than a null one.
             DownloadLibJob fresh = nullptr;
             int result = DownloadLibCreateJob(&fresh);
             if (result == DLR_OK)
                 job = fresh;
             return result;
         }},
        {"AddFile", DLR_OK,
         [](DownloadLibJob& job, const std::string& folder) {
             return DownloadLibAddFile(job, "http://h.example/a.bin", folder.c_str());
         }},
        {"MarkFirstStart", DLR_OK,
         [](DownloadLibJob& job, const std::string&) { return DownloadLibMarkFirstStart(job); }},
        {"SetResume", DLR_JOB_NOT_QUEUED,
         [](DownloadLibJob& job, const std::string&) { return DownloadLibSetResume(job, 1); }},
        {"GetRemainingSize", DLR_OK,
         [](DownloadLibJob& job, const std::string&) { return DownloadLibGetRemainingSize(job, &g_sizeOut); }},
        {"GetSizeNotice", DLR_OK,
         [](DownloadLibJob& job, const std::string&) {
             // No event has been raised for the new job yet. Having nothing to report still
             // answers DLR_OK, here and in the reads that follow.
             DownloadLibSizeNotice notice{};
             return DownloadLibGetSizeNotice(job, &notice);
         }},
        {"GetJobProgress", DLR_OK,
         [](DownloadLibJob& job, const std::string&) {
             DownloadLibJobProgress progress{};
             return DownloadLibGetJobProgress(job, &progress);
         }},
        {"GetFileDone", DLR_OK,
         [](DownloadLibJob& job, const std::string&) {
             DownloadLibFileDone record{};
             return DownloadLibGetFileDone(job, &record);
         }},
        {"GetJobResult", DLR_OK,
         [](DownloadLibJob& job, const std::string&) {
             DownloadLibJobResult result{};
             return DownloadLibGetJobResult(job, &result);
         }},
        {"GetMessageLength", DLR_OK,
         [](DownloadLibJob& job, const std::string&) {
             int32_t length = -1;
             return DownloadLibGetMessageLength(job, &length);
         }},
        {"GetMessage", DLR_OK,
         [](DownloadLibJob& job, const std::string&) {
             DownloadLibJobMessage message{0, nullptr};
             return DownloadLibGetMessage(job, &message);
         }},
        {"StartJob", DLR_OK, [](DownloadLibJob& job, const std::string&) { return DownloadLibStartJob(job); }},
        {"StopJob", DLR_OK, [](DownloadLibJob& job, const std::string&) { return DownloadLibStopJob(job); }},
        {"DeleteJob", DLR_OK, [](DownloadLibJob& job, const std::string&) { return DownloadLibDeleteJob(job); }},
    };
}

// A network runtime of the test's own: while it runs, the library's worker cannot start another one.
class ForeignRuntime {
public:
    ForeignRuntime()
    {
        // The lock has to exist before the runtime, which is constructed from it, and it is held
        // for the whole construction.
        lock_.Create(KM_CLSID_MUTEX);
        cpCLockGuard guard(lock_.As<cpCMutex>());
        dax_ = std::make_unique<CDax>(lock_);
    }
    ~ForeignRuntime()
    {
        // The runtime is ended explicitly while the guard is held. Left to the implicit member
        // destruction, it would end after the guard had already let go of the lock.
        cpCLockGuard guard(lock_.As<cpCMutex>());
        dax_.reset();
    }
    bool IsRunning() const { return dax_->IsRunning(); }

private:
    // Declared before dax_ so that it is destroyed after it; the guards in the constructor and
    // destructor need it as well.
    kmSmartPtr lock_;
    std::unique_ptr<CDax> dax_;
};

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { ResetServiceLog(); }
    // Also ends the library when a failed ASSERT leaves a test early. Otherwise the next test
    // would find an instance still there and get DLR_ALREADY_INITIALIZED.
    void TearDown() override { DownloadLibFinalize(); }

    // Calls every entry and checks its answer for the state.
    void ExpectEntries(State state, DownloadLibJob staleJob)
    {
        // A copy, because the CreateJob row overwrites it on a running pass.
        DownloadLibJob job = staleJob;
        for (const EntryCase& entry : EntryTable()) {
            g_sizeOut = -7;
            // While running, the table's answer counts. Otherwise it is DLR_FAILED, except for
            // GetCheckedTotalSize, which returns a size rather than a result code and so answers
            // 0: after Finalize, CreateJob gives DLR_FAILED and GetCheckedTotalSize gives 0.
            int expected = state == State::kRunning                              ? entry.running
                           : std::strcmp(entry.name, "GetCheckedTotalSize") == 0 ? 0
                                                                                 : DLR_FAILED;
            EXPECT_EQ(entry.call(job, folder_.Path("down/")), expected) << entry.name;
            // Four names pass this filter, and two of them, GetFileListSize and GetRemainingSize,
            // are given g_sizeOut. The leading G keeps out AddSizeCheckUrl and StartSizeCheck.
            if (state != State::kRunning && std::strstr(entry.name, "Size") && entry.name[0] == 'G') {
                EXPECT_EQ(g_sizeOut, -7) << entry.name << " wrote its output";
            }
        }
    }

    TempDir folder_;
};

} // namespace

TEST_F(Lifecycle, EveryEntryInEveryState)
{
    auto factory = std::make_shared<TestFactory>();
    // This is the 77 that the table expects from GetCheckedTotalSize on both running passes; the
    // two numbers have to change together.
    factory->sizeCheck->total = 77;
    FactoryScope scope(factory);
    // Not null and not a job: an entry that followed the handle before checking the state of the
    // library would touch an invalid address.
    DownloadLibJob stale = reinterpret_cast<DownloadLibJob>(uintptr_t(1));

    ExpectEntries(State::kNotInitialised, stale);

    ASSERT_EQ(DownloadLibInitialize(0), DLR_OK);
    ExpectEntries(State::kRunning, nullptr);
    // The pass above deleted its own job, so another one is created to obtain a handle that was
    // real and whose job ended with the library. The later passes use it as their stale handle.
    DownloadLibJob fromRunning = nullptr;
    ASSERT_EQ(DownloadLibCreateJob(&fromRunning), DLR_OK);
    DownloadLibFinalize();

    ExpectEntries(State::kFinalised, fromRunning);

    {
        ForeignRuntime foreign;
        ASSERT_TRUE(foreign.IsRunning());
        EXPECT_EQ(DownloadLibInitialize(0), DLR_FAILED);
        // A failed start leaves its instance in place. That is why the next Initialize answers
        // DLR_ALREADY_INITIALIZED, and why Finalize is needed before another start can work.
        ASSERT_NE(CDownloadLibThread::Instance(), nullptr);
        ExpectEntries(State::kFailedStart, fromRunning);
        EXPECT_EQ(DownloadLibInitialize(0), DLR_ALREADY_INITIALIZED);
        DownloadLibFinalize();
        EXPECT_EQ(CDownloadLibThread::Instance(), nullptr);
    }
    // The failed start is gone for good: the library starts again.
    ASSERT_EQ(DownloadLibInitialize(0), DLR_OK);
    ExpectEntries(State::kRunning, nullptr);
}

TEST_F(Lifecycle, InitialiseAndFinaliseLogTheirLines)
{
    ASSERT_EQ(DownloadLibInitialize(0), DLR_OK);
    DownloadLibFinalize();
    // The order of the lines is the order of the shutdown: the worker's message loop ends first
    // and the job manager is destroyed after it. When the worker has to be abandoned, a
    // termination line stands in place of the loop's exit line.
    EXPECT_EQ(LogMessages(),
              (std::vector<std::string>{"[TessloadLib] Initialize", "[TessloadLib] Finalize Begin",
                                        "[TessloadLib] Exit GetMessage Loop", "[TessloadLib] Destroy JobManager",
                                        "[TessloadLib] Finalize End"}));
}

TEST_F(Lifecycle, DownloadersEmptyTheLogAtStartAndLogTheVersion)
{
    auto factory = std::make_shared<TestFactory>();
    factory->withEngine = true;
    FactoryScope scope(factory);
    // Has to be gone afterwards, which shows that the start empties the log and does not append to
    // it.
    WriteLog("before the start");
    ASSERT_EQ(DownloadLibInitialize(0), DLR_OK);
    // Two downloaders: the log was emptied twice, so one version line is left.
    EXPECT_EQ(LogMessages(), (std::vector<std::string>{"[TessloadLib] Launch(3.5.0.1)", "[TessloadLib] Initialize"}));
}

TEST_F(Lifecycle, SecondInitialiseLeavesTheFirstInstanceRunning)
{
    HostThread host;
    FactoryScope scope(std::make_shared<TestFactory>());
    ASSERT_EQ(DownloadLibInitialize(host.Window()), DLR_OK);
    CDownloadLibThread* first = CDownloadLibThread::Instance();
    CJobManager* manager = RunningManager();
    DownloadLibJob job = nullptr;
    ASSERT_EQ(DownloadLibCreateJob(&job), DLR_OK);
    size_t lines = LogMessages().size();

    // Passes 0 rather than the host's window. Had this call replaced the window, the path event at
    // the end of the test would not arrive.
    EXPECT_EQ(DownloadLibInitialize(0), DLR_ALREADY_INITIALIZED);
    EXPECT_EQ(CDownloadLibThread::Instance(), first);
    EXPECT_EQ(RunningManager(), manager);
    EXPECT_EQ(LogMessages().size(), lines); // nothing logged

    // Still the first window: a folder that cannot be made reaches the host.
    std::string file = folder_.Path("file");
    // A plain file now has the name that would have to be a folder, so "file/sub/" cannot be
    // created below it.
    std::ofstream(file) << "in the way";
    EXPECT_EQ(DownloadLibAddFile(job, "http://h.example/a", (file + "/sub/").c_str()), DLR_BAD_PATH);
    EXPECT_TRUE(host.WaitFor(DLE_DOWNLOAD_PATH_DENIED));
}

TEST_F(Lifecycle, FinaliseWithoutInitialiseOnlyLogs)
{
    DownloadLibFinalize();
    EXPECT_EQ(LogMessages(), (std::vector<std::string>{"[TessloadLib] Finalize Begin", "[TessloadLib] Finalize End"}));
    EXPECT_EQ(CDownloadLibThread::Instance(), nullptr);
}

TEST_F(Lifecycle, FailedStartIsLoggedWithItsResult)
{
    // Has to be alive during Initialize, since it is what makes the start fail.
    ForeignRuntime foreign;
    EXPECT_EQ(DownloadLibInitialize(0), DLR_FAILED);
    std::vector<std::string> lines = LogMessages();
    EXPECT_EQ(lines, std::vector<std::string>{"[TessloadLib] Initialize Failed : 517"});
}

TEST_F(Lifecycle, JobsLeftByTheHostGoWithTheLibrary)
{
    auto factory = std::make_shared<TestFactory>();
    FactoryScope scope(factory);
    ASSERT_EQ(DownloadLibInitialize(0), DLR_OK);
    DownloadLibJob job = nullptr;
    ASSERT_EQ(DownloadLibCreateJob(&job), DLR_OK);
    ASSERT_EQ(DownloadLibAddFile(job, "http://h.example/a.bin", folder_.Path("d/").c_str()), DLR_OK);
    ASSERT_EQ(DownloadLibStartJob(job), DLR_OK);
    DownloadLibFinalize();
    // The record is reached through the factory, which the test still owns, so it can be read
    // after the downloader itself is gone.
    EXPECT_TRUE(factory->directRecord->destroyed);
    EXPECT_EQ(factory->directRecord->ended.load(), 0); // deleted with the manager, not stopped
}

TEST_F(Lifecycle, RuntimeRunsOnTheWorkerAndEndsWithIt)
{
    auto factory = std::make_shared<TestFactory>();
    FactoryScope scope(factory);
    ASSERT_EQ(DownloadLibInitialize(0), DLR_OK);
    // Work handed to a downloader runs from the runtime's timers, so on the worker's loop.
    std::atomic<qm::platform::ThreadId> worker{0};
    ASSERT_TRUE(
        factory->direct.load()->RunOnWorkerAndWait([&](TestDownloader&) { worker = qm::platform::CurrentThreadId(); }));
    // Zero would mean that the work did not run; the next check then rules out that it ran on the
    // calling thread.
    EXPECT_NE(worker.load(), 0u);
    EXPECT_NE(worker.load(), qm::platform::CurrentThreadId());
    DownloadLibFinalize();
    EXPECT_EQ(CDownloadLibThread::Instance(), nullptr);

    // Finalize then Initialize in one process brings a working runtime back.
    auto second = std::make_shared<TestFactory>();
    FactoryScope again(second);
    ASSERT_EQ(DownloadLibInitialize(0), DLR_OK);
    EXPECT_TRUE(second->direct.load()->RunOnWorkerAndWait([](TestDownloader&) {}));
}

TEST_F(Lifecycle, StartsAndStopsBackToBack)
{
    // Each cycle builds the runtime on a new worker and ends it at once: the quit must reach a worker
    // that has only just started, and the runtime must come back every time.
    auto factory = std::make_shared<TestFactory>();
    FactoryScope scope(factory);
    HostThread host;
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_EQ(DownloadLibInitialize(host.Window()), DLR_OK) << cycle;
        // Even cycles finalise with a started job still present and odd ones with none, so ten
        // shutdowns of each kind take turns on the same factory and window.
        if (cycle % 2 == 0) {
            DownloadLibJob job = nullptr;
            ASSERT_EQ(DownloadLibCreateJob(&job), DLR_OK);
            ASSERT_EQ(DownloadLibAddFile(job, "http://h.example/a.bin", folder_.Path("c/").c_str()), DLR_OK);
            ASSERT_EQ(DownloadLibStartJob(job), DLR_OK);
        }
        DownloadLibFinalize();
        ASSERT_EQ(CDownloadLibThread::Instance(), nullptr);
    }
    EXPECT_EQ(LogMessages().back(), "[TessloadLib] Finalize End");
}

// The worker is stuck (here: in a callback) past the 3 s limit. It is abandoned with its job manager, so
// this runs in a process of its own.
namespace {

// Runs in the child process of the death test, so the outcome has to travel through the exit code.
// The checks are gathered in ok instead of leaving early, which lets the release and the clean-up
// at the end run even after a failure.
void AbandonAStuckWorker()
{
    ResetServiceLog();
    auto factory = std::make_shared<TestFactory>();
    CJobManager::SetFactory(factory);
    bool ok = DownloadLibInitialize(0) == DLR_OK;
    auto release = qm::platform::Event::Create();
    auto entered = qm::platform::Event::Create();
    // The events are captured by value, so the callback holds its own copies while it outlasts the
    // Finalize call.
    factory->direct.load()->RunOnWorker([release, entered](TestDownloader&) {
        entered->Set();
        // Far longer than the 3 s limit, so Finalize gives up first, yet bounded in case the
        // release is not reached.
        release->WaitFor(60000);
    });
    // Finalize may be called only once the worker is inside the callback. Earlier, the worker
    // might still take the quit and end normally, and nothing would be abandoned.
    ok = ok && entered->WaitFor(kWaitMs);
    DownloadLibFinalize();
    ok = ok && CDownloadLibThread::Instance() == nullptr;
    DownloadLibJob job = nullptr;
    ok = ok && DownloadLibCreateJob(&job) == DLR_FAILED;
    ok = ok && !factory->directRecord->destroyed; // left undestroyed
    std::vector<std::string> lines = LogMessages();
    std::vector<std::string> tail = {"[TessloadLib] Finalize Begin", "[TessloadLib] Force TerminateThread",
                                     "[TessloadLib] Destroy JobManager", "[TessloadLib] Finalize End"};
    // Compares the last four lines only, as the start has logged before them. The size check has
    // to come first, or end() - 4 could point before the beginning; the 4 is the length of tail.
    ok = ok && lines.size() >= tail.size() && std::equal(tail.begin(), tail.end(), lines.end() - 4);
    if (!ok) {
        for (const std::string& line : lines)
            std::fprintf(stderr, "log: %s\n", line.c_str());
    }
    release->Set();
    std::error_code ignored;
    std::filesystem::remove_all(std::getenv("XDG_DATA_HOME"), ignored); // no environment tear-down here
    // Leaves without running destructors or exit handlers, which could take down objects that the
    // abandoned worker is still using.
    _exit(ok ? 0 : 1);
}

} // namespace

TEST(LifecycleDeathTest, WorkerThatDoesNotEndIsAbandoned)
{
    // In this style the child runs the test binary afresh up to this statement, so it does not
    // inherit a forked copy of a process that had other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AbandonAStuckWorker(), ::testing::ExitedWithCode(0), "");
}
