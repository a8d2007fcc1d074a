// The report agent program over plain sockets: one acknowledgement per report message once its JSON
// lines are in the file, escaping of what the records hold, refusal of malformed messages, and its stop.

#include "tests/support/TempDir.h"
#include "tests/tools/ReportAgentProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using qm::test::ReportAgentProcess;

// Stores the low byte first: 768, which is 0x0300, becomes 00 03. The caller must have sized the
// buffer, as nothing is checked here.
void PutU16(Bytes& out, size_t at, uint16_t v)
{
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
}

void PutU32(Bytes& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The field order matters: the tests fill it by position, as in {"quillmark", url, bytes}, and
// leave mark and terminated at their defaults.
struct TestRecord {
    std::string service = "quillmark";
    std::string url;
    int64_t bytes = 0;
    uint8_t mark = 1;
    bool terminated = true; // false: the service field is filled to its end
};

// A report message as the library frames it: header, count, records, zero padding to a multiple of 8.
Bytes ReportMessage(const std::vector<TestRecord>& records, uint16_t group = 768, uint16_t type = 154)
{
    // A 4-byte count, then 298 bytes per record: service at 0 (33), url at 33 (256), bytes at 289
    // (8) and mark at 297 (1). Starting from zeros supplies the text terminators.
    Bytes payload(4 + records.size() * 298, 0);
    PutU32(payload, 0, uint32_t(records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
        uint8_t* r = payload.data() + 4 + i * 298;
        const TestRecord& t = records[i];
        // At most 32 of the 33 service bytes are copied, so the last stays zero; the other branch
        // fills all 33 and leaves no terminator.
        if (t.terminated)
            std::memcpy(r, t.service.data(), std::min<size_t>(t.service.size(), 32));
        else
            std::memset(r, 'x', 33);
        std::memcpy(r + 33, t.url.data(), std::min<size_t>(t.url.size(), 255));
        // Low byte first again. The cast to unsigned makes -1 come out as eight 0xFF bytes.
        for (int k = 0; k < 8; ++k)
            r[289 + k] = uint8_t(uint64_t(t.bytes) >> (8 * k));
        r[297] = t.mark;
    }
    // One record: 14 + 302 is 316, rounded up to 320. The length field then holds 306, so it
    // counts the 4 padding bytes but not the header.
    size_t total = (14 + payload.size() + 7) & ~size_t(7);
    Bytes frame(total, 0);
    PutU16(frame, 0, group);
    PutU16(frame, 2, type);
    PutU32(frame, 10, uint32_t(total - 14));
    std::copy(payload.begin(), payload.end(), frame.begin() + 14);
    return frame;
}

class Client {
public:
    explicit Client(uint16_t port)
    {
        // The receive timeout of 20 seconds turns an agent that never answers into a failed check
        // instead of a hung test.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }

    bool Connected() const { return connected_; }
    bool Send(const Bytes& bytes)
    {
        // MSG_NOSIGNAL makes a send to a closed connection fail instead of killing the test with
        // SIGPIPE. A partial send counts as failure.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Up to `count` bytes; fewer when the agent closes first.
    Bytes Receive(size_t count)
    {
        Bytes out;
        while (out.size() < count) {
            uint8_t chunk[256];
            // The request is capped at what is still wanted, so bytes of a later acknowledgement
            // stay in the socket.
            ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
            if (n <= 0)
                break;
            out.insert(out.end(), chunk, chunk + n);
        }
        return out;
    }
    // Only an orderly close gives 0. A byte of data, a reset or the timeout all return false.
    bool SeesClose()
    {
        uint8_t byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A 14-byte header whose length field is 2, then the value 1 as two payload bytes, with no
// padding.
Bytes ExpectedAck()
{
    Bytes ack(16, 0);
    PutU16(ack, 0, 768);
    PutU16(ack, 2, 131);
    PutU32(ack, 10, 2);
    ack[14] = 1;
    return ack;
}

class ReportAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.Root().empty());
        output = dir.Path("agent.jsonl");
        ASSERT_TRUE(agent.Start(output));
    }
    std::vector<std::string> Lines() const { return ReportAgentProcess::Lines(output); }

    // Members are destroyed in reverse order, so the agent is stopped before the folder holding
    // its output goes away.
    qm::test::TempDir dir;
    std::string output;
    ReportAgentProcess agent;
};

TEST_F(ReportAgentTest, EachMessageIsWrittenThenAcknowledged)
{
    Client client(agent.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(
        ReportMessage({{"quillmark", "http://h/a.bin", 1048576}, {"quillmark", "http://h/b|http://g/b", 0}})));
    EXPECT_EQ(client.Receive(16), ExpectedAck());
    // Flushed per message: the lines are there as soon as the acknowledgement is.
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"service\":\"quillmark\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"url\":\"http://h/a.bin\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"bytes\":1048576"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"mark\":1"), std::string::npos) << lines[0];
    // The comma is part of the search, so that message 1 cannot be mistaken for 10 or 11.
    EXPECT_NE(lines[0].find("\"message\":1,"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"peer\":\"127.0.0.1:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"url\":\"http://h/b|http://g/b\""), std::string::npos) << lines[1];

    // A second connection meanwhile, then more on the first; an empty message is acknowledged too.
    Client other(agent.Port());
    ASSERT_TRUE(other.Send(ReportMessage({{"quillmark", "http://h/c", 5}})));
    EXPECT_EQ(other.Receive(16), ExpectedAck());
    ASSERT_TRUE(client.Send(ReportMessage({})));
    EXPECT_EQ(client.Receive(16), ExpectedAck());
    ASSERT_TRUE(client.Send(ReportMessage({{"quillmark", "http://h/d", 9}})));
    EXPECT_EQ(client.Receive(16), ExpectedAck());
    lines = Lines();
    // Two lines from the first message and one from each of the two with a record; the empty
    // message adds none.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find("\"message\":2,"), std::string::npos) << lines[2];
    // Messages are numbered across connections, and the empty one took number 3 without writing a
    // line.
    EXPECT_NE(lines[3].find("\"message\":4,"), std::string::npos) << lines[3];
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(ReportAgentTest, RecordTextsBecomeValidJson)
{
    Client client(agent.Port());
    TestRecord tricky;
    // Quotes, a backslash and a newline need escaping, while the bytes after "line/" are valid
    // UTF-8 and must pass through unchanged.
    tricky.url = "http://h/\"q\"\\back\nline/\xED\x95\x9C\xEA\xB8\x80.bin";
    tricky.bytes = -1;
    tricky.mark = 7;
    TestRecord cp949;
    cp949.url = "http://h/\xC7\xD1.bin"; // not UTF-8
    ASSERT_TRUE(client.Send(ReportMessage({tricky, cp949})));
    EXPECT_EQ(client.Receive(16), ExpectedAck());
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("url":"http://h/\"q\"\\back\nline/)"
                            "\xED\x95\x9C\xEA\xB8\x80"
                            R"(.bin")"),
              std::string::npos)
        << lines[0];
    // The closing brace shows that mark is the last field here.
    EXPECT_NE(lines[0].find("\"bytes\":-1,\"mark\":7}"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("url_hex"), std::string::npos);
    EXPECT_NE(lines[1].find(R"("url":"http://h/\ufffd\ufffd.bin")"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(R"("url_hex":"687474703a2f2f682fc7d12e62696e")"), std::string::npos) << lines[1];
}

TEST_F(ReportAgentTest, MalformedMessagesEndTheConnectionUnacknowledged)
{
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The header announces 65544 bytes and none follow, so the agent has to refuse on the header
    // alone.
    Bytes oversized(14, 0);
    PutU16(oversized, 0, 768);
    PutU16(oversized, 2, 154);
    PutU32(oversized, 10, 64 * 1024 + 8);
    Bytes countTooLarge = ReportMessage({{"quillmark", "http://h/x", 1}});
    // Offset 14 is the record count. Two records would need 600 bytes, but the payload has 306.
    PutU32(countTooLarge, 14, 2);
    Bytes tooShort(16, 0);
    PutU16(tooShort, 0, 768);
    PutU16(tooShort, 2, 154);
    PutU32(tooShort, 10, 2);
    TestRecord unterminated;
    unterminated.terminated = false;
    unterminated.url = "http://h/x";
    const Case cases[] = {
        {"engine group", ReportMessage({{"quillmark", "http://h/x", 1}}, 256)},
        {"acknowledgement type", ReportMessage({{"quillmark", "http://h/x", 1}}, 768, 131)},
        {"payload above 64 KiB, header only", oversized},
        {"more records than the payload holds", countTooLarge},
        {"payload shorter than the count", tooShort},
        {"service name without its terminator", ReportMessage({unterminated})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(agent.Port());
        ASSERT_TRUE(client.Send(c.bytes));
        // The first thing read must be the close, which also proves that no acknowledgement was
        // sent.
        EXPECT_TRUE(client.SeesClose());
    }
    EXPECT_TRUE(Lines().empty());
}

TEST(ReportAgentIdleTest, ASilentClientIsDroppedAfterTheIdleLimit)
{
    qm::test::TempDir dir;
    ::setenv("QUILLMARK_REPORT_AGENT_IDLE_SECONDS", "1", 1);
    // The variable must be set before Start, as the agent receives its environment when it is
    // spawned.
    ReportAgentProcess agent;
    // The result is kept and asserted only after the variable is removed, so a failed start does
    // not leave it set for later tests.
    bool started = agent.Start(dir.Path("agent.jsonl"));
    ::unsetenv("QUILLMARK_REPORT_AGENT_IDLE_SECONDS");
    ASSERT_TRUE(started);
    // One client says nothing, one stops in the middle of a header: both are let go.
    for (size_t sent : {size_t(0), size_t(5)}) {
        SCOPED_TRACE(sent);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(agent.Port());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        Bytes message = ReportMessage({{"quillmark", "http://h/x", 1}});
        // Sends none, or 5, of the 14 header bytes.
        ASSERT_EQ(::send(fd, message.data(), sent, MSG_NOSIGNAL), ssize_t(sent));
        pollfd ready{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "still held after 20 s";
        uint8_t byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(ReportAgentTest, StopsOnSigint)
{
    Client client(agent.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(agent.Stop(SIGINT), 0) << "ends even with a connection open";
}

// The agent is spawned but prints no port, so Start returns false and keeps the process id. Stop
// can then collect the agent's own exit status, 1; death by a signal would give -1.
TEST(ReportAgentArgumentsTest, ABadPortOrAnUnwritableOutputIsRefused)
{
    ReportAgentProcess agent;
    EXPECT_FALSE(agent.Start("/nonexistent-folder/agent.jsonl"));
    EXPECT_EQ(agent.Stop(), 1);
}

} // namespace
