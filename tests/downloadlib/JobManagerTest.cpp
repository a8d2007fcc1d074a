// The job manager's rules: job creation and handles, adding files and the folder rules, starting,
// stopping and deleting, the downloader choice and the engine's failure, and the non-job events.

#include "DownloadLibTestSupport.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace qm::test;

namespace {

// Keeps the factory's default parts, with which started jobs land on the direct downloader.
class Jobs : public RunningLibrary {};

class JobsWithEngine : public RunningLibrary {
protected:
    // With the engine present, a started job goes to it first, and the direct downloader takes
    // over when the engine is lost or gives the job back.
    void Configure(TestFactory& factory) override { factory.withEngine = true; }
};

class JobsWithoutParts : public RunningLibrary {
protected:
    void Configure(TestFactory& factory) override
    {
        // Leaves the manager without a direct downloader, file list session or size checker, to
        // show which entries fail for lack of one and which simply have nothing to do.
        factory.withDirect = false;
        factory.withSession = false;
        factory.withChecker = false;
    }
};

} // namespace

TEST_F(Jobs, CreationNumbersJobsAndRefusesAnOwnedPointer)
{
    DownloadLibJob first = nullptr;
    DownloadLibJob second = nullptr;
    ASSERT_EQ(DownloadLibCreateJob(&first), DLR_OK);
    ASSERT_EQ(DownloadLibCreateJob(&second), DLR_OK);
    // Numbers count up from 0 in order of creation.
    EXPECT_EQ(JobOf(first)->Number(), 0);
    EXPECT_EQ(JobOf(second)->Number(), 1);
    EXPECT_STREQ(JobOf(first)->ServiceName(), "quillmark");
    EXPECT_EQ(JobOf(first)->State(), kJobIdle);

    DownloadLibJob owned = first;
    // The variable still holds a live handle, so creation is refused: the handle is left as it was
    // and the count stays at 2. Overwriting it would lose the caller's only hold on that job.
    EXPECT_EQ(DownloadLibCreateJob(&owned), DLR_FAILED);
    EXPECT_EQ(owned, first);
    EXPECT_EQ(Manager().JobCount(), 2u);
    EXPECT_EQ(DownloadLibCreateJob(nullptr), DLR_FAILED);
}

TEST_F(Jobs, HandlesAreNeverGivenTwice)
{
    std::set<DownloadLibJob> seen;
    DownloadLibJob stale = nullptr;
    for (int i = 0; i < 200; ++i) {
        DownloadLibJob job = nullptr;
        ASSERT_EQ(DownloadLibCreateJob(&job), DLR_OK);
        // Inserting a handle already in the set answers false. Deleting each job before the next
        // is created is what makes this a real test: handles taken from freed memory or a free
        // slot would soon repeat within 200 turns.
        EXPECT_TRUE(seen.insert(job).second);
        ASSERT_EQ(DownloadLibDeleteJob(job), DLR_OK);
        stale = job;
    }
    // A deleted job's handle is no job, whatever was created after it; a stale handle passed to the
    // creation entry is simply replaced.
    DownloadLibJob fresh = stale;
    ASSERT_EQ(DownloadLibCreateJob(&fresh), DLR_OK);
    EXPECT_NE(fresh, stale);
    EXPECT_EQ(DownloadLibMarkFirstStart(stale), DLR_FAILED);
    EXPECT_EQ(DownloadLibAddFile(stale, "http://h.example/a", dir_.Path("x/").c_str()), DLR_FAILED);

    // Not even by a later library instance.
    DownloadLibFinalize();
    // Handles must stay distinct across Finalize and Initialize too, or one kept from the earlier
    // instance could name a new job. The handle in fresh was never put into the set, which is why
    // it is compared separately below.
    ASSERT_EQ(DownloadLibInitialize(host_.Window()), DLR_OK);
    DownloadLibJob next = nullptr;
    ASSERT_EQ(DownloadLibCreateJob(&next), DLR_OK);
    EXPECT_EQ(seen.count(next), 0u);
    EXPECT_NE(next, fresh);
    EXPECT_EQ(DownloadLibMarkFirstStart(fresh), DLR_FAILED);
}

TEST_F(Jobs, FolderAndUrlRules)
{
    struct Case {
        const char* url;
        std::string folder;
        int result;
        std::string storedFolder; // when added
        std::string storedName;
        std::string storedUrl;
    };
    const std::string root = dir_.Root();
    // The order of the cases matters, since they all go to one job and some are refused only
    // because of an earlier one. In the first, "/down\x" has its backslash turned into a slash and
    // a closing slash added, giving "/down/x/". The pair Same.bin and same.BIN shows that folder
    // and name are compared without regard to case.
    const Case cases[] = {
        {"http://h.example/d/a.bin", root + "/down\\x", DLR_OK, root + "/down/x/", "a.bin", "http://h.example/d/a.bin"},
        {"http://h.example/b.bin", root + "/kept/", DLR_OK, root + "/kept/", "b.bin", "http://h.example/b.bin"},
        {" \thttp://h.example/c.bin \r\n", root + "/kept/", DLR_OK, root + "/kept/", "c.bin", "http://h.example/c.bin"},
        {"noslash", root + "/kept/", DLR_OK, root + "/kept/", "", "noslash"},
        // No name: the key is the folder alone, so a second one is the same file.
        {"alsonoslash", root + "/kept/", DLR_FAILED, "", "", ""},
        {"http://h.example/Same.bin", root + "/Case/", DLR_OK, root + "/Case/", "Same.bin",
         "http://h.example/Same.bin"},
        {"http://h.example/same.BIN", root + "/case/", DLR_FAILED, "", "", ""},
        {nullptr, root + "/kept/", DLR_NO_URL, "", "", ""},
        {"", root + "/kept/", DLR_NO_URL, "", "", ""},
        {"   ", root + "/kept/", DLR_NO_URL, "", "", ""},
    };
    DownloadLibJob job = NewJob({});
    size_t added = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url ? c.url : "(null)");
        ASSERT_EQ(DownloadLibAddFile(job, c.url, c.folder.c_str()), c.result);
        CJob* record = JobOf(job);
        // A refused case leaves added alone, so a file stored in spite of the refusal would upset
        // the size check of the next accepted case.
        if (c.result != DLR_OK)
            continue;
        // The count goes up inside the assertion, so the new file's index, which starts at 0, is
        // added - 1 below.
        ASSERT_EQ(record->Files().size(), ++added);
        const JobFileRecord& file = *record->Files().back();
        EXPECT_EQ(file.index, static_cast<int32_t>(added - 1));
        EXPECT_EQ(file.folder, c.storedFolder);
        EXPECT_EQ(file.fileName, c.storedName);
        EXPECT_EQ(file.url, c.storedUrl);
        // The size is -1 until it is known, which keeps it apart from an empty file's 0.
        EXPECT_EQ(file.size, -1);
        EXPECT_STREQ(file.serviceName, "quillmark");
        // The job's folder is that of the file added last, not of the first.
        EXPECT_EQ(record->DownloadFolder(), c.storedFolder);
    }
    // The folder as given was prepared: its prefix folders exist, its last part (no "/") is a name.
    EXPECT_TRUE(fs::is_directory(root + "/down"));
    EXPECT_FALSE(fs::exists(root + "/down/x"));
    EXPECT_EQ(host_.Count(DLE_DOWNLOAD_PATH_DENIED), 0u);
}

TEST_F(Jobs, FieldLimits)
{
    DownloadLibJob job = NewJob({});
    std::string longest = dir_.Root() + "/";
    // Fills the path up to exactly the limit of 258 bytes, with no slash at its end. The stored
    // form gains one, so 259 bytes must fit there.
    longest += std::string(kMaxFolderBytes - longest.size(), 'f');
    ASSERT_EQ(longest.size(), 258u);
    EXPECT_EQ(DownloadLibAddFile(job, "http://h.example/a", longest.c_str()), DLR_OK);
    EXPECT_EQ(std::string(JobOf(job)->DownloadFolder()), longest + "/");

    // Too long: refused before anything is made on disk, and not a folder the system refused.
    std::string tooLong = dir_.Root() + "/long/" + std::string(259, 'g');
    // Cut to 259 bytes, one over the limit. The "/long" part would be created if the folder were
    // prepared before its length is checked.
    tooLong.resize(259);
    EXPECT_EQ(DownloadLibAddFile(job, "http://h.example/a", tooLong.c_str()), DLR_BAD_PATH);
    EXPECT_FALSE(fs::exists(dir_.Root() + "/long"));

    std::string folder = dir_.Path("ok/");
    // A file name of 259 bytes is the longest accepted; with 260 the URL is refused as if there
    // were none.
    EXPECT_EQ(DownloadLibAddFile(job, ("http://h.example/" + std::string(259, 'n')).c_str(), folder.c_str()), DLR_OK);
    EXPECT_EQ(DownloadLibAddFile(job, ("http://h.example/" + std::string(260, 'n')).c_str(), folder.c_str()),
              DLR_NO_URL);
    std::string url = "http://h.example/" + std::string(kMaxUrlBytes, 'u');
    // One byte over the URL limit, whatever value the constant has.
    url.resize(kMaxUrlBytes + 1);
    EXPECT_EQ(DownloadLibAddFile(job, url.c_str(), folder.c_str()), DLR_NO_URL);
    // The two files are the one in the longest folder and the one with the longest name; the
    // refused calls added nothing.
    EXPECT_EQ(JobOf(job)->Files().size(), 2u);
    EXPECT_EQ(host_.Count(DLE_DOWNLOAD_PATH_DENIED), 0u);
}

TEST_F(Jobs, FolderThatCannotBeCreatedAnswers514AndRaises528)
{
    std::string file = dir_.Path("plain-file");
    // A plain file stands where a parent folder is needed, so the system cannot create "sub"
    // beneath it.
    std::ofstream(file) << "in the way";
    DownloadLibJob job = NewJob({});
    EXPECT_EQ(DownloadLibAddFile(job, "http://h.example/a", (file + "/sub/").c_str()), DLR_BAD_PATH);
    // A null or empty folder is handled like one that cannot be created: same answer, one event
    // and one log line each, hence three in all. A folder that is too long gets the same answer
    // but no event.
    EXPECT_EQ(DownloadLibAddFile(job, "http://h.example/a", nullptr), DLR_BAD_PATH);
    EXPECT_EQ(DownloadLibAddFile(job, "http://h.example/a", ""), DLR_BAD_PATH);
    ASSERT_TRUE(host_.WaitFor(DLE_DOWNLOAD_PATH_DENIED, 3));
    for (const HostEvent& event : host_.Events())
        EXPECT_EQ(event.object, reinterpret_cast<intptr_t>(&Manager()));
    EXPECT_TRUE(JobOf(job)->Files().empty());
    std::vector<std::string> lines = LogMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[TessloadLib] download path access failed"), 3);
}

TEST_F(Jobs, StartStopAndDelete)
{
    DownloadLibJob empty = NewJob({});
    // A job without files is turned down before the downloader is asked to begin, so begun stays
    // at 0.
    EXPECT_EQ(DownloadLibStartJob(empty), DLR_FAILED);
    EXPECT_EQ(factory_->directRecord->begun.load(), 0);

    DownloadLibJob job = NewJob({"a.bin", "b.bin"});
    ASSERT_EQ(DownloadLibStartJob(job), DLR_OK);
    EXPECT_EQ(factory_->directRecord->begun.load(), 1);
    EXPECT_EQ(JobOf(job)->State(), kJobRunning);
    EXPECT_EQ(JobOf(job)->StartMark(), 1);
    // Starting twice has its own answer, so a host can tell it from a real failure, and files can
    // be added only while the job is not running.
    EXPECT_EQ(DownloadLibStartJob(job), DLR_JOB_ALREADY_QUEUED);
    EXPECT_EQ(DownloadLibAddFile(job, "http://h.example/c.bin", FolderOf(2).c_str()), DLR_FAILED); // running

    EXPECT_EQ(DownloadLibStopJob(job), DLR_OK);
    EXPECT_EQ(factory_->directRecord->ended.load(), 1);
    EXPECT_EQ(JobOf(job)->State(), kJobIdle);
    // No downloader holds it now: stop fails, delete still works.
    EXPECT_EQ(DownloadLibStopJob(job), DLR_FAILED);
    EXPECT_EQ(DownloadLibDeleteJob(job), DLR_OK);
    // Once deleted, the handle no longer leads to a record, so a second delete fails instead of
    // touching a freed job.
    EXPECT_EQ(JobOf(job), nullptr);
    EXPECT_EQ(DownloadLibDeleteJob(job), DLR_FAILED);

    // Deleting a running job takes it off its downloader first.
    DownloadLibJob running = StartedJob();
    EXPECT_EQ(DownloadLibDeleteJob(running), DLR_OK);
    // The earlier stop counted 1; this delete ends the running job itself and makes it 2.
    EXPECT_EQ(factory_->directRecord->ended.load(), 2);
    EXPECT_TRUE(Direct().Jobs().empty());
}

TEST_F(Jobs, AFailedBeginLeavesTheJobOnTheDownloader)
{
    // The downloader's begin fails, and that result reaches the caller, yet the job was already
    // attached. The successful stop proves it: after a failed start the job is still held until it
    // is stopped or deleted.
    factory_->directRecord->beginResult = DLR_FAILED;
    DownloadLibJob job = NewJob();
    EXPECT_EQ(DownloadLibStartJob(job), DLR_FAILED);
    EXPECT_EQ(DownloadLibStopJob(job), DLR_OK);
}

TEST_F(Jobs, RemainingSize)
{
    DownloadLibJob job = StartedJob();
    int64_t bytes = -1;
    factory_->sizeCheck->total = 0;
    EXPECT_EQ(DownloadLibGetRemainingSize(job, &bytes), DLR_FAILED); // no size checker yet
    ASSERT_EQ(DownloadLibAddSizeCheckUrl("http://h.example/a.bin"), DLR_OK);
    factory_->sizeCheck->total = 900;
    // The job has no progress yet, so the answer is the size checker's total of 900.
    EXPECT_EQ(DownloadLibGetRemainingSize(job, &bytes), DLR_OK);
    EXPECT_EQ(bytes, 900);
    // The handle with all bits set is accepted although it names no job, and answers with the
    // checked total too.
    EXPECT_EQ(DownloadLibGetRemainingSize(reinterpret_cast<DownloadLibJob>(uintptr_t(-1)), &bytes), DLR_OK);
    EXPECT_EQ(bytes, 900);

    CJob* record = JobOf(job);
    // Progress is set on the worker, where a downloader's updates come from.
    OnWorker([record](TestDownloader& d) {
        DownloadLibJobProgress progress{};
        progress.totalBytes = 100;
        progress.doneBytes = 30;
        d.UpdateJobProgress(record, progress);
    });
    EXPECT_EQ(DownloadLibGetRemainingSize(job, &bytes), DLR_OK);
    // Once the job has a total of its own, that replaces the checked one: 100 - 30 = 70, not 900.
    EXPECT_EQ(bytes, 70);
    EXPECT_EQ(DownloadLibGetRemainingSize(job, nullptr), DLR_FAILED);
}

TEST_F(Jobs, TheTickPollsEveryJobAndPostsProgressOfRunningJobsWithBytes)
{
    // This job never reports bytes. The tick still polls it but posts no progress for it, so the
    // events below may name only the busy one.
    DownloadLibJob quiet = StartedJob();
    DownloadLibJob busy = StartedJob();
    EXPECT_TRUE(Direct().IsTicking());
    CJob* busyJob = JobOf(busy);
    OnWorker([busyJob](TestDownloader& d) {
        DownloadLibJobProgress progress{};
        progress.totalBytes = 10;
        progress.doneBytes = 5;
        d.UpdateJobProgress(busyJob, progress);
        d.SetNetworkLost(1);
    });
    // Two progress events mean at least two ticks, and each tick polls both jobs, which gives the
    // four polls expected below.
    ASSERT_TRUE(host_.WaitFor(DLE_JOB_PROGRESS, 2));
    for (const HostEvent& event : host_.Events()) {
        if (event.code == DLE_JOB_PROGRESS) {
            EXPECT_EQ(event.object, reinterpret_cast<intptr_t>(busy));
        }
    }
    EXPECT_GE(factory_->directRecord->polled.load(), 4);

    // Adding a job clears the network-lost state; the tick ends with the last job.
    DownloadLibJob third = StartedJob();
    // The flag was set to 1 on the worker above; starting the third job puts it back to 0.
    EXPECT_EQ(Direct().NetworkLost(), 0);
    for (DownloadLibJob job : {quiet, busy, third})
        ASSERT_EQ(DownloadLibStopJob(job), DLR_OK);
    EXPECT_FALSE(Direct().IsTicking());
    // Read once ticking has ended, so any later rise would come from a tick that outlived the last
    // job.
    int polled = factory_->directRecord->polled.load();
    // A stopped job with bytes posts nothing more (its state is idle).
    OnWorker([](TestDownloader&) {});
    EXPECT_EQ(factory_->directRecord->polled.load(), polled);
}

TEST_F(JobsWithoutParts, EntriesThatNeedAMissingPartFail)
{
    DownloadLibJob job = NewJob();
    // With neither engine nor direct downloader the job stays unqueued, which is why the stop
    // further down fails while the delete still works.
    EXPECT_EQ(DownloadLibStartJob(job), DLR_FAILED);
    EXPECT_EQ(DownloadLibSetResume(job, 1), DLR_FAILED);
    EXPECT_EQ(DownloadLibRequestFileList(), DLR_FAILED);
    int64_t size = -1;
    EXPECT_EQ(DownloadLibGetFileListSize(&size), DLR_FAILED);
    EXPECT_EQ(DownloadLibAddSizeCheckUrl("http://h.example/a"), DLR_FAILED);
    // Entries with nothing to act on answer OK, or a total of 0, instead of failing; a host may
    // call them without knowing whether a checker exists.
    EXPECT_EQ(DownloadLibStartSizeCheck(), DLR_OK);
    EXPECT_EQ(DownloadLibGetCheckedTotalSize(), 0);
    EXPECT_EQ(DownloadLibGetRemainingSize(job, &size), DLR_FAILED);
    EXPECT_EQ(DownloadLibApplyServiceName(), DLR_OK);
    EXPECT_EQ(DownloadLibStopJob(job), DLR_FAILED);
    EXPECT_EQ(DownloadLibDeleteJob(job), DLR_OK);
}

TEST_F(Jobs, FileListAndSizeCheckReachTheirParts)
{
    ::setenv(qm::settings::kFileListUrlVariable, "http://list.example/pellam_list.txt", 1);
    EXPECT_EQ(DownloadLibRequestFileList(), DLR_OK);
    ::unsetenv(qm::settings::kFileListUrlVariable);
    // The variable is gone by now, so this request falls back to the built-in address. Finding
    // that address in the record after two starts shows that the variable is looked up at each
    // request and not remembered.
    EXPECT_EQ(DownloadLibRequestFileList(), DLR_OK);
    {
        std::lock_guard<std::mutex> hold(factory_->fileList->mutex);
        EXPECT_EQ(factory_->fileList->starts, 2);
        EXPECT_EQ(factory_->fileList->url,
                  "http://dl.quillmark.example/Quillmark/Install/LocalInstaller/pellam_list.txt");
    }

    // Answers OK but starts nothing: the count of starts at the end is 1, from the second call
    // alone.
    EXPECT_EQ(DownloadLibStartSizeCheck(), DLR_OK); // no checker yet
    EXPECT_EQ(DownloadLibAddSizeCheckUrl("http://h.example/a"), DLR_OK);
    // The text with "|" reaches the checker as a single entry; the manager does not split it.
    EXPECT_EQ(DownloadLibAddSizeCheckUrl("http://h.example/b|http://m.example/b"), DLR_OK);
    EXPECT_EQ(DownloadLibStartSizeCheck(), DLR_OK);
    // Too large for 32 bits, so a narrower type anywhere on the way would change the value.
    factory_->sizeCheck->total = 1234567890123;
    EXPECT_EQ(DownloadLibGetCheckedTotalSize(), 1234567890123);
    {
        std::lock_guard<std::mutex> hold(factory_->sizeCheck->mutex);
        EXPECT_EQ(factory_->sizeCheck->urls,
                  (std::vector<std::string>{"http://h.example/a", "http://h.example/b|http://m.example/b"}));
        EXPECT_EQ(factory_->sizeCheck->starts, 1);
    }

    IDataDownloadSessionEventListener* list = factory_->fileList->listener;
    IContentLengthCheckerEventListener* check = factory_->sizeCheck->listener;
    // The parts report on the worker, so their listeners are called from there. Six calls give six
    // events in the same order; a failed check and an unreachable one end in the same code.
    OnWorker([list, check](TestDownloader&) {
        list->OnDataDownloadTick();
        list->OnDataDownloaded("x", 1);
        list->OnDataDownloadFailed(4);
        check->OnSizeCheckDone(10);
        check->OnSizeCheckFailed("http://h.example/a");
        check->OnSizeCheckUnreachable();
    });
    // The second failure event is the last one raised, so after it the list of codes is complete.
    ASSERT_TRUE(host_.WaitFor(DLE_SIZE_CHECK_FAILED, 2));
    EXPECT_EQ(host_.Codes(), (std::vector<int>{DLE_FILE_LIST_TICK, DLE_FILE_LIST_READY, DLE_FILE_LIST_FAILED,
                                               DLE_SIZE_CHECK_DONE, DLE_SIZE_CHECK_FAILED, DLE_SIZE_CHECK_FAILED}));
    for (const HostEvent& event : host_.Events())
        EXPECT_EQ(event.object, 0);
}

TEST_F(Jobs, EngineEventsKeepTheirValues)
{
    IJobDownloadEventListener* owner = Direct().Owner();
    // Longer than the manager's room for the URL: of the 2000 characters the first 1023 are kept.
    std::string longUrl(2000, 'u');
    OnWorker([owner, longUrl](TestDownloader&) {
        owner->OnEngineFileSize(longUrl.c_str(), 4096);
        owner->OnEngineFileProgress("ignored", 1024);
        owner->OnEngineReady();
        owner->OnEngineStatus(7);
        // A status of 0 counts as news like any other: it raises its own event and replaces the 7,
        // and the mark goes to 2.
        owner->OnEngineStatus(0);
        owner->OnPathDenied(1);
        // The unknown kind raises no event and writes no log line, so seven calls leave six codes
        // and one line.
        owner->OnPathDenied(3); // no such kind
    });
    ASSERT_TRUE(host_.WaitFor(DLE_ENGINE_PATH_DENIED));
    EXPECT_EQ(host_.Codes(), (std::vector<int>{DLE_ENGINE_UPDATE_BEGIN, DLE_ENGINE_UPDATE_PROGRESS, DLE_ENGINE_READY,
                                               DLE_ENGINE_STATE, DLE_ENGINE_STATE, DLE_ENGINE_PATH_DENIED}));
    EXPECT_EQ(host_.Events().back().object, reinterpret_cast<intptr_t>(&Manager()));
    // The worker writes these values, so they are read under the manager's mutex.
    cpCLockGuard guard(Manager().Mutex());
    EXPECT_EQ(std::string(Manager().EngineFileUrl()), longUrl.substr(0, 1023));
    EXPECT_EQ(Manager().EngineFileSize(), 4096);
    EXPECT_EQ(Manager().EngineFileBytes(), 1024);
    EXPECT_EQ(Manager().EngineStatus(), 0);
    EXPECT_EQ(Manager().EngineStatusMark(), 2);
    std::vector<std::string> lines = LogMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[TessloadLib] engine path access failed"), 1);
}

TEST_F(JobsWithEngine, TheEngineIsPreferredUntilItIsLost)
{
    // Applied while the engine exists, so the name is passed on; the same call after the engine is
    // lost answers OK and passes nothing.
    EXPECT_EQ(DownloadLibApplyServiceName(), DLR_OK);
    DownloadLibJob running = StartedJob();
    DownloadLibJob idle = NewJob();
    EXPECT_TRUE(Engine().HoldsJob(JobOf(running)));
    EXPECT_TRUE(Direct().Jobs().empty());
    EXPECT_EQ(DownloadLibSetResume(running, 1), DLR_OK);
    EXPECT_EQ(factory_->engineRecord->lastAnswer.load(), 1);
    EXPECT_EQ(factory_->engineRecord->lastFlag.load(), 1);
    // The idle job is on no downloader, so there is nobody to give the answer to. This result
    // differs from the plain failure returned when no downloader exists at all.
    EXPECT_EQ(DownloadLibSetResume(idle, 0), DLR_JOB_NOT_QUEUED);

    // The engine gives up from inside one of its own callbacks: it must survive that callback.
    // (Not waited for through the engine itself: it may be gone by the time the wait returns.)
    auto record = factory_->engineRecord;
    auto done = qm::platform::Event::Create();
    // Shared and captured by value, so the task still has somewhere to write if the wait below
    // runs out and the test returns early.
    auto aliveAfterLost = std::make_shared<std::atomic<bool>>(false);
    Engine().RunOnWorker([record, done, aliveAfterLost](TestDownloader& engine) {
        engine.Owner()->OnEngineUpdateFailed();
        // On return the engine must be retired and hold no jobs, yet still exist, because this
        // very task is running on it. Deleting it at once would pull the object from under its own
        // callback.
        engine.Owner()->OnEngineLost();
        *aliveAfterLost = !record->destroyed && engine.IsRetired() && engine.Jobs().empty();
        done->Set();
    });
    ASSERT_TRUE(done->WaitFor(kWaitMs));
    EXPECT_TRUE(*aliveAfterLost);
    ASSERT_TRUE(host_.WaitFor(DLE_ENGINE_FAILED));
    // Deleted soon after, from the worker's loop.
    OnWorker([](TestDownloader&) {});
    // The deletion happens in the worker's loop at a moment the test cannot see, so empty tasks
    // give it up to 100 turns.
    for (int i = 0; i < 100 && !record->destroyed; ++i)
        OnWorker([](TestDownloader&) {});
    EXPECT_TRUE(record->destroyed);

    {
        cpCLockGuard guard(Manager().Mutex());
        EXPECT_EQ(Manager().EngineDownloader(), nullptr);
        // Only the job that had been started moves to the direct downloader, and it keeps its
        // running state; the idle one arrives there when it is started below.
        EXPECT_TRUE(Direct().HoldsJob(JobOf(running)));
        EXPECT_FALSE(Direct().HoldsJob(JobOf(idle)));
    }
    EXPECT_EQ(JobOf(running)->State(), kJobRunning);
    EXPECT_EQ(DownloadLibStartJob(idle), DLR_OK);
    EXPECT_TRUE(Direct().HoldsJob(JobOf(idle)));
    EXPECT_EQ(DownloadLibSetResume(idle, 1), DLR_OK);
    EXPECT_EQ(factory_->directRecord->resumeAnswers.load(), 1);
    EXPECT_EQ(DownloadLibApplyServiceName(), DLR_OK);
    EXPECT_EQ(factory_->serviceNames, std::vector<std::string>{"quillmark"}); // once, while the engine was there

    // Lost twice: nothing more to drop; running jobs stay where they are.
    OnWorker([](TestDownloader& direct) { direct.Owner()->OnEngineLost(); });
    EXPECT_EQ(Direct().Jobs().size(), 2u);
}

TEST_F(JobsWithEngine, AJobTheEngineGivesBackMovesToTheDirectDownloader)
{
    DownloadLibJob job = StartedJob();
    CJob* record = JobOf(job);
    ASSERT_TRUE(Engine().RunOnWorkerAndWait([record](TestDownloader& engine) {
        engine.NotifyJobMessage(record, DLM_JOB_RETURNED, nullptr);
        // The engine lets go of the job before the manager hears of it, so that no two downloaders
        // hold it at once.
        engine.DetachJob(record);
        engine.Owner()->OnJobReturned(record);
        // The address of the engine stands in for an unknown job. The manager has to recognise
        // that it is not one of its own without using it as a job, and the direct downloader ends
        // up with one job.
        engine.Owner()->OnJobReturned(reinterpret_cast<CJob*>(&engine)); // not a job of the manager
    }));
    EXPECT_TRUE(host_.WaitFor(DLE_JOB_MESSAGE));
    {
        cpCLockGuard guard(Manager().Mutex());
        EXPECT_TRUE(Direct().HoldsJob(record));
        EXPECT_FALSE(Engine().HoldsJob(record));
        EXPECT_EQ(Direct().Jobs().size(), 1u);
    }
    EXPECT_EQ(DownloadLibStopJob(job), DLR_OK);
    // The stop reaches the downloader that holds the job now, so the end is counted on the direct
    // one.
    EXPECT_EQ(factory_->directRecord->ended.load(), 1);
}
