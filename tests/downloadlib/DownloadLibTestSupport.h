#pragma once
// What the library's tests share: a host thread with its own loop and window that records every library
// event, job downloaders and other parts of the tests' own that the job manager is handed through its
// factory, and the service log read back as lines.

#include "core/cpCMutex.h"
#include "core/cpCTimer.h"
#include "downloadlib/CDownloadLibThread.h"
#include "downloadlib/CJob.h"
#include "downloadlib/CJobDownloader.h"
#include "downloadlib/CJobManager.h"
#include "downloadlib/IFileListSession.h"
#include "downloadlib/IJobManagerFactory.h"
#include "downloadlib/ISizeChecker.h"
#include "downloadlib/ServiceLog.h"
#include "downloadlib/TessloadLib.h"
#include "platform/Event.h"
#include "platform/MessageLoop.h"
#include "platform/Thread.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {

constexpr int kWaitMs = 10000; // only ever reached when something is broken

struct HostEvent {
    int code;
    intptr_t object;
};

// A host: a thread of its own whose loop owns the notification window (or, with external, a window
// whose posts are delivered on the posting thread, as a GTK host's are). onEvent runs on the thread
// that receives the event.
class HostThread {
public:
    explicit HostThread(bool external = false)
    {
        if (external) {
            window_ = platform::CreateExternalWindow([this](const platform::Message& m) { Record(m); });
            return;
        }
        auto ready = platform::Event::Create();
        auto window = std::make_shared<std::atomic<platform::WindowHandle>>(0);
        thread_.Start([this, ready, window] {
            window->store(platform::CreateMessageWindow(&HostThread::Proc, this));
            ready->Set();
            platform::Message message;
            while (platform::GetMessage(message))
                platform::DispatchMessage(message);
            platform::DestroyMessageWindow(window->load());
        });
        ready->WaitFor(kWaitMs);
        window_ = window->load();
    }
    ~HostThread()
    {
        if (thread_.Id() != 0) {
            platform::PostQuit(thread_.Id(), 0);
            thread_.JoinFor(kWaitMs);
        } else {
            platform::DestroyMessageWindow(window_);
        }
    }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    platform::WindowHandle Window() const { return window_; }

    // Returns once no reaction of the previous one is running any more.
    void SetOnEvent(std::function<void(const HostEvent&)> onEvent)
    {
        std::lock_guard<std::mutex> hold(reactionMutex_);
        onEvent_ = std::move(onEvent);
    }

    std::vector<HostEvent> Events() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }
    std::vector<int> Codes() const
    {
        std::vector<int> codes;
        for (const HostEvent& event : Events())
            codes.push_back(event.code);
        return codes;
    }
    size_t Count(int code) const
    {
        size_t n = 0;
        for (const HostEvent& event : Events())
            n += event.code == code ? 1 : 0;
        return n;
    }
    // Waits until `count` events of the code have arrived.
    bool WaitFor(int code, size_t count = 1, int timeoutMs = kWaitMs) const
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const HostEvent& event : events_)
                n += event.code == code ? 1 : 0;
            return n >= count;
        });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.clear();
    }

private:
    static intptr_t Proc(void* user, const platform::Message& message)
    {
        static_cast<HostThread*>(user)->Record(message);
        return 0;
    }
    void Record(const platform::Message& message)
    {
        if (message.msg != WM_DOWNLOADLIB_EVENT)
            return;
        HostEvent event{static_cast<int>(message.wparam), message.lparam};
        std::lock_guard<std::mutex> reacting(reactionMutex_);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
        if (onEvent_)
            onEvent_(event);
    }

    platform::Thread thread_;
    platform::WindowHandle window_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HostEvent> events_;
    std::mutex reactionMutex_; // held while onEvent_ runs
    std::function<void(const HostEvent&)> onEvent_;
};

// What a test downloader saw; outlives the downloader.
struct DownloaderRecord {
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
    std::atomic<int> polled{0};
    std::atomic<int> resumeAnswers{0};
    std::atomic<int> lastAnswer{-1};
    std::atomic<int> lastFlag{-1};
    std::atomic<bool> destroyed{false};
    std::atomic<int> beginResult{DLR_OK};
};

// A job downloader of the tests. RunOnWorker hands it work that runs on the worker thread with the
// library lock held, as downloader callbacks do.
class TestDownloader : public CJobDownloader {
public:
    TestDownloader(IJobDownloadEventListener& listener, const kmSmartPtr& lock,
                   std::shared_ptr<DownloaderRecord> record)
        : CJobDownloader(&listener, lock), record_(std::move(record))
    {
        if (runner_.Create(KM_CLSID_TIMER))
            runner_.As<cpCTimer>()->Start(10, &TestDownloader::RunQueued, this, kmSmartPtr());
    }
    ~TestDownloader() override
    {
        if (auto* timer = runner_.As<cpCTimer>())
            timer->Stop();
        record_->destroyed = true;
    }

    int BeginJob(CJob*) override
    {
        ++record_->begun;
        return record_->beginResult.load();
    }
    void EndJob(CJob*) override { ++record_->ended; }
    void PollJob(CJob*) override { ++record_->polled; }
    int SetResume(CJob*, uint8_t answer, uint8_t flag) override
    {
        ++record_->resumeAnswers;
        record_->lastAnswer = answer;
        record_->lastFlag = flag;
        return DLR_OK;
    }

    IJobDownloadEventListener* Owner() const { return Listener(); }
    using CJobDownloader::DetachJob;
    using CJobDownloader::SetNetworkLost;

    // Runs work on the worker thread (lock held) within about 100 ms; waits for it when asked.
    void RunOnWorker(std::function<void(TestDownloader&)> work)
    {
        std::lock_guard<std::mutex> hold(queueMutex_);
        queue_.push_back(std::move(work));
    }
    bool RunOnWorkerAndWait(std::function<void(TestDownloader&)> work, int timeoutMs = kWaitMs)
    {
        auto done = std::make_shared<bool>(false);
        RunOnWorker([work = std::move(work), done](TestDownloader& self) {
            work(self);
            {
                std::lock_guard<std::mutex> hold(self.queueMutex_);
                *done = true;
            }
            self.queueChanged_.notify_all();
        });
        std::unique_lock<std::mutex> hold(queueMutex_);
        return queueChanged_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return *done; });
    }

private:
    static void RunQueued(void* user)
    {
        auto* self = static_cast<TestDownloader*>(user);
        std::deque<std::function<void(TestDownloader&)>> work;
        {
            std::lock_guard<std::mutex> hold(self->queueMutex_);
            work.swap(self->queue_);
        }
        for (auto& step : work)
            step(*self);
    }

    std::shared_ptr<DownloaderRecord> record_;
    kmSmartPtr runner_;
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::function<void(TestDownloader&)>> queue_;
};

struct FileListRecord {
    std::mutex mutex;
    std::string url;
    int starts = 0;
    std::string data; // what the session holds
    IDataDownloadSessionEventListener* listener = nullptr;
};

class TestFileListSession : public IFileListSession {
public:
    explicit TestFileListSession(std::shared_ptr<FileListRecord> record) : record_(std::move(record)) {}
    void SetUrl(const char* url) override
    {
        std::lock_guard<std::mutex> hold(record_->mutex);
        record_->url = url;
    }
    void Start() override
    {
        std::lock_guard<std::mutex> hold(record_->mutex);
        ++record_->starts;
    }
    int64_t ContentLength() const override
    {
        std::lock_guard<std::mutex> hold(record_->mutex);
        return static_cast<int64_t>(record_->data.size());
    }
    const char* Data() const override
    {
        std::lock_guard<std::mutex> hold(record_->mutex);
        return record_->data.empty() ? nullptr : record_->data.data();
    }

private:
    std::shared_ptr<FileListRecord> record_;
};

struct SizeCheckRecord {
    std::mutex mutex;
    std::vector<std::string> urls;
    int starts = 0;
    std::atomic<int64_t> total{0};
    IContentLengthCheckerEventListener* listener = nullptr;
};

class TestSizeChecker : public ISizeChecker {
public:
    explicit TestSizeChecker(std::shared_ptr<SizeCheckRecord> record) : record_(std::move(record)) {}
    int AddUrl(const char* url) override
    {
        std::lock_guard<std::mutex> hold(record_->mutex);
        record_->urls.push_back(url ? url : "");
        return DLR_OK;
    }
    void Start() override
    {
        std::lock_guard<std::mutex> hold(record_->mutex);
        ++record_->starts;
    }
    int64_t Total() const override { return record_->total.load(); }

private:
    std::shared_ptr<SizeCheckRecord> record_;
};

// Hands the job manager the tests' parts. The raw downloader pointers are the job manager's: use them
// only while the library runs.
class TestFactory : public IJobManagerFactory {
public:
    bool withEngine = false;
    bool withDirect = true;
    bool withSession = true;
    bool withChecker = true;

    std::shared_ptr<DownloaderRecord> engineRecord = std::make_shared<DownloaderRecord>();
    std::shared_ptr<DownloaderRecord> directRecord = std::make_shared<DownloaderRecord>();
    std::shared_ptr<FileListRecord> fileList = std::make_shared<FileListRecord>();
    std::shared_ptr<SizeCheckRecord> sizeCheck = std::make_shared<SizeCheckRecord>();
    std::atomic<TestDownloader*> engine{nullptr};
    std::atomic<TestDownloader*> direct{nullptr};
    std::vector<std::string> serviceNames; // under the library lock

    std::unique_ptr<CJobDownloader> CreateEngineDownloader(IJobDownloadEventListener& listener,
                                                           const kmSmartPtr& lock) override
    {
        if (!withEngine)
            return nullptr;
        auto downloader = std::make_unique<TestDownloader>(listener, lock, engineRecord);
        engine = downloader.get();
        return downloader;
    }
    std::unique_ptr<CJobDownloader> CreateDirectDownloader(IJobDownloadEventListener& listener,
                                                           const kmSmartPtr& lock) override
    {
        if (!withDirect)
            return nullptr;
        auto downloader = std::make_unique<TestDownloader>(listener, lock, directRecord);
        direct = downloader.get();
        return downloader;
    }
    std::unique_ptr<IFileListSession> CreateFileListSession(IDataDownloadSessionEventListener& listener) override
    {
        if (!withSession)
            return nullptr;
        fileList->listener = &listener;
        return std::make_unique<TestFileListSession>(fileList);
    }
    std::unique_ptr<ISizeChecker> CreateSizeChecker(IContentLengthCheckerEventListener& listener) override
    {
        if (!withChecker)
            return nullptr;
        sizeCheck->listener = &listener;
        return std::make_unique<TestSizeChecker>(sizeCheck);
    }
    void ApplyServiceName(CJobDownloader&, const char* name) override { serviceNames.push_back(name); }
};

// Installs a factory for one test and removes it again.
class FactoryScope {
public:
    explicit FactoryScope(std::shared_ptr<IJobManagerFactory> factory) { CJobManager::SetFactory(std::move(factory)); }
    ~FactoryScope() { CJobManager::SetFactory(nullptr); }
    FactoryScope(const FactoryScope&) = delete;
    FactoryScope& operator=(const FactoryScope&) = delete;
};

// The job manager of the running library (null when there is none).
inline CJobManager* RunningManager()
{
    CDownloadLibThread* library = CDownloadLibThread::Instance();
    return library ? library->JobManager() : nullptr;
}

inline CJob* JobOf(DownloadLibJob handle)
{
    CJobManager* manager = RunningManager();
    if (!manager)
        return nullptr;
    cpCLockGuard guard(manager->Mutex());
    return manager->FindJob(handle);
}

// The service log's lines, without their time prefix; each line must end in CR LF.
inline std::vector<std::string> LogMessages(bool* wellFormed = nullptr)
{
    std::ifstream in(GetServiceLogPath(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    std::vector<std::string> lines;
    bool ok = true;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find("\r\n", start);
        if (end == std::string::npos) {
            ok = false;
            break;
        }
        std::string line = text.substr(start, end - start);
        std::string::size_type prefixEnd = line.find("] ");
        if (line.empty() || line[0] != '[' || prefixEnd == std::string::npos)
            ok = false;
        else
            line.erase(0, prefixEnd + 2);
        lines.push_back(line);
        start = end + 2;
    }
    if (wellFormed)
        *wellFormed = ok;
    return lines;
}

// A running library whose host window belongs to a thread of its own, with the tests' parts.
class RunningLibrary : public ::testing::Test {
protected:
    explicit RunningLibrary(bool externalHost = false) : host_(externalHost) {}

    // Called before the library starts.
    virtual void Configure(TestFactory&) {}

    void SetUp() override
    {
        ResetServiceLog();
        factory_ = std::make_shared<TestFactory>();
        Configure(*factory_);
        scope_.emplace(factory_);
        ASSERT_EQ(DownloadLibInitialize(host_.Window()), DLR_OK);
    }
    void TearDown() override
    {
        DownloadLibFinalize();
        scope_.reset();
    }

    TestDownloader& Direct() { return *factory_->direct.load(); }
    TestDownloader& Engine() { return *factory_->engine.load(); }
    CJobManager& Manager() { return *RunningManager(); }

    // A new job with files named after the given names, in a folder of its own.
    DownloadLibJob NewJob(std::initializer_list<const char*> names = {"a.bin"})
    {
        DownloadLibJob job = nullptr;
        EXPECT_EQ(DownloadLibCreateJob(&job), DLR_OK);
        std::string folder = dir_.Path("job" + std::to_string(++jobs_) + "/");
        for (const char* name : names)
            EXPECT_EQ(DownloadLibAddFile(job, (std::string("http://h.example/files/") + name).c_str(), folder.c_str()),
                      DLR_OK);
        return job;
    }
    DownloadLibJob StartedJob(std::initializer_list<const char*> names = {"a.bin"})
    {
        DownloadLibJob job = NewJob(names);
        EXPECT_EQ(DownloadLibStartJob(job), DLR_OK);
        return job;
    }
    std::string FolderOf(int job) const { return dir_.Path("job" + std::to_string(job) + "/"); }

    // Runs work on the worker (lock held) through the downloader that holds the job.
    void OnWorker(std::function<void(TestDownloader&)> work)
    {
        ASSERT_TRUE(Direct().RunOnWorkerAndWait(std::move(work)));
    }

    HostThread host_;
    TempDir dir_;
    std::shared_ptr<TestFactory> factory_;
    std::optional<FactoryScope> scope_;
    int jobs_ = 0;
};

} // namespace qm::test
