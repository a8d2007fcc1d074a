#pragma once
// The real engine program and a small client on the shared codec, for the end-to-end tests.
//
//     EngineProcess engine(env);          // its own XDG_DATA_HOME, port, network-state file
//     ASSERT_TRUE(engine.Start());        // waits for the ready byte
//     EngineClient client;
//     ASSERT_TRUE(client.Connect(engine.Port()));
//     client.Send(nwEngine::Job{...});
//     auto* done = client.WaitFor<nwEngine::JobFinished>();

#include "net/EngineProtocol.h"
#include "tests/support/ListenPort.h"
#include "tests/support/TempDir.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>
#include <vector>

extern char** environ;

namespace qm::test {

class EngineProcess {
public:
    EngineProcess(const std::string& program, const std::string& dataHome, uint16_t port)
        : program_(program), dataHome_(dataHome), port_(port)
    {
    }
    ~EngineProcess() { Kill(SIGKILL); }

    std::vector<std::string> extraEnvironment; // "NAME=value"

    // Starts the program and waits for its ready byte; false when it exits first or stays silent.
    bool Start(int timeoutMs = 10000)
    {
        exitCode_ = -1;
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return false;
        ::fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("XDG_DATA_HOME=", 0) == 0 || entry.rfind("QUILLMARK_", 0) == 0 ||
                entry.rfind("TVDOWNLOAD_READY_FD=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + dataHome_);
        env.push_back("QUILLMARK_ENGINE_PORT=" + std::to_string(port_));
        env.push_back("TVDOWNLOAD_READY_FD=" + std::to_string(pipeFds[1]));
        for (const std::string& extra : extraEnvironment)
            env.push_back(extra);
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string path = program_;
        char* argv[] = {path.data(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        int failed = posix_spawn(&pid_, path.c_str(), nullptr, &attributes, argv, envp.data());
        posix_spawnattr_destroy(&attributes);
        ::close(pipeFds[1]);
        if (failed != 0) {
            ::close(pipeFds[0]);
            pid_ = -1;
            return false;
        }
        // The first byte is the readiness; the whole text ("ready PORT\n") says where it listens.
        readyText_.clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count());
            pollfd wait{pipeFds[0], POLLIN, 0};
            char chunk[64];
            ssize_t n = left > 0 && ::poll(&wait, 1, left) == 1 ? ::read(pipeFds[0], chunk, sizeof chunk) : -1;
            if (n <= 0)
                break;
            readyText_.append(chunk, size_t(n));
            if (readyText_.find('\n') != std::string::npos)
                break;
        }
        ::close(pipeFds[0]);
        return !readyText_.empty();
    }

    // Sends a signal (nothing if not running).
    void Signal(int signal)
    {
        if (pid_ > 0)
            ::kill(pid_, signal);
    }
    void Kill(int signal)
    {
        Signal(signal);
        Wait(10000);
    }
    // Its exit code once it has ended within the time, else -1 (still running).
    int Wait(int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            ::usleep(10000);
        }
        return exitCode_;
    }
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    uint16_t Port() const { return port_; }
    // What the engine wrote to its starter's pipe.
    const std::string& ReadyText() const { return readyText_; }

private:
    std::string program_;
    std::string dataHome_;
    uint16_t port_;
    std::string readyText_;
    pid_t pid_ = -1;
    int exitCode_ = -1;
};

class EngineClient {
public:
    ~EngineClient() { Close(); }

    bool Connect(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               Send(nwEngine::ServiceName{"quillmark"});
    }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    template <typename Message>
    bool Send(const Message& message)
    {
        std::vector<uint8_t> bytes;
        if (!nwEngine::Encode(message, bytes))
            return false;
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += size_t(n);
        }
        return true;
    }

    // Reads until a message of type T arrives (and matches), the engine closes, or the time is up; the
    // pointer stays valid until the next wait. Every message read is kept in Received().
    template <typename T>
    const T* WaitFor(int timeoutMs = 15000, const std::function<bool(const T&)>& match = nullptr)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (; seen_ < received_.size(); ++seen_)
                if (const T* message = std::get_if<T>(&received_[seen_]); message && (!match || match(*message)))
                    return &std::get<T>(received_[seen_++]);
            if (closed_)
                return nullptr;
            int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count());
            if (left <= 0)
                return nullptr;
            ReadSome(left);
        }
    }

    // Whether the engine closed the connection within the time.
    bool WaitForClose(int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!closed_ && std::chrono::steady_clock::now() < deadline)
            ReadSome(100);
        return closed_;
    }

    template <typename T>
    int Count() const
    {
        int count = 0;
        for (const auto& message : received_)
            count += std::holds_alternative<T>(message);
        return count;
    }
    const std::deque<nwEngine::ToLibraryMessage>& Received() const { return received_; }
    bool Closed() const { return closed_; }
    int Descriptor() const { return fd_; }

private:
    void ReadSome(int timeoutMs)
    {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) != 1)
            return;
        uint8_t buffer[65536];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return;
        }
        intake_.Append(buffer, size_t(n));
        nwEngine::ToLibraryMessage message;
        while (intake_.Next(message) == nwEngine::IntakeStatus::kMessage)
            received_.push_back(message);
        if (intake_.Failed())
            closed_ = true;
    }

    int fd_ = -1;
    nwEngine::FrameIntake intake_;
    // A deque: a message WaitFor handed out stays where it is while later ones arrive.
    std::deque<nwEngine::ToLibraryMessage> received_;
    size_t seen_ = 0;
    bool closed_ = false;
};

} // namespace qm::test
