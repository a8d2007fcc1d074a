#include "platform/Process.h"

#include "platform/File.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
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
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        return ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                            POSIX_SPAWN_SETSIGDEF) == 0;
    }

    const posix_spawnattr_t* Get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};

} // namespace

ProcessId StartProgram(const std::string& path, const std::vector<std::string>& args)
{
    SpawnAttributes attributes;
    if (!attributes.Detached()) {
        errno = ENOMEM;
        return -1;
    }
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
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

void ReleaseProgram(ProcessId pid)
{
    if (pid <= 0)
        return;
    // A waiter of its own: the program may outlive this process, which is fine (init reaps it then).
    std::thread([pid] { WaitForProgram(pid); }).detach();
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
    while (got < long(sizeof(head))) {
        long n = file.Read(head + got, sizeof(head) - size_t(got));
        if (n <= 0)
            break;
        got += n;
    }
    std::string_view start(head, size_t(got));
    return start.substr(0, 2) == "#!" || start == std::string_view("\x7f" "ELF", 4);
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
        if (!folder.empty()) {
            std::string candidate = std::string(folder) + "/" + name;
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
        return WaitForProgram(pid) == 0;
    }
    errno = ENOENT;
    return false;
}

} // namespace qm::platform
