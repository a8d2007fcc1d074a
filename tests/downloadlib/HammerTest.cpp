// The host's threads and the worker at once: entries and record reads on two host threads while the
// worker raises events on the same jobs without pause. Meant for ThreadSanitizer; in any build it checks
// that every record read back is whole.

#include "DownloadLibTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qm::test;

namespace {

// The one text the storm sends with its message events. The host callback compares the whole
// string against it, so a record mixed from two writes shows up as a difference.
constexpr const char* kMessageText = "http://h.example/files/failed.bin";

// Raises events on every job of a downloader, one round per message of a window of the worker.
class WorkerStorm {
public:
    WorkerStorm(TestDownloader& downloader, cpCMutex* lock) : downloader_(downloader), lock_(lock) {}

    // Makes the window in a task on the worker, so that Proc and the rounds run there, and posts
    // the first message of the chain. The wait also means window_ is set before the host thread
    // reads it.
    void Start()
    {
        ASSERT_TRUE(downloader_.RunOnWorkerAndWait([this](TestDownloader&) {
            window_ = qm::platform::CreateMessageWindow(&WorkerStorm::Proc, this);
            qm::platform::PostWindowMessage(window_, kRound, 0, 0);
        }));
        ASSERT_NE(window_, 0u);
    }
    void Stop()
    {
        // The message still in the queue carries the stop: Proc finds running_ false, sets
        // stopped_ and posts nothing further. Waiting for that flag keeps the window in place
        // until the chain has ended.
        running_ = false;
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [this] { return stopped_; });
        qm::platform::DestroyMessageWindow(window_);
    }
    uint64_t Rounds() const { return rounds_.load(); }

private:
    static constexpr uint32_t kRound = 0x9001;

    static intptr_t Proc(void* user, const qm::platform::Message&)
    {
        auto* self = static_cast<WorkerStorm*>(user);
        if (!self->running_) {
            // Notified under the mutex: the storm may be destroyed as soon as Stop sees the flag.
            std::lock_guard<std::mutex> hold(self->mutex_);
            self->stopped_ = true;
            self->changed_.notify_all();
            return 0;
        }
        self->Round();
        // Posting the next round instead of looping returns control to the worker between rounds,
        // so tasks such as the test's empty ones get their turn. One message of the chain is
        // pending at a time.
        qm::platform::PostWindowMessage(self->window_, kRound, 0, 0);
        return 0;
    }

    void Round()
    {
        cpCLockGuard guard(lock_);
        // Counted at the start of a round and under the lock, so seeing round N means that round
        // N-1 has finished with all its jobs.
        uint64_t round = ++rounds_;
        // Walks a copy of the list, so the loop stays valid even if a call below changes the
        // downloader's own list.
        for (CJob* job : std::vector<CJob*>(downloader_.Jobs())) {
            DownloadLibJobProgress progress{};
            progress.totalBytes = 1000;
            progress.doneBytes = static_cast<int64_t>(round % 3); // 0 now and then: size notices pass
            progress.fileCount = static_cast<int32_t>(job->Files().size());
            std::snprintf(progress.fileName, sizeof progress.fileName, "round-%llu", (unsigned long long)round);
            downloader_.UpdateJobProgress(job, progress);
            downloader_.NotifyJobSize(job, progress.fileCount, 1000);
            downloader_.NotifyJobMessage(job, DLM_FAILED, kMessageText);
            for (const auto& file : job->Files()) {
                std::string path = file->folder + file->fileName;
                downloader_.NotifyFileDone(job, path.c_str(), file->url.c_str());
            }
            job->NotifyProgress();
        }
    }

    TestDownloader& downloader_;
    cpCMutex* lock_;
    qm::platform::WindowHandle window_ = 0;
    // Atomic because the host thread clears it while the worker reads it without mutex_; stopped_
    // is plain because both sides touch it under mutex_.
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> rounds_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

class Hammer : public RunningLibrary {};

} // namespace

TEST_F(Hammer, HostThreadsAndWorkerAtOnce)
{
    // Atomic because both the event callback and the test's own thread add to it.
    std::atomic<int> badRecords{0};
    std::atomic<int> recordsRead{0};
    // The host's window thread reads every event's record, as a host does.
    host_.SetOnEvent([&](const HostEvent& event) {
        // The job may already be deleted when its event is handled, so a read that fails is no
        // error here; the callback checks only records from calls that succeeded.
        auto job = reinterpret_cast<DownloadLibJob>(event.object);
        switch (event.code) {
        case DLE_JOB_SIZE: {
            DownloadLibSizeNotice notice{0, 1000};
            if (DownloadLibGetSizeNotice(job, &notice) == DLR_OK && notice.totalBytes != 1000)
                ++badRecords;
            break;
        }
        case DLE_JOB_PROGRESS: {
            DownloadLibJobProgress progress{};
            if (DownloadLibGetJobProgress(job, &progress) == DLR_OK && progress.totalBytes != 1000)
                ++badRecords;
            break;
        }
        case DLE_JOB_MESSAGE: {
            int32_t length = 0;
            if (DownloadLibGetMessageLength(job, &length) != DLR_OK || length == 0)
                break;
            // Length and text come from two separate calls, with room for a new message in
            // between. The buffer still fits because the storm's messages all have the same text.
            std::vector<char> text(static_cast<size_t>(length), '\0');
            DownloadLibJobMessage message{DLM_NONE, text.data()};
            if (DownloadLibGetMessage(job, &message) == DLR_OK &&
                (message.code != DLM_FAILED || std::strcmp(text.data(), kMessageText) != 0))
                ++badRecords;
            ++recordsRead;
            break;
        }
        default:
            break;
        }
    });

    WorkerStorm storm(Direct(), Manager().Mutex());
    storm.Start();
    constexpr int kCycles = 40;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        DownloadLibJob first = StartedJob({"a.bin", "b.bin", "c.bin"});
        DownloadLibJob second = StartedJob({"d.bin"});
        // Let the worker reach both jobs before they go.
        uint64_t round = storm.Rounds();
        // Round + 1 begins after both jobs were started and so covers them; reaching round + 2
        // shows it is complete. The 100 tries keep a stuck worker from hanging the test.
        for (int wait = 0; wait < 100 && storm.Rounds() < round + 2; ++wait)
            Direct().RunOnWorkerAndWait([](TestDownloader&) {}, 200);
        for (DownloadLibJob job : {first, second}) {
            DownloadLibFileDone done{};
            while (DownloadLibGetFileDone(job, &done) == DLR_OK && done.sequence != 0) {
                // 23 is the length of the prefix, so this compares the start of the URL that Round
                // passed in.
                if (std::strncmp(done.text, "http://h.example/files/", 23) != 0)
                    ++badRecords;
                // Cleared before each call, so an answer that leaves the record untouched ends the
                // loop.
                done.sequence = 0;
            }
            DownloadLibJobProgress progress{};
            DownloadLibGetJobProgress(job, &progress);
            int64_t remaining = 0;
            DownloadLibGetRemainingSize(job, &remaining);
            EXPECT_EQ(DownloadLibStopJob(job), DLR_OK);
            EXPECT_EQ(DownloadLibDeleteJob(job), DLR_OK);
        }
    }
    storm.Stop();
    // The callback refers to counters on this stack frame, so it is taken off before they go.
    host_.SetOnEvent(nullptr);
    EXPECT_EQ(badRecords.load(), 0);
    EXPECT_GT(recordsRead.load(), 0);
    // Each of the 40 cycles waits for two more rounds, which makes 80; a lower count means that
    // waits ran out.
    EXPECT_GT(storm.Rounds(), uint64_t(2 * kCycles));
}
