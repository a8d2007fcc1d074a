// Events posted to a host window owned by another thread (a loop of its own, or an external window
// delivered on the posting thread), and the rules for reading their records.

#include "DownloadLibTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qm::test;

namespace {

// The parameter is handed to RunningLibrary and chooses the host window: false for a window with
// its own loop, true for an external one. Each test below runs once with either.
class Notifications : public RunningLibrary, public ::testing::WithParamInterface<bool> {
protected:
    Notifications() : RunningLibrary(GetParam()) {}

    // Events carry the job handle as an integer; this turns a handle into the same form for
    // comparison.
    intptr_t Object(DownloadLibJob job) const { return reinterpret_cast<intptr_t>(job); }
    // Job numbers count from 1 in order of creation. The result has to equal the path the job
    // stored for the file, since NotifyFileDone finds the file by its path.
    std::string PathOf(int job, const char* name) const { return FolderOf(job) + name; }
};

// The total is fixed at 1000. What matters to the tests is whether done is above zero, because
// that decides if size notices are still accepted and if a progress event precedes the job's end.
DownloadLibJobProgress ProgressWithBytes(int64_t done, int32_t fileCount = 0)
{
    DownloadLibJobProgress progress{};
    progress.totalBytes = 1000;
    progress.doneBytes = done;
    progress.fileCount = fileCount;
    return progress;
}

} // namespace

TEST_P(Notifications, EventsArriveInPostingOrder)
{
    DownloadLibJob first = StartedJob({"a.bin"});
    DownloadLibJob second = StartedJob({"b.bin"});
    CJob* one = JobOf(first);
    CJob* two = JobOf(second);
    std::string pathOne = PathOf(1, "a.bin");
    // The six events are raised in one piece of work, with the two jobs mixed, so the expected
    // list checks one order across jobs and not just the order within each.
    OnWorker([=](TestDownloader& d) {
        d.NotifyJobSize(one, 1, 100);
        d.NotifyJobMessage(two, DLM_NETWORK_LOST, nullptr);
        d.NotifyFileDone(one, pathOne.c_str(), "http://h.example/files/a.bin");
        // These 100 bytes are why DLE_JOB_PROGRESS appears before DLE_JOB_DONE in the expected
        // list; a job that completes with no bytes counted gets no such event.
        d.UpdateJobProgress(one, ProgressWithBytes(100, 1));
        // The job is taken off its downloader before it completes. The test relies on this further
        // down, where stopping it fails and deleting it works.
        d.DetachJob(one);
        one->Complete(1);
        d.NotifyJobSize(two, 1, 200);
    });
    // The second size event is the last one posted, so once it is here the five before it have
    // arrived too.
    ASSERT_TRUE(host_.WaitFor(DLE_JOB_SIZE, 2));
    std::vector<HostEvent> events = host_.Events();
    std::vector<std::pair<int, intptr_t>> seen;
    for (const HostEvent& event : events)
        seen.emplace_back(event.code, event.object);
    EXPECT_EQ(seen, (std::vector<std::pair<int, intptr_t>>{{DLE_JOB_SIZE, Object(first)},
                                                           {DLE_JOB_MESSAGE, Object(second)},
                                                           {DLE_FILE_DONE, Object(first)},
                                                           {DLE_JOB_PROGRESS, Object(first)},
                                                           {DLE_JOB_DONE, Object(first)},
                                                           {DLE_JOB_SIZE, Object(second)}}));
    // Preset to -1 so that each field, the reserved one included, is seen to be written.
    DownloadLibJobResult result{-1, -1, -1};
    ASSERT_EQ(DownloadLibGetJobResult(first, &result), DLR_OK);
    EXPECT_EQ(result.fileCount, 1);
    EXPECT_EQ(result.filesDone, 1);
    EXPECT_EQ(result.reserved, 0);
    EXPECT_EQ(JobOf(first)->State(), kJobFinished);
    // A finished job is on no downloader: stop fails, delete works.
    EXPECT_EQ(DownloadLibStopJob(first), DLR_FAILED);
    EXPECT_EQ(DownloadLibDeleteJob(first), DLR_OK);
}

TEST_P(Notifications, TheNewestSizeNoticeIsReadOnce)
{
    DownloadLibJob job = StartedJob();
    CJob* record = JobOf(job);
    // Both notices raise an event, but the job keeps one record: 3 files and 300 bytes replace 2
    // and 100. The host's second read finds nothing, answers DLR_OK and leaves the -5 values
    // alone.
    OnWorker([record](TestDownloader& d) {
        d.NotifyJobSize(record, 2, 100);
        d.NotifyJobSize(record, 3, 300);
    });
    ASSERT_TRUE(host_.WaitFor(DLE_JOB_SIZE, 2));
    DownloadLibSizeNotice notice{-1, -1};
    ASSERT_EQ(DownloadLibGetSizeNotice(job, &notice), DLR_OK);
    EXPECT_EQ(notice.fileCount, 3);
    EXPECT_EQ(notice.totalBytes, 300);
    DownloadLibSizeNotice again{-5, -5};
    ASSERT_EQ(DownloadLibGetSizeNotice(job, &again), DLR_OK);
    EXPECT_EQ(again.fileCount, -5);
    EXPECT_EQ(again.totalBytes, -5);

    // Once bytes are counted, or when the job is not running, a size notice is dropped.
    OnWorker([record](TestDownloader& d) {
        // Each rule is tried alone. With 1 byte done the 400 notice is dropped; the count then
        // returns to 0, so that only the idle state can be the reason for dropping the 500 one.
        d.UpdateJobProgress(record, ProgressWithBytes(1));
        d.NotifyJobSize(record, 4, 400);
        d.UpdateJobProgress(record, ProgressWithBytes(0));
        record->SetState(kJobIdle);
        d.NotifyJobSize(record, 5, 500);
        record->SetState(kJobRunning);
        // Posted last as a fence: when it arrives, a size event that had wrongly been sent before
        // it would have arrived as well.
        d.NotifyJobMessage(record, DLM_FAILED, "marker");
    });
    ASSERT_TRUE(host_.WaitFor(DLE_JOB_MESSAGE));
    EXPECT_EQ(host_.Count(DLE_JOB_SIZE), 2u);
    ASSERT_EQ(DownloadLibGetSizeNotice(job, &again), DLR_OK);
    EXPECT_EQ(again.fileCount, -5);
}

TEST_P(Notifications, MessagesAreReadInOrderInTwoSteps)
{
    DownloadLibJob job = StartedJob();
    CJob* record = JobOf(job);
    OnWorker([record](TestDownloader& d) {
        d.NotifyJobMessage(record, DLM_FAILED, "http://h.example/first");
        d.NotifyJobMessage(record, DLM_NO_DISK_SPACE, "http://h.example/second.bin");
        d.NotifyJobMessage(record, DLM_NETWORK_LOST, nullptr);
        // Empty text is treated like null: the table below expects a length of 0 and an untouched
        // buffer for both.
        d.NotifyJobMessage(record, DLM_NETWORK_BACK, "");
    });
    ASSERT_TRUE(host_.WaitFor(DLE_JOB_MESSAGE, 4));

    struct Expected {
        int32_t code;
        const char* text; // null: no text
    };
    for (Expected expected :
         {Expected{DLM_FAILED, "http://h.example/first"}, Expected{DLM_NO_DISK_SPACE, "http://h.example/second.bin"},
          Expected{DLM_NETWORK_LOST, nullptr}, Expected{DLM_NETWORK_BACK, nullptr}}) {
        int32_t length = -1;
        ASSERT_EQ(DownloadLibGetMessageLength(job, &length), DLR_OK);
        int32_t expectedLength = expected.text ? static_cast<int32_t>(std::strlen(expected.text) + 1) : 0;
        EXPECT_EQ(length, expectedLength);
        // The length call removes nothing.
        ASSERT_EQ(DownloadLibGetMessageLength(job, &length), DLR_OK);
        EXPECT_EQ(length, expectedLength);

        char buffer[64];
        // The filler shows whether the library wrote anything: for a message without text the
        // first byte must still be '#'.
        std::memset(buffer, '#', sizeof buffer);
        DownloadLibJobMessage message{DLM_NONE, buffer};
        ASSERT_EQ(DownloadLibGetMessage(job, &message), DLR_OK);
        EXPECT_EQ(message.code, expected.code);
        if (expected.text)
            EXPECT_STREQ(buffer, expected.text);
        else
            EXPECT_EQ(buffer[0], '#'); // untouched
    }
    // The empty queue: 512 with code 512, and a length of 0.
    DownloadLibJobMessage empty{-1, nullptr};
    EXPECT_EQ(DownloadLibGetMessage(job, &empty), DLR_OK);
    EXPECT_EQ(empty.code, DLM_NONE);
    int32_t length = -1;
    EXPECT_EQ(DownloadLibGetMessageLength(job, &length), DLR_OK);
    EXPECT_EQ(length, 0);
    // A message read without a buffer is removed all the same.
    OnWorker([record](TestDownloader& d) { d.NotifyJobMessage(record, DLM_FAILED, "skipped"); });
    DownloadLibJobMessage noBuffer{0, nullptr};
    EXPECT_EQ(DownloadLibGetMessage(job, &noBuffer), DLR_OK);
    EXPECT_EQ(noBuffer.code, DLM_FAILED);
    EXPECT_EQ(DownloadLibGetMessageLength(job, &length), DLR_OK);
    EXPECT_EQ(length, 0);
}

TEST_P(Notifications, FileDoneRecords)
{
    DownloadLibJob job = StartedJob({"a.bin", "B.bin", "c.bin"});
    CJob* record = JobOf(job);
    std::string a = PathOf(1, "a.bin");
    std::string bUpper = PathOf(1, "b.BIN"); // stored as B.bin: letter case is ignored
    std::string c = PathOf(1, "c.bin");
    // Meant to overflow the text field, to show that a long record is cut and not refused.
    std::string longUrl = "http://h.example/" + std::string(1100, 'l');
    // Five notices give three events. The repeat and the unknown path raise none and use up no
    // sequence number, so the records are numbered 1, 2, 3 without a gap.
    OnWorker([=](TestDownloader& d) {
        d.UpdateJobProgress(record, ProgressWithBytes(0, 3));
        d.NotifyFileDone(record, a.c_str(), "http://h.example/files/a.bin");
        d.NotifyFileDone(record, a.c_str(), "http://h.example/files/a.bin"); // done already
        d.NotifyFileDone(record, (a + ".other").c_str(), "http://h.example/x"); // not one of the job's
        d.NotifyFileDone(record, bUpper.c_str(), "http://h.example/files/B.bin", "/engine/put/B.bin");
        d.NotifyFileDone(record, c.c_str(), longUrl.c_str());
    });
    ASSERT_TRUE(host_.WaitFor(DLE_FILE_DONE, 3));
    EXPECT_EQ(host_.Count(DLE_FILE_DONE), 3u);

    DownloadLibFileDone done{};
    ASSERT_EQ(DownloadLibGetFileDone(job, &done), DLR_OK);
    EXPECT_EQ(done.sequence, 1);
    EXPECT_EQ(done.fileCount, 3);
    EXPECT_EQ(std::string(done.text), "http://h.example/files/a.bin," + a);
    ASSERT_EQ(DownloadLibGetFileDone(job, &done), DLR_OK);
    EXPECT_EQ(done.sequence, 2);
    EXPECT_STREQ(done.text, "http://h.example/files/B.bin,/engine/put/B.bin");
    ASSERT_EQ(DownloadLibGetFileDone(job, &done), DLR_OK);
    EXPECT_EQ(done.sequence, 3);
    // The cut text fills the field up to its last byte, which holds the terminator. The next check
    // shows that the beginning of "url,path" is what is kept.
    EXPECT_EQ(std::strlen(done.text), sizeof done.text - 1);
    EXPECT_EQ(std::string(done.text), (longUrl + "," + c).substr(0, sizeof done.text - 1));

    // With the queue empty the read still answers DLR_OK, so the host can tell only by the
    // unchanged record that there was nothing to read.
    DownloadLibFileDone untouched{};
    untouched.sequence = 99;
    ASSERT_EQ(DownloadLibGetFileDone(job, &untouched), DLR_OK);
    EXPECT_EQ(untouched.sequence, 99);
    // This covers B.bin as well, which was matched only by ignoring letter case.
    for (const auto& file : record->Files())
        EXPECT_EQ(file->doneState, 2);
}

TEST_P(Notifications, ProgressIsCopiedWhole)
{
    DownloadLibJob job = StartedJob();
    CJob* record = JobOf(job);
    OnWorker([record](TestDownloader& d) {
        DownloadLibJobProgress progress{};
        // Both byte counts are too large for a signed 32-bit integer (at most 2147483647), so a
        // narrowed copy would not compare equal.
        progress.totalBytes = 5000000000;
        progress.doneBytes = 2500000000;
        progress.fileCount = 3;
        progress.filesDone = 1;
        progress.bytesPerSecond = 1000000;
        progress.rateStatistic = 12;
        progress.secondsLeft = 2500;
        progress.percent = 50;
        progress.fileIndex = 1;
        progress.fileTotalBytes = 300;
        progress.fileDoneBytes = 200;
        progress.fileBytesPerSecond = 1000000;
        progress.fileSecondsLeft = 1;
        progress.filePercent = 66;
        // The whole field is filled, with no room left for an end. The host must still get a
        // proper string, checked below as 65 characters followed by a terminator.
        std::memset(progress.fileName, 'n', sizeof progress.fileName); // not terminated
        d.UpdateJobProgress(record, progress);
    });
    DownloadLibJobProgress read{};
    // No event is awaited first: the read counts on OnWorker returning only after its function has
    // run.
    ASSERT_EQ(DownloadLibGetJobProgress(job, &read), DLR_OK);
    EXPECT_EQ(read.totalBytes, 5000000000);
    EXPECT_EQ(read.doneBytes, 2500000000);
    EXPECT_EQ(read.fileCount, 3);
    EXPECT_EQ(read.filesDone, 1);
    EXPECT_EQ(read.bytesPerSecond, 1000000);
    EXPECT_EQ(read.rateStatistic, 12);
    EXPECT_EQ(read.secondsLeft, 2500);
    EXPECT_EQ(read.percent, 50);
    EXPECT_EQ(read.fileIndex, 1);
    EXPECT_EQ(read.fileTotalBytes, 300);
    EXPECT_EQ(read.fileDoneBytes, 200);
    EXPECT_EQ(read.fileBytesPerSecond, 1000000);
    EXPECT_EQ(read.fileSecondsLeft, 1);
    EXPECT_EQ(read.filePercent, 66);
    EXPECT_EQ(std::string(read.fileName), std::string(65, 'n'));
    // Reading changes nothing.
    DownloadLibJobProgress again{};
    ASSERT_EQ(DownloadLibGetJobProgress(job, &again), DLR_OK);
    EXPECT_EQ(again.doneBytes, read.doneBytes);
    EXPECT_EQ(again.filePercent, read.filePercent);
    EXPECT_STREQ(again.fileName, read.fileName);
}

TEST_P(Notifications, TheNewestJobResultReplacesAnUnreadOne)
{
    DownloadLibJob job = StartedJob({"a.bin", "b.bin"});
    CJob* record = JobOf(job);
    OnWorker([record](TestDownloader& d) {
        d.DetachJob(record);
        record->Complete(1); // no bytes counted: no progress event before it
        // Put back to running by hand so that the same job can complete a second time before the
        // host has read the first result.
        record->SetState(kJobRunning);
        record->Complete(2);
    });
    ASSERT_TRUE(host_.WaitFor(DLE_JOB_DONE, 2));
    EXPECT_EQ(host_.Count(DLE_JOB_PROGRESS), 0u);
    // One result is kept, as with size notices: the 2 finished files of the second completion
    // replace the 1 of the first, although two events were delivered.
    DownloadLibJobResult result{};
    ASSERT_EQ(DownloadLibGetJobResult(job, &result), DLR_OK);
    EXPECT_EQ(result.fileCount, 2);
    EXPECT_EQ(result.filesDone, 2);
    DownloadLibJobResult untouched{7, 7, 7};
    ASSERT_EQ(DownloadLibGetJobResult(job, &untouched), DLR_OK);
    EXPECT_EQ(untouched.filesDone, 7);
}

TEST_P(Notifications, ADeletedJobsPendingEventsReadAsFailed)
{
    DownloadLibJob job = StartedJob();
    CJob* record = JobOf(job);
    OnWorker([record](TestDownloader& d) {
        d.NotifyJobSize(record, 1, 10);
        d.NotifyJobMessage(record, DLM_FAILED, "http://h.example/files/a.bin");
    });
    // The message is posted after the size notice, so both records are pending when the job is
    // deleted.
    ASSERT_TRUE(host_.WaitFor(DLE_JOB_MESSAGE));
    ASSERT_EQ(DownloadLibStopJob(job), DLR_OK);
    ASSERT_EQ(DownloadLibDeleteJob(job), DLR_OK);
    // The host reads for the events still in its queue.
    for (const HostEvent& event : host_.Events()) {
        // The handle in an old event no longer belongs to a job. Each read has to recognise that
        // and fail without writing, which the -1 values check.
        auto stale = reinterpret_cast<DownloadLibJob>(event.object);
        DownloadLibSizeNotice notice{-1, -1};
        EXPECT_EQ(DownloadLibGetSizeNotice(stale, &notice), DLR_FAILED);
        EXPECT_EQ(notice.fileCount, -1);
        int32_t length = -1;
        EXPECT_EQ(DownloadLibGetMessageLength(stale, &length), DLR_FAILED);
        EXPECT_EQ(length, -1);
        DownloadLibJobMessage message{-1, nullptr};
        EXPECT_EQ(DownloadLibGetMessage(stale, &message), DLR_FAILED);
        EXPECT_EQ(message.code, -1);
        DownloadLibJobProgress progress{};
        EXPECT_EQ(DownloadLibGetJobProgress(stale, &progress), DLR_FAILED);
        DownloadLibFileDone done{};
        EXPECT_EQ(DownloadLibGetFileDone(stale, &done), DLR_FAILED);
        DownloadLibJobResult result{};
        EXPECT_EQ(DownloadLibGetJobResult(stale, &result), DLR_FAILED);
    }
    // A job created afterwards does not answer for the old handle.
    DownloadLibJob next = NewJob();
    // If the new job had the same handle, events left over from the old one would read the new
    // job's records.
    EXPECT_NE(next, job);
    DownloadLibSizeNotice notice{};
    EXPECT_EQ(DownloadLibGetSizeNotice(job, &notice), DLR_FAILED);
}

TEST_P(Notifications, TheHostReadsOnItsOwnThreadAsEventsArrive)
{
    DownloadLibJob job = StartedJob({"a.bin", "b.bin", "c.bin", "d.bin"});
    CJob* record = JobOf(job);
    // Guards both lists, which are filled on whichever thread delivers the event and compared on
    // the test's thread. For an external window that is the posting worker.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> sequences;
    std::vector<std::string> texts;
    // The handler calls back into the library from inside the delivery. With an external window
    // this happens while the worker is still in its notify call, so the reads must work from there
    // too.
    host_.SetOnEvent([&](const HostEvent& event) {
        auto handle = reinterpret_cast<DownloadLibJob>(event.object);
        if (event.code == DLE_FILE_DONE) {
            DownloadLibFileDone done{};
            if (DownloadLibGetFileDone(handle, &done) == DLR_OK) {
                std::lock_guard<std::mutex> hold(mutex);
                sequences.push_back(done.sequence);
            }
        } else if (event.code == DLE_JOB_MESSAGE) {
            int32_t length = 0;
            if (DownloadLibGetMessageLength(handle, &length) != DLR_OK)
                return;
            // At least one zero byte, so that buffer.data() can be appended as an empty string
            // when the message has no text; the library is then given a null buffer instead.
            std::vector<char> buffer(length > 0 ? length : 1, '\0');
            DownloadLibJobMessage message{DLM_NONE, length > 0 ? buffer.data() : nullptr};
            if (DownloadLibGetMessage(handle, &message) == DLR_OK) {
                std::lock_guard<std::mutex> hold(mutex);
                texts.push_back(std::to_string(message.code) + ":" + buffer.data());
            }
        }
        changed.notify_all();
    });
    std::vector<std::string> paths;
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"})
        paths.push_back(PathOf(1, name));
    OnWorker([=](TestDownloader& d) {
        for (const std::string& path : paths) {
            d.NotifyFileDone(record, path.c_str(), "http://h.example/u");
            d.NotifyJobMessage(record, DLM_FAILED, path.c_str());
        }
        d.NotifyJobMessage(record, DLM_NETWORK_LOST, nullptr);
    });
    std::vector<std::string> expected;
    for (const std::string& path : paths)
        expected.push_back("517:" + path);
    expected.push_back("515:");
    {
        // Waiting for the five texts is enough for the sequences too, as the last message is
        // posted after the four file events.
        std::unique_lock<std::mutex> hold(mutex);
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                                     [&] { return texts.size() == expected.size(); }));
        EXPECT_EQ(sequences, (std::vector<int32_t>{1, 2, 3, 4}));
        EXPECT_EQ(texts, expected);
    }
    // The handler refers to locals of this test, so it has to be removed before they go out of
    // scope.
    host_.SetOnEvent(nullptr);
}

TEST_P(Notifications, FileListDataIsReadInTwoSteps)
{
    int64_t size = -1;
    EXPECT_EQ(DownloadLibGetFileListSize(&size), DLR_FAILED); // no session yet
    ASSERT_EQ(DownloadLibRequestFileList(), DLR_OK);
    EXPECT_EQ(DownloadLibGetFileListSize(&size), DLR_OK);
    EXPECT_EQ(size, -1); // nothing held: left alone

    const std::string list = "Install/a.bin\r\nInstall/b.bin\r\n";
    {
        // Taken because the data is also read by the library's side of the session, which may be
        // on another thread.
        std::lock_guard<std::mutex> hold(factory_->fileList->mutex);
        factory_->fileList->data = list;
    }
    IDataDownloadSessionEventListener* listener = factory_->fileList->listener;
    // Announces the data from the worker; the list is captured by value so that the pointer passed
    // on stays valid during the call.
    OnWorker([listener, list](TestDownloader&) { listener->OnDataDownloaded(list.data(), int64_t(list.size())); });
    ASSERT_TRUE(host_.WaitFor(DLE_FILE_LIST_READY));
    ASSERT_EQ(DownloadLibGetFileListSize(&size), DLR_OK);
    ASSERT_EQ(size, static_cast<int64_t>(list.size()));

    // Eight spare bytes show a write past the end. The list is 30 bytes long, so byte 30 must
    // still be '#' after a full read: no terminator is added.
    std::vector<char> buffer(list.size() + 8, '#');
    // One byte too few (29 for 30) refuses the whole read instead of copying a part.
    DownloadLibFileListData shortRead{buffer.data(), size - 1};
    EXPECT_EQ(DownloadLibGetFileListData(&shortRead), DLR_FAILED);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(buffer.size(), '#')); // nothing copied
    DownloadLibFileListData noBuffer{nullptr, size};
    EXPECT_EQ(DownloadLibGetFileListData(&noBuffer), DLR_FAILED);

    for (int read = 0; read < 2; ++read) { // the data stays and can be read again
        std::fill(buffer.begin(), buffer.end(), '#');
        DownloadLibFileListData exact{buffer.data(), size};
        ASSERT_EQ(DownloadLibGetFileListData(&exact), DLR_OK);
        EXPECT_EQ(std::string(buffer.data(), list.size()), list);
        EXPECT_EQ(buffer[list.size()], '#');
    }
}

TEST_P(Notifications, TheCallbackFollowsEveryPostOnTheRaisingThread)
{
    struct Seen {
        std::mutex mutex;
        std::vector<std::tuple<int, void*, int32_t, qm::platform::ThreadId>> calls;
    };
    // Static, because the callback captures nothing and has to reach it by name. It therefore
    // outlives one run of the test and is cleared before the next, with the other window, starts.
    static Seen seen;
    {
        std::lock_guard<std::mutex> hold(seen.mutex);
        seen.calls.clear();
    }
    Manager().SetNotificationCallback(
        [](int event, void* object, int32_t user) {
            std::lock_guard<std::mutex> hold(seen.mutex);
            seen.calls.emplace_back(event, object, user, qm::platform::CurrentThreadId());
            return 0;
        },
        42);
    DownloadLibJob job = StartedJob();
    CJob* record = JobOf(job);
    qm::platform::ThreadId worker = 0;
    OnWorker([&worker, record](TestDownloader& d) {
        worker = qm::platform::CurrentThreadId();
        d.NotifyJobMessage(record, DLM_FAILED, nullptr);
        // Concerns no job, so the callback must receive a null object where the message before it
        // carries the job handle.
        d.Owner()->OnEngineReady();
    });
    ASSERT_TRUE(host_.WaitFor(DLE_ENGINE_READY));
    std::lock_guard<std::mutex> hold(seen.mutex);
    ASSERT_EQ(seen.calls.size(), 2u);
    // Besides event, object and the user value 42, the thread id is compared, which shows that the
    // callback ran on the worker that raised the event and not on the host's thread.
    EXPECT_EQ(seen.calls[0], std::make_tuple(int(DLE_JOB_MESSAGE), static_cast<void*>(job), int32_t(42), worker));
    EXPECT_EQ(seen.calls[1], std::make_tuple(int(DLE_ENGINE_READY), static_cast<void*>(nullptr), int32_t(42), worker));
}

// The last argument gives the two runs readable names, such as
// HostWindows/Notifications.FileDoneRecords/LoopWindow for false.
INSTANTIATE_TEST_SUITE_P(HostWindows, Notifications, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& host) {
                             return host.param ? "ExternalWindow" : "LoopWindow";
                         });
