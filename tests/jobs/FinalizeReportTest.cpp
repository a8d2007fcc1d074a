// A host that finalizes the library right after its job ended still gets the job's reports delivered.

#include "downloadlib/TessloadLib.h"
#include "jobs/CJobPartsFactory.h"
#include "tests/downloadlib/DownloadLibTestSupport.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ReportAgentProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

namespace qm::test {
namespace {

// Runs a real job against a report agent that is frozen by a signal, then shuts the library down
// while the agent still cannot answer. The report has to be in the agent's file afterwards.
TEST(FinalizeReportTest, ReportsOfAJobThatJustEndedSurviveAnImmediateFinalize)
{
    TempDir dir;
    ASSERT_FALSE(dir.Root().empty());
    ReportAgentProcess agent;
    ASSERT_TRUE(agent.Start(dir.Path("reports.jsonl")));
    ::setenv("QUILLMARK_REPORT_AGENT", ("127.0.0.1:" + std::to_string(agent.Port())).c_str(), 1);
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/pack.bin", FixtureHttpServer::Reply::Ok(std::string(70000, 'p')));

    CJobPartsFactory::Install();
    HostThread host;
    ASSERT_EQ(DownloadLibInitialize(host.Window()), DLR_OK);
    DownloadLibJob job = nullptr;
    ASSERT_EQ(DownloadLibCreateJob(&job), DLR_OK);
    ASSERT_EQ(DownloadLibAddFile(job, server.Url("/pack.bin").c_str(), (dir.Path("save") + "/").c_str()), DLR_OK);
    // A slow agent: it takes no connection until half a second after the job ended, and the host quits
    // at once.
    ASSERT_EQ(::kill(agent.Pid(), SIGSTOP), 0);
    ASSERT_EQ(DownloadLibStartJob(job), DLR_OK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host.Count(DLE_JOB_DONE) == 0u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Fatal checks end here, before the resume thread exists: returning from the test with an
    // unjoined std::thread would terminate the process.
    ASSERT_EQ(host.Count(DLE_JOB_DONE), 1u);
    // The agent is woken from a second thread because this one goes straight into Finalize, and
    // could not send SIGCONT while that call is waiting.
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(agent.Pid(), SIGCONT);
    });
    DownloadLibStopJob(job);
    DownloadLibDeleteJob(job);
    DownloadLibFinalize();
    // The thread uses agent by reference, so it must end before agent goes out of scope.
    resume.join();

    auto lines = ReportAgentProcess::Lines(dir.Path("reports.jsonl"));
    // The file is read without further waiting, so the report must be written by now, and exactly
    // once.
    ASSERT_EQ(lines.size(), 1u);
    // The agent's fields are compared as text; 70000 is the size of the body served for /pack.bin.
    EXPECT_EQ(ReportAgentProcess::Field(lines[0], "bytes"), "70000");
    CJobManager::SetFactory(nullptr);
    ::unsetenv("QUILLMARK_REPORT_AGENT");
}

} // namespace
} // namespace qm::test
