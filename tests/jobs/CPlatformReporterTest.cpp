// The download reporter against the real report agent on 127.0.0.1: what arrives, when the connection
// is closed, and what happens to batches the agent did not take.

#include "jobs/CPlatformReporter.h"

#include "jobs/PlatformReportRecord.h"
#include "tests/jobs/JobsRuntimeTest.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ReportAgentProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qm::test::PumpUntil;
using qm::test::ReportAgentProcess;

// Packs the records back to back, the form Report takes together with a count: record i starts at
// i * kSize, so two files give 2 * kSize bytes with the second record at kSize. An empty list
// gives an empty buffer.
std::vector<uint8_t> Records(const std::vector<std::pair<std::string, int64_t>>& files)
{
    std::vector<uint8_t> bytes(files.size() * PlatformReportRecord::kSize);
    for (size_t i = 0; i < files.size(); ++i)
        PlatformReportRecord::Write(bytes.data() + i * PlatformReportRecord::kSize, "quillmark", files[i].first.c_str(),
                                    files[i].second);
    return bytes;
}

// Holds one reporter and one agent process, joined only by the environment variable. Tests call
// Report, pump the runtime until the reporter is idle or has let go, then compare its counters
// with the lines in the agent's file.
class ReporterTest : public qm::test::JobsRuntimeTest {
protected:
    void SetUp() override
    {
        JobsRuntimeTest::SetUp();
        ASSERT_FALSE(dir.Root().empty());
        output = dir.Path("reports.jsonl");
    }
    void TearDown() override
    {
        // The reporter was made with the base class's m_lock, so it goes before the base class is
        // torn down.
        reporter.reset();
        ::unsetenv("QUILLMARK_REPORT_AGENT");
        JobsRuntimeTest::TearDown();
    }

    // Overwrites an earlier address, so a test can send the same reporter first to a dead port and
    // later to a live agent.
    void PointAt(uint16_t port)
    {
        ::setenv("QUILLMARK_REPORT_AGENT", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    }
    bool StartAgent()
    {
        if (!agent.Start(output))
            return false;
        PointAt(agent.Port());
        return true;
    }
    std::vector<std::string> Lines() const { return ReportAgentProcess::Lines(output); }
    // Idle: no connection and nothing waiting.
    bool Drained() const
    {
        // A missing connection alone is not enough: after a refused connect the reporter is also
        // unconnected, but still holds its batch.
        return !reporter->IsConnected() && reporter->QueuedBatches() == 0 && reporter->UnacknowledgedBatches() == 0;
    }

    qm::test::TempDir dir;
    std::string output;
    ReportAgentProcess agent;
    // Built together with the fixture, before SetUp runs and before a test has called PointAt. The
    // address therefore has to be picked up later than construction.
    std::unique_ptr<CPlatformReporter> reporter = std::make_unique<CPlatformReporter>(m_lock);
};

TEST_F(ReporterTest, OneRecordPerFileWithItsByteCount)
{
    ASSERT_TRUE(StartAgent());
    // The second URL text holds two alternatives joined by "|". It has to arrive as one record
    // with the text unsplit.
    std::vector<uint8_t> batch = Records({{"http://h/a.bin", 1048576}, {"http://h/b.bin|http://g/b.bin", 7}});
    reporter->Report(2, batch.data());
    // Nothing has been pumped since Report, so IsConnected already counts a connection that is
    // still being set up.
    EXPECT_TRUE(reporter->IsConnected());
    ASSERT_TRUE(PumpUntil([&] { return Drained(); }));

    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(ReportAgentProcess::Field(lines[0], "service"), "quillmark");
    EXPECT_EQ(ReportAgentProcess::Field(lines[0], "url"), "http://h/a.bin");
    EXPECT_EQ(ReportAgentProcess::Field(lines[0], "bytes"), "1048576");
    EXPECT_EQ(ReportAgentProcess::Field(lines[0], "mark"), "1");
    EXPECT_EQ(ReportAgentProcess::Field(lines[1], "url"), "http://h/b.bin|http://g/b.bin");
    EXPECT_EQ(ReportAgentProcess::Field(lines[1], "bytes"), "7");
    EXPECT_EQ(ReportAgentProcess::Field(lines[0], "message"), ReportAgentProcess::Field(lines[1], "message"))
        << "one batch, one message";
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(ReporterTest, ClosesOnlyOnceEveryBatchIsAcknowledged)
{
    ASSERT_TRUE(StartAgent());
    // Three batches while connecting, one large enough for several messages, and one more once the
    // connection is up: every record must be in the agent's file when the reporter lets go.
    std::vector<std::pair<std::string, int64_t>> big;
    // The byte counts run from 1 to 500, which gives the records a known sum of 500 * 501 / 2 =
    // 125250.
    for (int i = 0; i < 500; ++i)
        big.push_back({"http://h/big/" + std::to_string(i), i + 1});
    std::vector<uint8_t> a = Records({{"http://h/1", 1}});
    std::vector<uint8_t> b = Records({{"http://h/2", 2}, {"http://h/3", 3}});
    std::vector<uint8_t> c = Records(big);
    reporter->Report(1, a.data());
    reporter->Report(2, b.data());
    reporter->Report(500, c.data());
    // The queue counts messages, not calls to Report: 1 + 1 + 3 = 5. For 500 records to need
    // exactly three messages, one message must hold between 167 and 249 of them.
    EXPECT_EQ(reporter->QueuedBatches(), 5u) << "500 records are three messages";
    // Waits for a message that is sent but not yet acknowledged, so the next Report meets a live
    // connection with an answer outstanding.
    ASSERT_TRUE(PumpUntil([&] { return reporter->UnacknowledgedBatches() > 0; }));
    std::vector<uint8_t> d = Records({{"http://h/4", 4}});
    reporter->Report(1, d.data());

    bool closedEarly = false;
    ASSERT_TRUE(PumpUntil([&] {
        // Looked at on every pass of the wait, because a check after the end could not tell an
        // early close from a proper one. 504 is 1 + 2 + 500 + 1 records.
        if (!reporter->IsConnected() && Lines().size() < 504)
            closedEarly = true;
        return !reporter->IsConnected();
    }));
    EXPECT_FALSE(closedEarly);
    EXPECT_TRUE(Drained());
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 504u);
    int64_t total = 0;
    for (const std::string& line : lines)
        total += std::stoll(ReportAgentProcess::Field(line, "bytes"));
    // The sum, 125260, also catches one record lost and another sent twice, which would leave the
    // number of lines right.
    EXPECT_EQ(total, 1 + 2 + 3 + 500 * 501 / 2 + 4);
    EXPECT_EQ(ReportAgentProcess::Field(lines.back(), "message"), "6") << "six messages, each acknowledged";
}

TEST_F(ReporterTest, NothingToReportMakesNoConnection)
{
    ASSERT_TRUE(StartAgent());
    std::vector<uint8_t> none;
    // With a count of zero the pointer does not matter: both an empty vector's data and a null
    // pointer must be accepted.
    reporter->Report(0, none.data());
    reporter->Report(0, nullptr);
    EXPECT_FALSE(reporter->IsConnected());
    EXPECT_EQ(reporter->QueuedBatches(), 0u);
    qm::test::PumpFor(200);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(ReporterTest, BatchesWaitForTheNextReportWhenTheAgentIsAway)
{
    // Nothing listens: the connect is refused and the batch stays queued.
    uint16_t port;
    {
        // The listener lives only for this block. It obtains a port and closes it again at the
        // closing brace, which leaves a port number where a connect is refused.
        qm::test::LoopbackListener gone;
        port = ntohs(gone.Port()); // kept in network order there
    }
    PointAt(port);
    std::vector<uint8_t> first = Records({{"http://h/first", 11}});
    reporter->Report(1, first.data());
    ASSERT_TRUE(PumpUntil([&] { return !reporter->IsConnected(); }));
    EXPECT_EQ(reporter->QueuedBatches(), 1u);

    // The agent has a port of its own, and StartAgent moves the variable there. The waiting batch
    // then goes out along with the next Report.
    ASSERT_TRUE(StartAgent());
    std::vector<uint8_t> second = Records({{"http://h/second", 22}});
    reporter->Report(1, second.data());
    ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(ReportAgentProcess::Field(lines[0], "url"), "http://h/first") << "the older batch goes first";
    EXPECT_EQ(ReportAgentProcess::Field(lines[1], "url"), "http://h/second");
}

TEST_F(ReporterTest, AnAgentThatNeverAnswersKeepsTheBatch)
{
    // A peer that takes the bytes and says nothing: after the idle limit the reporter gives up and
    // keeps the batch for later.
    qm::test::LoopbackListener silent;
    // The listener keeps its port in network byte order, while PointAt prints a number in host
    // order.
    PointAt(ntohs(silent.Port()));
    std::vector<uint8_t> batch = Records({{"http://h/unanswered", 5}});
    reporter->Report(1, batch.data());
    qm::test::LoopbackPeer connection;
    ASSERT_TRUE(PumpUntil([&] {
        connection = silent.Accept(0);
        return connection.Valid();
    }));
    const int peer = connection.Fd();
    std::vector<uint8_t> got;
    ASSERT_TRUE(PumpUntil([&] {
        // MSG_DONTWAIT makes recv return -1 as soon as nothing is waiting. The inner loop then
        // ends and the runtime is pumped again; a blocking read would hold up the very thread the
        // reporter needs.
        uint8_t chunk[1024];
        ssize_t n;
        while ((n = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            got.insert(got.end(), chunk, chunk + n);
        return got.size() >= 320;
    }));
    EXPECT_EQ(got.size(), 320u) << "one message of one record";
    EXPECT_EQ(reporter->UnacknowledgedBatches(), 1u);
    ASSERT_TRUE(AdvanceUntil([&] { return !reporter->IsConnected(); }, 15));
    // The batch has moved back from unacknowledged to queued: 0 and 1 now, where the
    // unacknowledged count was 1 before the connection was given up.
    EXPECT_EQ(reporter->QueuedBatches(), 1u);
    EXPECT_EQ(reporter->UnacknowledgedBatches(), 0u);
}

} // namespace
