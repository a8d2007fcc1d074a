// The protocol server on the loop with a fake backend: a real client on loopback, the fake answering
// each transfer from a timer of the same loop, and a real signal ending it all.
#include "engine-program/EngineServer.h"
#include "engine-program/EventLoop.h"

#include "platform/NetworkState.h"
#include "tests/engine-program/EngineHarness.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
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
    TimedBackend(EventLoop& loop, std::string content) : content_(std::move(content)), timer_(loop, [this] { Step(); })
    {
    }
    void Attach(ITransferSink& sink) override { sink_ = &sink; }
    void Start(TransferId id, const TransferRequest& request) override
    {
        int64_t end = request.end < 0 ? int64_t(content_.size()) : request.end;
        queue_.push_back(Running{id, request.start, request.start, end, false});
        ++started;
        timer_.Arm(1);
    }
    void Cancel(TransferId id) override
    {
        for (Running& running : queue_)
            if (running.id == id)
                running.cancelled = true;
        timer_.Arm(0);
    }

    int started = 0;

private:
    struct Running {
        TransferId id;
        int64_t start, at, end;
        bool cancelled;
        bool headSent = false;
    };
    void Step()
    {
        if (queue_.empty())
            return;
        Running running = queue_.front();
        queue_.pop_front();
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
            going = sink_->OnBody(running.id, content_.data() + running.at, n);
            running.at += int64_t(n);
        }
        if (going && running.at < running.end)
            queue_.push_back(running);
        else
            sink_->OnEnd(running.id, TransferResult{going ? TransferOutcome::Complete : TransferOutcome::Stopped, ""});
        if (!queue_.empty())
            timer_.Arm(1);
    }

    std::string content_;
    ITransferSink* sink_ = nullptr;
    std::deque<Running> queue_;
    LoopTimer timer_;
};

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

TEST(EngineServerTest, AClientsJobRunsThroughTheLoopAndASignalEndsIt)
{
    platform::SetNetworkStateForTesting(true);
    test::TempDir save;
    std::string content = test::RandomBytes(300 * 1024, 5);

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &mask, nullptr), 0); // inherited by the loop's thread
    int signalFd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    ASSERT_GE(signalFd, 0);
    uint16_t port = 0;
    int listener = ListenOnLoopback(port);
    ASSERT_GE(listener, 0);

    EventLoop loop;
    TimedBackend backend(loop, content);
    ServerSettings settings;
    settings.progressIntervalMs = 100;
    SchedulerLimits limits;
    limits.writerThreads = 1;
    auto server = std::make_unique<EngineServer>(loop, backend, listener, signalFd, settings, limits);
    int code = -1;
    std::thread running([&] { code = server->Run(); });

    test::EngineClient client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_NE(client.WaitFor<nwEngine::EngineState>(), nullptr) << "a new client hears the state at once";
    nwEngine::Job job;
    job.jobKey = 4;
    job.serviceName = "quillmark";
    nwEngine::FileRecord file;
    file.folder = save.Root();
    file.name = "a.bin";
    file.url = "http://fake/a.bin";
    file.size = int64_t(content.size());
    job.files.push_back(file);
    ASSERT_TRUE(client.Send(job));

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
    EXPECT_GE(backend.started, 1);

    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    running.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(client.WaitForClose(5000)) << "the server shuts its clients on the way out";
    server.reset();
    ::close(listener);
    ::close(signalFd);
    platform::SetNetworkStateForTesting(std::nullopt);
}

} // namespace
} // namespace qm::engine
