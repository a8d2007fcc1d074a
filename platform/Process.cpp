/*
 * Starts programs with posix_spawn, waits for them, and inspects or finds program files. Both
 * start functions take the child's session and signal setup from SpawnAttributes; the readiness
 * variant adds file actions and a pipe, whose read end then goes to WaitForReadiness. A returned
 * pid has to be reaped once, by WaitForProgram or by ReleaseProgram, which runs the same wait on a
 * thread. posix_spawn returns its error instead of setting errno, so the start functions copy it
 * there.
 */
#include "platform/Process.h"

#include "platform/File.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qm::platform {
namespace {

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes()
    {
        if (ok_)
            ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // Own session, nothing blocked, every catchable signal back to its default.
    bool Detached()
    {
        if (!ok_)
            return false;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // The dispositions of these two signals cannot be changed, so they stay out of the set to
        // reset.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        // The mask and the default set take effect only through the matching flags; without those
        // posix_spawn ignores both.
        return ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               ::posix_spawnattr_setflags(&attributes_,
                                          POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }

    const posix_spawnattr_t* Get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    // Set once init has succeeded; otherwise there is nothing valid to configure or destroy.
    bool ok_ = false;
};

} // namespace

ProcessId StartProgram(const std::string& path, const std::vector<std::string>& args)
{
    SpawnAttributes attributes;
    if (!attributes.Detached()) {
        // Whichever attribute call failed, the caller sees ENOMEM.
        errno = ENOMEM;
        return -1;
    }
    // Holds borrowed pointers: path and args must stay unchanged until posix_spawn returns. With
    // args {"open", "a.txt"} it has four entries: path, open, a.txt and the closing null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, path.c_str(), nullptr, attributes.Get(), argv.data(), environ);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

int WaitForProgram(ProcessId pid)
{
    // waitpid reads 0 and negative values as a process group or any child, so passing them on
    // could reap some other program.
    if (pid <= 0)
        return -1;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A program ended by SIGKILL (9) gives 137, which looks the same as one that exited with code
    // 137 itself.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The caller must not wait for pid afterwards, as the thread may have reaped it already.
void ReleaseProgram(ProcessId pid)
{
    if (pid <= 0)
        return;
    // A waiter of its own: the program may outlive this process, which is fine (init reaps it then).
    std::thread([pid] { WaitForProgram(pid); }).detach();
}

namespace {

class SpawnFileActions {
public:
    SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions()
    {
        if (ok_)
            ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // Standard streams on /dev/null, fd as descriptor 3, and nothing else: descriptors opened without
    // close-on-exec (by a library, say) are closed too.
    bool NullStreamsAndThree(int fd)
    {
        // The actions run in this order. Descriptor 2 copies 1, so 1 is opened first; fd is copied
        // to 3 before everything from 4 up is closed, fd itself included. The copy made by dup2
        // lacks close-on-exec and so survives into the program.
        return ok_ && ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions_, 1, 2) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions_, fd, kReadyDescriptor) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&actions_, kReadyDescriptor + 1) == 0;
    }

    static constexpr int kReadyDescriptor = 3;

    const posix_spawn_file_actions_t* Get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

} // namespace

ProcessId StartProgramWithReadiness(const std::string& path, const char* readyVariable, int& readyOut)
{
    // Stays -1 on every failure. After success the caller owns the read end and has to close it.
    readyOut = -1;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    // The write end is moved above the numbers the child's actions rewrite, so that no action closes
    // or replaces it before it is copied to its place.
    if (ends[1] <= SpawnFileActions::kReadyDescriptor) {
        // Gives the lowest free number from 4 up. The read end may stay low, since replacing it in
        // the child leaves the parent's descriptor alone.
        int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, SpawnFileActions::kReadyDescriptor + 1);
        ::close(ends[1]);
        if (moved < 0) {
            ::close(ends[0]);
            return -1;
        }
        ends[1] = moved;
    }
    auto fail = [&](int error) {
        ::close(ends[0]);
        ::close(ends[1]);
        // Set after the closes, which may change errno themselves.
        errno = error;
        return ProcessId(-1);
    };

    SpawnAttributes attributes;
    SpawnFileActions actions;
    if (!attributes.Detached() || !actions.NullStreamsAndThree(ends[1]))
        return fail(ENOMEM);

    // The environment below points into this string, so it must live until the spawn is done.
    std::string setting = std::string(readyVariable) + "=" + std::to_string(SpawnFileActions::kReadyDescriptor);
    // The "=" limits the match to the exact name: for READY, an inherited READY=9 is dropped and
    // READY_X=1 is kept.
    std::string prefix = std::string(readyVariable) + "=";
    std::vector<char*> environment;
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
            environment.push_back(*entry);
    environment.push_back(setting.data());
    environment.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, path.c_str(), actions.Get(), attributes.Get(), argv, environment.data());
    if (error != 0)
        return fail(error);
    ::close(ends[1]);
    // The parent's write end is closed by now; if it stayed open, the read end would never report
    // end of file when the program exits.
    readyOut = ends[0];
    return pid;
}

namespace {

// The rest of a readiness line after its first byte; a starter that waits no longer is not held up.
void ReadRestOfLine(int readyFd, std::string& line)
{
    using Clock = std::chrono::steady_clock;
    constexpr size_t kMaxLine = 64;
    // Fixed once, so bytes trickling in do not extend the wait.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    while (line.size() < kMaxLine && (line.empty() || line.back() != '\n')) {
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd entry{readyFd, POLLIN, 0};
        int got = ::poll(&entry, 1, int(left));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        char buffer[kMaxLine];
        // Asks only for the room left, so the line cannot pass 64 bytes: with one byte held, at
        // most 63 are read.
        ssize_t n = ::read(readyFd, buffer, kMaxLine - line.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        line.append(buffer, size_t(n));
    }
    // Bytes that came after the first newline are dropped: "ok\nmore" becomes "ok", and a lone
    // newline gives an empty line.
    size_t end = line.find('\n');
    if (end != std::string::npos)
        line.resize(end);
}

} // namespace

// Writes to line only when the result is kReady, and leaves readyFd open whatever the result.
Readiness WaitForReadiness(int readyFd, int timeoutMs, std::string* line)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A timeout of 0 or less ends here without a poll, even if a byte is already waiting.
        if (left <= 0)
            return Readiness::kTimedOut;
        pollfd entry{readyFd, POLLIN, 0};
        int got = ::poll(&entry, 1, int(left));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Readiness::kClosed;
        if (got == 0)
            return Readiness::kTimedOut;
        // A hang-up wakes poll too, so the read decides: one byte means ready, zero means the pipe
        // has closed.
        char byte = 0;
        ssize_t n = ::read(readyFd, &byte, 1);
        if (n == 1) {
            if (line) {
                line->assign(1, byte);
                ReadRestOfLine(readyFd, *line);
            }
            return Readiness::kReady;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return Readiness::kClosed;
    }
}

bool MakeExecutableForUser(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode)) {
        errno = EACCES;
        return false;
    }
    // 0644 becomes 0744. A file that has both bits already, such as 0755, needs no chmod and
    // succeeds even if the user does not own it.
    mode_t wanted = (info.st_mode & 07777) | S_IRUSR | S_IXUSR;
    return wanted == (info.st_mode & 07777) || ::chmod(path.c_str(), wanted) == 0;
}

bool IsNativeExecutable(const std::string& path)
{
    File file = File::Open(path, FileMode::Read);
    if (!file.IsOpen())
        return false;
    char head[4] = {};
    long got = 0;
    // A read may return less than asked, so it repeats until four bytes, the end of the file or an
    // error.
    while (got < long(sizeof(head))) {
        long n = file.Read(head + got, sizeof(head) - size_t(got));
        if (n <= 0)
            break;
        got += n;
    }
    // Covers only the bytes read, so a shorter file is not compared with the zero padding.
    std::string_view start(head, size_t(got));
    // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
    // escape.
    return start.substr(0, 2) == "#!" || start == std::string_view("\x7f"
                                                                   "ELF",
                                                                   4);
}

std::string FindProgramOnPath(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    const char* value = std::getenv("PATH");
    std::string_view folders = value && *value ? value : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::string_view::size_type colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        // Empty entries are skipped, not taken as the current folder: "/a::/b" tries /a and then
        // /b.
        if (!folder.empty()) {
            std::string candidate = std::string(folder) + "/" + name;
            // Folders can pass the X_OK check as well, hence the test for a regular file.
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return {};
        folders.remove_prefix(colon + 1);
    }
}

bool OpenWithDesktopHandler(const std::string& path)
{
    struct Opener {
        const char* program;
        std::vector<std::string> args;
    };
    const Opener openers[] = {{"gio", {"open", path}}, {"xdg-open", {path}}};
    for (const Opener& opener : openers) {
        std::string program = FindProgramOnPath(opener.program);
        if (program.empty())
            continue;
        ProcessId pid = StartProgram(program, opener.args);
        if (pid < 0)
            continue;
        // The next opener is tried only when this one is missing or cannot start; one that ran and
        // failed settles the answer.
        return WaitForProgram(pid) == 0;
    }
    errno = ENOENT;
    return false;
}

} // namespace qm::platform
