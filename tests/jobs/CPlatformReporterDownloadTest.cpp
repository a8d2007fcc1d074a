// The direct downloader's reports reaching the real report agent: one record per file that received
// bytes, with its byte count, and nothing for a job stopped before its first byte.

#include "downloadlib/CJob.h"
#include "downloadlib/IJobDownloadEventListener.h"
#include "jobs/CPlatFormDownloader.h"
#include "jobs/CPlatformReporter.h"
#include "tests/jobs/JobsRuntimeTest.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ReportAgentProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using qm::test::PumpUntil;
using qm::test::ReportAgentProcess;

// Points the reporter at a real agent process through QUILLMARK_REPORT_AGENT and reads back what
// that agent wrote into a file in the temporary folder. The base class is set up first and torn
// down last, so its runtime is there for the whole test.
class DirectDownloadReportTest : public qm::test::JobsRuntimeTest {
protected:
    void SetUp() override
    {
        JobsRuntimeTest::SetUp();
        ASSERT_FALSE(dir.Root().empty());
        output = dir.Path("reports.jsonl");
    }
    void TearDown() override
    {
        ::unsetenv("QUILLMARK_REPORT_AGENT");
        JobsRuntimeTest::TearDown();
    }
    bool StartAgent()
    {
        // The port is known only once the agent has started, so the variable is set after Start.
        // On failure the environment stays as it was.
        if (!agent.Start(output))
            return false;
        ::setenv("QUILLMARK_REPORT_AGENT", ("127.0.0.1:" + std::to_string(agent.Port())).c_str(), 1);
        return true;
    }
    std::vector<std::string> Lines() const { return ReportAgentProcess::Lines(output); }

    qm::test::TempDir dir;
    std::string output;
    ReportAgentProcess agent;
};

// The direct downloader's owner; the downloader never calls it.
class SilentOwner final : public IJobDownloadEventListener {
public:
    void OnEngineFileSize(const char*, int64_t) override {}
    void OnEngineFileProgress(const char*, int64_t) override {}
    void OnEngineReady() override {}
    void OnEngineUpdateFailed() override {}
    void OnEngineLost() override {}
    void OnJobReturned(CJob*) override {}
    void OnPathDenied(int32_t) override {}
    void OnEngineStatus(int32_t) override {}
};

TEST_F(DirectDownloadReportTest, EveryFileThatReceivedBytesIsReportedOnce)
{
    using Reply = qm::test::FixtureHttpServer::Reply;
    qm::test::FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/a.bin", Reply::Ok(std::string(1000, 'a')));
    server.Route("/b.bin", Reply::Ok(std::string(123457, 'b')));
    server.Route("/empty.bin", Reply::Ok(""));
    server.Route("/stall.bin", Reply::Stall());
    ASSERT_TRUE(StartAgent());

    SilentOwner owner;
    auto downloader = std::make_unique<CPlatFormDownloader>(&owner, m_lock);
    const std::string folder = dir.Path("save") + "/";
    // The handle is the number 1 cast to a pointer. It points at no object and only tells this job
    // from the second one.
    CJob job(reinterpret_cast<DownloadLibJob>(uintptr_t(1)), 0, 0, nullptr, 0);
    ASSERT_EQ(job.AddFile(server.Url("/a.bin").c_str(), folder.c_str()), DLR_OK);
    ASSERT_EQ(job.AddFile(server.Url("/empty.bin").c_str(), folder.c_str()), DLR_OK);
    ASSERT_EQ(job.AddFile(server.Url("/b.bin").c_str(), folder.c_str()), DLR_OK);
    ASSERT_EQ(downloader->AddJob(&job), DLR_OK);
    // The wait also ends when the downloader lets go of the job, so a failed job shows up at the
    // next assertion and not as a timeout.
    ASSERT_TRUE(AdvanceUntil([&] { return job.State() == kJobFinished || !downloader->HoldsJob(&job); }, 60));
    ASSERT_EQ(job.State(), kJobFinished) << "message " << job.MessageLength();
    CPlatformReporter* jobReporter = downloader->Reporter();
    // A closed connection and an empty queue also describe a reporter that has not started yet, so
    // the two lines in the agent's file are part of the condition.
    ASSERT_TRUE(AdvanceUntil(
        [&] { return !jobReporter->IsConnected() && jobReporter->QueuedBatches() == 0 && Lines().size() >= 2; }, 20));
    std::vector<std::string> lines = Lines();
    // Three files were added, but only a.bin and b.bin carry a body. Their records keep the order
    // of the files in the job.
    ASSERT_EQ(lines.size(), 2u) << "the empty file received no byte";
    EXPECT_EQ(ReportAgentProcess::Field(lines[0], "url"), server.Url("/a.bin"));
    EXPECT_EQ(ReportAgentProcess::Field(lines[0], "bytes"), "1000");
    EXPECT_EQ(ReportAgentProcess::Field(lines[1], "url"), server.Url("/b.bin"));
    EXPECT_EQ(ReportAgentProcess::Field(lines[1], "bytes"), "123457");
    EXPECT_EQ(ReportAgentProcess::Field(lines[0], "service"), "quillmark");

    // A job stopped before its first byte has nothing to report.
    CJob stopped(reinterpret_cast<DownloadLibJob>(uintptr_t(2)), 1, 0, nullptr, 0);
    ASSERT_EQ(stopped.AddFile(server.Url("/stall.bin").c_str(), (dir.Path("other") + "/").c_str()), DLR_OK);
    // The first job's requests are already in the server's list, so the wait below compares with
    // this count. Once it grows, the stalled request is known to have reached the server and
    // RemoveJob meets a transfer under way.
    const size_t before = server.Requests().size();
    ASSERT_EQ(downloader->AddJob(&stopped), DLR_OK);
    ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() > before; }));
    ASSERT_EQ(downloader->RemoveJob(&stopped), DLR_OK);
    // That nothing is sent cannot be waited for as a condition, so the runtime gets some time in
    // which a wrong report could appear.
    qm::test::PumpFor(300);
    EXPECT_FALSE(jobReporter->IsConnected());
    EXPECT_EQ(jobReporter->QueuedBatches(), 0u);
    EXPECT_EQ(Lines().size(), 2u);
    // Locals are destroyed in reverse order, which would end both jobs before the downloader that
    // was given their addresses. The explicit reset turns that order round.
    downloader.reset();
}

} // namespace
