// Starting the engine program: what it inherits, the readiness handshake and its bounds, the log lines,
// and that no started program is ever left as a zombie.

#include "engine-client/CBinaryExecute_V3.h"

#include "tests/engine-client/EngineTestSupport.h"
#include "tests/support/LoopWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace qm::test {
namespace {

class RunEngineProgramTest : public ::testing::Test {
protected:
    void SetUp() override { FreshDownloaderFolder(); }
    void TearDown() override
    {
        SetEngineReadyTimeoutForTesting(0);
        int pid = LastEngineProcessForTesting();
        if (ProcessExists(pid))
            ::kill(pid, SIGKILL);
        // Reaped by the launcher's own waiter: gone entirely, not left as a zombie.
        EXPECT_TRUE(PumpUntil([&] { return !ProcessExists(pid); }, 5000)) << "process " << pid << " lingers";
    }

    static void InstallEngine(const std::string& script)
    {
        ASSERT_TRUE(WriteWhole(EngineProgramPath(), "#!/bin/sh\n" + script, 0755));
    }
};

TEST_F(RunEngineProgramTest, ReadyProgramInheritsOnlyNullStreamsAndThePipe)
{
    // A descriptor this process leaves open across exec (as a careless library might) is not handed on.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    std::string marker = DownloaderFolder() + "env.txt";
    InstallEngine("printf '%s|%s|%s' \"$TVDOWNLOAD_READY_FD\" \"$#\" \"$(cut -d' ' -f6 /proc/$$/stat)\" > '" + marker +
                  "'\nprintf x >&3\nexec sleep 30\n");
    EXPECT_TRUE(RunEngineProgram());
    ::close(leaky);
    int pid = LastEngineProcessForTesting();
    ASSERT_GT(pid, 0);

    // The script wrote its marker before its byte; it now sleeps with what it inherited.
    EXPECT_EQ(ReadWhole(marker), "3|0|" + std::to_string(pid)); // no arguments, a session of its own
    // Read once the program runs sleep; the exec may still be closing the shell's own descriptors then.
    auto descriptors = [pid] {
        std::set<std::string> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (!error)
                found.insert(entry.path().filename().string() + "=" + target.substr(0, 5));
        }
        return found;
    };
    const std::set<std::string> expected{"0=/dev/", "1=/dev/", "2=/dev/", "3=pipe:"};
    EXPECT_TRUE(PumpUntil(
        [&] { return ReadWhole("/proc/" + std::to_string(pid) + "/comm") == "sleep\n" && descriptors() == expected; },
        5000));
    EXPECT_EQ(descriptors(), expected);

    std::string log = ServiceLogText();
    EXPECT_NE(log.find("[TessloadLib] Execute OK(0)\r\n"), std::string::npos) << log;
    size_t begin = log.find("[TessloadLib] Begin WFII\r\n");
    size_t end = log.find("[TessloadLib] End WFII\r\n");
    EXPECT_NE(begin, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    EXPECT_LT(begin, end);
    EXPECT_EQ(log.find("not ready"), std::string::npos);
}

TEST_F(RunEngineProgramTest, WaitEndsWhenTheProgramEndsOrAfterItsLimit)
{
    // Closing the pipe (here: by exiting) without the byte ends the wait at once.
    InstallEngine("exit 1\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(RunEngineProgram());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_NE(ServiceLogText().find("[TessloadLib] Engine ended before it was ready"), std::string::npos);
    int first = LastEngineProcessForTesting();
    EXPECT_TRUE(PumpUntil([&] { return !ProcessExists(first); }, 5000)) << "exited program left as a zombie";

    // A program that never gets ready holds the start no longer than the limit.
    ResetServiceLog();
    SetEngineReadyTimeoutForTesting(300);
    InstallEngine("exec sleep 30\n");
    EXPECT_TRUE(RunEngineProgram());
    std::string log = ServiceLogText();
    EXPECT_NE(log.find("[TessloadLib] Engine not ready after 300 ms\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[TessloadLib] End WFII"), std::string::npos);
}

TEST_F(RunEngineProgramTest, MissingOrUnstartableProgram)
{
    EXPECT_FALSE(RunEngineProgram());
    EXPECT_NE(ServiceLogText().find("[TessloadLib] Run Binary (no executable file)\r\n"), std::string::npos);

    // A folder in its place is no program either.
    std::filesystem::create_directories(EngineProgramPath());
    EXPECT_FALSE(RunEngineProgram());
    std::filesystem::remove(EngineProgramPath());

    // Present but not executable: both starts fail, the second one is logged with its error.
    ResetServiceLog();
    ASSERT_TRUE(WriteWhole(EngineProgramPath(), "#!/bin/sh\nexit 0\n", 0644));
    EXPECT_FALSE(RunEngineProgram());
    std::string log = ServiceLogText();
    std::string expected = "[TessloadLib] Execute Fail(3) " + EngineProgramPath() + ":" + std::to_string(EACCES);
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_EQ(log.find("Execute Fail(0)"), std::string::npos);
    EXPECT_EQ(log.find("Begin WFII"), std::string::npos);

    kmCString args;
    CBinaryExecute_V3::Global().GetArguments(args, "");
    EXPECT_STREQ(args.c_str(), "");
}

} // namespace
} // namespace qm::test
