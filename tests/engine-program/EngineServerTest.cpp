// The protocol server on the loop with a fake backend: a real client on loopback, the fake answering
// each transfer from a timer of the same loop, and a real signal ending it all.
#include "engine-program/EngineServer.h"
#include "engine-program/EventLoop.h"

#include "platform/NetworkState.h"
#include "tests/engine-program/EngineHarness.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>

namespace qm::engine {
namespace {

// Serves every request from `content` (206, in 64 KiB pieces), one step per turn of its loop timer.
class TimedBackend : public ITransferBackend {
public:
    // The timer is the last member, so it is destroyed first and its callback cannot outlive the
    // queue and content that Step uses.
    TimedBackend(EventLoop& loop, std::string content) : content_(std::move(content)), timer_(loop, [this] { Step(); })
    {
    }
    void Attach(ITransferSink& sink) override { sink_ = &sink; }
    // Only queues the range and arms the timer, so the sink is never called from inside Start. A
    // negative end means up to the end of the content; otherwise end is exclusive.
    void Start(TransferId id, const TransferRequest& request) override
    {
        int64_t end = request.end < 0 ? int64_t(content_.size()) : request.end;
        queue_.push_back(Running{id, request.start, request.start, end, false});
        ++started;
        timer_.Arm(1);
    }
    // Only marks the transfer. When Step next picks it, it skips head and body and reports OnEnd
    // with Stopped.
    void Cancel(TransferId id) override
    {
        for (Running& running : queue_)
            if (running.id == id)
                running.cancelled = true;
        timer_.Arm(0);
    }
    void Resume(TransferId id) override
    {
        for (Running& running : queue_)
            if (running.id == id)
                running.paused = false;
        timer_.Arm(0);
    }

    int started = 0;

private:
    struct Running {
        TransferId id;
        // The half-open range [start, end), with `at` the next byte to send. `start` stays put
        // because the head reports it.
        int64_t start, at, end;
        bool cancelled;
        bool headSent = false;
        bool paused = false; // the sink had no room: until Resume
    };
    // Moves one transfer on by at most one piece, taking the first that is not paused and putting
    // it back at the end, so that several take turns. The first step sends the head and a piece
    // together: a range of 307200 bytes takes five steps, four of 65536 bytes and a last one of
    // 45056.
    void Step()
    {
        auto next = std::find_if(queue_.begin(), queue_.end(), [](const Running& one) { return !one.paused; });
        if (next == queue_.end())
            return;
        // Copied and erased before any sink call, since a Start from inside a callback would push
        // to the deque and invalidate the iterator.
        Running running = *next;
        queue_.erase(next);
        bool going = !running.cancelled;
        if (going && !running.headSent) {
            ResponseHead head;
            head.status = 206;
            head.rangeStart = running.start;
            head.rangeEnd = running.end;
            head.rangeTotal = int64_t(content_.size());
            head.contentLength = running.end - running.start;
            going = sink_->OnHead(running.id, head);
            running.headSent = true;
        }
        if (going && running.at < running.end) {
            size_t n = size_t(std::min<int64_t>(65536, running.end - running.at));
            // Without room, nothing is consumed: the entry goes back with `at` unchanged and
            // headSent set, so after Resume the same piece is offered again without a second head.
            if (!sink_->Room(running.id, n)) {
                running.paused = true;
                queue_.push_back(running);
                return;
            }
            going = sink_->OnBody(running.id, content_.data() + running.at, n);
            running.at += int64_t(n);
        }
        // An empty range reaches this point right after its head and ends as Complete. A sink that
        // returned false from OnHead or OnBody ends the transfer as Stopped, even on its last
        // piece.
        if (going && running.at < running.end)
            queue_.push_back(running);
        else
            sink_->OnEnd(running.id, TransferResult{going ? TransferOutcome::Complete : TransferOutcome::Stopped, ""});
        // With every transfer paused the timer stays unarmed, so the loop does not spin; Resume or
        // a new Start arms it again.
        if (std::any_of(queue_.begin(), queue_.end(), [](const Running& one) { return !one.paused; }))
            timer_.Arm(1);
    }

    std::string content_;
    ITransferSink* sink_ = nullptr;
    std::deque<Running> queue_;
    LoopTimer timer_;
};

// Binds to port 0, so the kernel picks a free port and parallel runs do not collide; getsockname
// reads back which one. Returns -1 when any step fails.
int ListenOnLoopback(uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

// A server on its own loop thread with the timed backend, a client, and the signal that ends it.
class ServedJob {
public:
    ServedJob(const std::string& content, SchedulerLimits limits) : backend_(loop_, content)
    {
        platform::SetNetworkStateForTesting(true);
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &mask, nullptr); // inherited by the loop's thread
        // signalfd only receives a signal that is blocked. Unblocked, SIGUSR1 would take its
        // default action and end the test process, so the mask comes before the server and its
        // thread.
        signalFd_ = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
        listener_ = ListenOnLoopback(port_);
        ServerSettings settings;
        settings.progressIntervalMs = 100;
        server_ = std::make_unique<EngineServer>(loop_, backend_, listener_, signalFd_, settings, limits);
        running_ = std::thread([this] { code_ = server_->Run(); });
    }
    ~ServedJob()
    {
        // False once End has joined. After a failed ASSERT has left the test early, the loop still
        // runs and must be stopped here, because destroying a joinable thread terminates the
        // process.
        if (running_.joinable()) {
            ::kill(::getpid(), SIGUSR1);
            running_.join();
        }
        // The server goes before the descriptors it was given are closed.
        server_.reset();
        ::close(listener_);
        ::close(signalFd_);
        platform::SetNetworkStateForTesting(std::nullopt);
    }
    // Sends a job of one file of the content's size.
    bool Send(const std::string& folder, int64_t size)
    {
        if (!client.Connect(port_))
            return false;
        nwEngine::Job job;
        job.jobKey = 4;
        job.serviceName = "quillmark";
        nwEngine::FileRecord file;
        file.folder = folder;
        file.name = "a.bin";
        // Never fetched: the backend ignores the request's address and serves its own content.
        file.url = "http://fake/a.bin";
        file.size = size;
        job.files.push_back(file);
        return client.Send(job);
    }
    // Call at most once, as a second join would throw. The join also makes it safe to read code_,
    // which the loop's thread writes.
    int End()
    {
        ::kill(::getpid(), SIGUSR1);
        running_.join();
        return code_;
    }
    const TimedBackend& Backend() const { return backend_; }

    test::EngineClient client;

private:
    // Declared ahead of the backend and the server, which hold references to it: members are built
    // in this order and destroyed in reverse.
    EventLoop loop_;
    TimedBackend backend_;
    int signalFd_ = -1;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::unique_ptr<EngineServer> server_;
    std::thread running_;
    int code_ = -1;
};

TEST(EngineServerTest, AClientsJobRunsThroughTheLoopAndASignalEndsIt)
{
    test::TempDir save;
    std::string content = test::RandomBytes(300 * 1024, 5);
    SchedulerLimits limits;
    limits.writerThreads = 1;
    ServedJob served(content, limits);
    test::EngineClient& client = served.client;
    ASSERT_TRUE(served.Send(save.Root(), int64_t(content.size())));
    EXPECT_NE(client.WaitFor<nwEngine::EngineState>(), nullptr) << "a new client hears the state at once";

    const auto* accepted = client.WaitFor<nwEngine::JobAccepted>();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->totalSize, uint64_t(content.size()));
    const auto* done = client.WaitFor<nwEngine::FileDone>();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->path, save.Path("a.bin"));
    const auto* finished = client.WaitFor<nwEngine::JobFinished>();
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->jobKey, 4u);
    EXPECT_EQ(finished->errorCode, 0u);
    EXPECT_EQ(test::ReadWholeFile(save.Path("a.bin")), content);
    EXPECT_GE(client.Count<nwEngine::JobProgress>(), 1) << "progress comes from the loop's timer";
    EXPECT_GE(served.Backend().started, 1);

    // Returns only after Run has, so the close awaited next comes from a server that has already
    // left its loop.
    EXPECT_EQ(served.End(), 0);
    EXPECT_TRUE(client.WaitForClose(5000)) << "the server shuts its clients on the way out";
}

// Every write of a slow disk takes more than a second: the transfer is held back, the loop is not, and
// progress keeps coming at its interval.
TEST(EngineServerTest, ASlowDiskNeverStallsProgress)
{
    test::TempDir save;
    std::string content = test::RandomBytes(256 * 1024, 6);
    SchedulerLimits limits;
    limits.writerThreads = 1;
    // Two buffers of 64 KiB hold half of the 256 KiB file, so the backend outruns the disk and has
    // to pause. The file needs at least four writes, which at 1200 ms each on one thread take
    // about 4.8 seconds.
    limits.writeBufferBytes = 64 * 1024;
    limits.writeBuffers = 2;
    limits.writeDelayMsForTesting = 1200;
    ServedJob served(content, limits);
    test::EngineClient& client = served.client;
    ASSERT_TRUE(served.Send(save.Root(), int64_t(content.size())));

    std::vector<std::chrono::steady_clock::time_point> progress;
    const nwEngine::JobFinished* finished = nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        int before = client.Count<nwEngine::JobProgress>();
        // The short wait keeps the time stamps close to arrival: messages are counted before and
        // after it, and new ones are stamped when it returns.
        finished = client.WaitFor<nwEngine::JobFinished>(50);
        for (int i = before; i < client.Count<nwEngine::JobProgress>(); ++i)
            progress.push_back(std::chrono::steady_clock::now());
    }
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->errorCode, 0u);
    EXPECT_EQ(test::ReadWholeFile(save.Path("a.bin")), content);
    ASSERT_GE(progress.size(), 10u) << "the job took seconds: progress all along";
    // The limit lies below the 1200 ms of a single write, so a loop that blocked on even one would
    // show up as a gap, while the 100 ms interval leaves ample slack for a busy machine.
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_LT(progress[i] - progress[i - 1], std::chrono::milliseconds(1000)) << "after message " << i;
}

} // namespace
} // namespace qm::engine
