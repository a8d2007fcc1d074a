/*
 * Starts small shell scripts as real child processes and checks what they were given, how they end
 * and which files count as programs at all. A started program must be finished off in one of two
 * ways: waiting for it, which yields its exit code, or releasing it, after which it is reaped
 * without the caller. The first script reports on itself through an output file that is read once
 * it has exited.
 */
#include "platform/Process.h"

#include "platform/FileSystem.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qm::platform {
namespace {

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    // The stream closes at the end of this statement, so the script is complete before anything
    // runs it. The chmod then sets the exact mode, whatever the umask made of it.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ProcessTest, AScriptStartsWithItsArgumentsTakenLiterallyInASessionOfItsOwn)
{
    test::TempDir dir;
    std::string script = dir.Path("run me.sh");
    // Writes its argument, its session and its blocked and ignored signal masks. The masks are read
    // by the shell itself before it forks anything: while a shell waits for a child it blocks every
    // signal, so a child reading the shell's status could see that passing mask.
    WriteText(script, "#!/bin/sh\n"
                      "masks=\n"
                      "while IFS= read -r line; do\n"
                      "  case \"$line\" in SigBlk:*|SigIgn:*) masks=\"$masks$line\n\";; esac\n"
                      "done < /proc/self/status\n"
                      "printf '%s\\n' \"$1\" > \"$2\"\n"
                      "cut -d' ' -f6 /proc/$$/stat >> \"$2\"\n"
                      "printf '%s' \"$masks\" >> \"$2\"\n"
                      "exit 3\n");
    // The file still has mode 0644, so the answer comes from its contents and not from its
    // permission bits.
    ASSERT_TRUE(IsNativeExecutable(script));
    ASSERT_TRUE(MakeExecutableForUser(script));
    struct stat info {};
    ASSERT_EQ(::stat(script.c_str(), &info), 0);
    // Only the user's execute bit is added: 0644 with 0100 gives 0744, and group and others gain
    // nothing.
    EXPECT_EQ(info.st_mode & 0777, 0744u);

    // What this process blocks or ignores is not handed on.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigset_t previous;
    // Blocked signals and ignored dispositions both survive fork and exec. One of each is set up
    // here so the child would show them if they were not reset.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    std::string out = dir.Path("out.txt");
    // The argument is full of shell syntax; had a shell parsed it on the way, it would not come
    // back unchanged.
    ProcessId pid = StartProgram(script, {"a; rm -rf $HOME `id` *", out});
    std::signal(SIGPIPE, oldPipe);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_GT(pid, 0) << LastError();
    // The wait also guarantees that the output file is complete before it is read.
    EXPECT_EQ(WaitForProgram(pid), 3);

    std::istringstream lines(ReadText(out));
    std::string argument, session, sigBlk, sigIgn;
    std::getline(lines, argument);
    std::getline(lines, session);
    std::getline(lines, sigBlk);
    std::getline(lines, sigIgn);
    EXPECT_EQ(argument, "a; rm -rf $HOME `id` *");
    EXPECT_EQ(session, std::to_string(pid)) << "the program leads a session of its own";
    // Bit n - 1 of each mask stands for signal n.
    auto has = [](const std::string& line, int signal) {
        // The hexadecimal mask follows the tab. SIGINT is 2, so its bit is found by shifting right
        // by 1; SIGPIPE is 13 and needs a shift by 12.
        return (std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) >> (signal - 1)) & 1;
    };
    // The labels are checked before the masks are used, so a missing or misplaced line fails here
    // and not in the number parsing.
    ASSERT_EQ(sigBlk.rfind("SigBlk:", 0), 0u);
    ASSERT_EQ(sigIgn.rfind("SigIgn:", 0), 0u);
    EXPECT_FALSE(has(sigBlk, SIGINT)) << sigBlk;
    EXPECT_FALSE(has(sigIgn, SIGPIPE)) << sigIgn;
}

TEST(ProcessTest, AReleasedProgramIsReapedWhenItEnds)
{
    test::TempDir dir;
    std::string script = dir.Path("quick.sh");
    WriteText(script, "#!/bin/sh\nexit 0\n", 0755);
    ProcessId pid = StartProgram(script);
    ASSERT_GT(pid, 0);
    // From here on the test must not wait for the program itself; the release has taken that over.
    ReleaseProgram(pid);
    // A zombie still answers kill(0); a reaped program is gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        // Signal 0 delivers nothing and only asks whether the process exists. ESRCH is required
        // because another error would not prove that it is gone.
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

TEST(ProcessTest, WhatCanBeStartedAndFound)
{
    test::TempDir dir;
    WriteText(dir.Path("script"), "#!/bin/sh\n");
    // Carries the execute bit but starts with neither a script nor a native program header, so the
    // bit alone does not qualify it.
    WriteText(dir.Path("setup.exe"), "MZ\x90", 0755);
    WriteText(dir.Path("empty"), "");
    EXPECT_TRUE(IsNativeExecutable(ExecutablePath()));
    EXPECT_TRUE(IsNativeExecutable(dir.Path("script")));
    EXPECT_FALSE(IsNativeExecutable(dir.Path("setup.exe")));
    EXPECT_FALSE(IsNativeExecutable(dir.Path("empty")));
    EXPECT_FALSE(IsNativeExecutable(dir.Path("missing")));

    EXPECT_FALSE(MakeExecutableForUser(dir.Root()));
    EXPECT_FALSE(MakeExecutableForUser(dir.Path("missing")));
    EXPECT_EQ(StartProgram(dir.Path("missing")), -1);
    EXPECT_EQ(StartProgram(dir.Path("empty")), -1) << "not executable";

    EXPECT_FALSE(FindProgramOnPath("sh").empty());
    EXPECT_TRUE(FindProgramOnPath("no-such-program-quillmark").empty());
    // A name with a slash is not searched for, even though joining it to a directory on the path
    // might find a file.
    EXPECT_TRUE(FindProgramOnPath("bin/sh").empty());
}

} // namespace
} // namespace qm::platform
