/*
 * Spawns a program with stdin on /dev/null and both output streams on pipes, drains the pipes,
 * then reaps the child. A failure before or during the spawn returns the result with its defaults.
 */
#include "tests/support_tests/RunProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qm::test {
namespace {

// Reads to end of file; a read error other than EINTR also ends it and returns the text so far.
std::string ReadAll(int fd)
{
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buf, size_t(n));
    }
}

} // namespace

ProgramResult RunProgram(const std::vector<std::string>& args)
{
    ProgramResult result;
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe descriptors out of the program; the copies dup2 makes as 1 and
    // 2 do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write ends, closed next, would otherwise keep ReadAll from ever seeing end of
    // file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc == 0) {
        // The programs run here write little to stderr, so reading stdout first cannot deadlock.
        result.out = ReadAll(out[0]);
        result.err = ReadAll(err[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        // A program killed by a signal keeps exitCode at -1.
        if (WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
    }
    ::close(out[0]);
    ::close(err[0]);
    return result;
}

} // namespace qm::test
