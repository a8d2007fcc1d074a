/*
 * Runs a program as a child over pipes or a pseudo-terminal and gathers what it prints. Start
 * spawns the child and then a reader thread, which appends each chunk to output_ under mutex_ and
 * signals grew_; WaitForOutput and WaitForExit sleep on that condition. pid_ and input_ are used
 * without the lock, so starting, writing, signalling and waiting belong to one thread. pid_ is
 * positive only while there is a child not yet reaped, and Signal, WaitForExit and the destructor
 * rely on that.
 */
#include "tests/e2e/CliProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm::test {

CliProcess::~CliProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        WaitForExit(std::chrono::seconds(10));
    }
    // The join comes last: the reader still uses mutex_, grew_ and output_, and destroying a
    // joinable std::thread ends the process.
    CloseInput();
    if (reader_.joinable())
        reader_.join();
}

bool CliProcess::Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       bool terminal, int columns)
{
    // The child's ends (in[0], out[1]) and ours (in[1], out[0]); on a terminal both of ours are the
    // master and both of the child's the slave.
    int in[2];
    int out[2];
    if (terminal) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = static_cast<unsigned short>(columns);
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0)
            return false;
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        // Input and output get descriptors of their own, because CloseInput and the reader each
        // close theirs; with a shared number the second close could hit a descriptor reused
        // meanwhile.
        int masterCopy = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
        int slaveCopy = ::fcntl(slave, F_DUPFD_CLOEXEC, 0);
        if (masterCopy < 0 || slaveCopy < 0) {
            for (int fd : {master, slave, masterCopy, slaveCopy})
                if (fd >= 0)
                    ::close(fd);
            return false;
        }
        in[0] = slave;
        in[1] = master;
        out[0] = masterCopy;
        out[1] = slaveCopy;
    } else {
        // Close-on-exec keeps our ends out of the child. If it inherited in[1], it would hold its
        // own input open and never read end-of-file.
        if (::pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
    }
    // Keyed by name, so a variable from env replaces the inherited one instead of appearing twice.
    // The split is at the first '=': "A=b=c" gives A and "b=c".
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::string::size_type equals = text.find('=');
        if (equals != std::string::npos)
            merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : env)
        merged[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : merged)
        envText.push_back(name + "=" + value);
    // These pointers go into envText's strings, so envText must stay unchanged until the spawn.
    std::vector<char*> envp;
    for (std::string& text : envText)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    std::string program = QM_CLI_PATH;
    std::vector<std::string> argText = {program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argText)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so descriptors 0, 1 and 2 survive the exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The child's ends are closed next, spawned or not: while this process held out[1], the reader
    // would never see the output end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        pid_ = -1;
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    input_ = in[1];
    int fd = out[0];
    reader_ = std::thread([this, fd] { ReadOutput(fd); });
    return true;
}

void CliProcess::ReadOutput(int fd)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of a pipe; a terminal master fails with EIO instead once the last slave
        // is closed, so an error ends the loop too.
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> hold(mutex_);
        output_.append(chunk, size_t(n));
        grew_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> hold(mutex_);
    outputEnded_ = true;
    grew_.notify_all();
}

bool CliProcess::Write(const std::string& keys)
{
    if (input_ < 0)
        return false;
    size_t done = 0;
    while (done < keys.size()) {
        ssize_t n = ::write(input_, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A write may take only part: with 4 of 10 bytes taken, the next starts at offset 4 with 6
        // left.
        done += size_t(n);
    }
    return true;
}

bool CliProcess::Signal(int signal)
{
    // The check matters because kill with -1 would signal every process this user may signal.
    return pid_ > 0 && ::kill(pid_, signal) == 0;
}

void CliProcess::CloseInput()
{
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

bool CliProcess::WaitForOutput(const std::string& text, std::chrono::seconds timeout, size_t from)
{
    std::unique_lock<std::mutex> hold(mutex_);
    // Searching the whole buffer finds text split across two reads. The wait also succeeds when
    // the output ends, hence the second search, made under the same lock.
    return grew_.wait_for(hold, timeout, [&] {
        return output_.find(text, std::min(from, output_.size())) != std::string::npos || outputEnded_;
    }) && output_.find(text, std::min(from, output_.size())) != std::string::npos;
}

std::string CliProcess::Output() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return output_;
}

std::optional<int> CliProcess::WaitForExit(std::chrono::seconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_)
            break;
        if (got < 0 && errno != EINTR) {
            pid_ = -1;
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return std::nullopt;
        }
        // Nothing to wait on but the child itself: poll its end in short steps.
        ::poll(nullptr, 0, 20);
    }
    // Once reaped, the number may be reused by another process; a second call returns nullopt.
    pid_ = -1;
    {
        // What the child wrote last may still be on its way through the pipe.
        std::unique_lock<std::mutex> hold(mutex_);
        // Bounded, since a process that inherited the output can hold it open after the child is
        // gone.
        grew_.wait_for(hold, std::chrono::seconds(10), [this] { return outputEnded_; });
    }
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

uint16_t ClosedLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    // Port 0 lets the kernel pick a free one, which getsockname reads back; on failure the result
    // stays 0.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

} // namespace qm::test
