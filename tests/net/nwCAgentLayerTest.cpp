// The agent report layer over a real loopback connection: the frames it sends, the acknowledgements it
// hears, and the frames it refuses.

#include "net/nwCAgentLayer.h"

#include "core/cpCQoSContext.h"
#include "net/nwCStreamDispatcher.h"
#include "net/nwRegisterClasses.h"
#include "tests/core/RuntimeFixture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using qm::test::PumpUntil;

// Each callback adds one entry to calls and one to users, so the two lists stay in step, while
// replies grows only in OnReply. Assigning a fresh object clears all three at once, which the
// malformed-frame loop relies on.
struct RecordingAgentListener : nwIAgentListener {
    void OnConnected(void* user) override { calls.push_back("connected"), users.push_back(user); }
    void OnReply(void* user, uint8_t value) override
    {
        replies.push_back(value);
        calls.push_back("reply");
        users.push_back(user);
    }
    void OnClosed(void* user) override { calls.push_back("closed"), users.push_back(user); }
    void OnConnectFailed(void* user) override { calls.push_back("connect failed"), users.push_back(user); }
    void OnReceiveTimeout(void* user) override { calls.push_back("timeout"), users.push_back(user); }

    size_t Count(const std::string& call) const { return size_t(std::count(calls.begin(), calls.end(), call)); }

    std::vector<std::string> calls;
    std::vector<void*> users;
    Bytes replies;
};

// Appends the payload as given, without padding, and takes the length field separately, so a test
// can announce a length that the bytes do not match.
Bytes Frame(uint16_t group, uint16_t type, const Bytes& payload, uint32_t lengthField)
{
    Bytes frame(14, 0);
    nwCStreamDispatcher::WriteHeader(frame.data(), group, type, lengthField);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Each byte is widened to uint32_t before its shift; a top byte of 128 or more shifted by 24 as a
// plain int would run into the sign bit.
uint32_t U32At(const Bytes& bytes, size_t offset)
{
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

class AgentLayerTest : public qm::test::RuntimeTest {
protected:
    // The tests create the connection and its agent layer by class id, so the classes are
    // registered before any test body runs.
    void SetUp() override
    {
        nwRegisterClasses();
        RuntimeTest::SetUp();
    }
    void TearDown() override
    {
        // The connection is closed while the holder still owns it, then released, and the base
        // fixture goes last. The null check covers tests that have already emptied the holder, as
        // the malformed-frame loop does on each pass.
        if (auto* connection = holder.As<kmIQoSContext>())
            connection->Close();
        holder.Reset();
        if (peer >= 0)
            ::close(peer);
        RuntimeTest::TearDown();
    }

    // A connection carrying only the agent layer, connected to the test's listener.
    void ConnectToPeer()
    {
        ASSERT_TRUE(holder.Create(KM_CLSID_QOS_CONTEXT));
        auto* connection = holder.As<kmIQoSContext>();
        ASSERT_EQ(connection->Open(1, 5, nullptr), CP_OK);
        ASSERT_EQ(connection->AddLayer(KM_CLSID_AGENT_LAYER, 0), CP_OK);
        layer = dynamic_cast<kmIAgentLayer*>(connection->GetTopLayer());
        ASSERT_NE(layer, nullptr);
        // Set before Connect, so the connected callback cannot arrive while no listener is there.
        // The address of userTag serves only as an identity that each callback must hand back.
        layer->SetListener(&listener, &userTag);
        const cpPeerAddress address = qm::test::Loopback(server.Port());
        ASSERT_EQ(connection->Connect(&address), CP_OK);
        peer = server.Accept();
        ASSERT_GE(peer, 0);
        // An accepted socket shows only that the kernel finished the handshake; the layer learns
        // of it through the message loop, so the helper also waits for the callback.
        ASSERT_TRUE(PumpUntil([&] { return listener.Count("connected") == 1; }));
    }

    // Everything the peer has received, once at least `count` bytes are there.
    Bytes ReceiveAtLeast(size_t count)
    {
        // The result of the wait is ignored on purpose: after a timeout the caller gets whatever
        // arrived and its own size check fails. The bytes accumulate across calls, so a caller
        // must skip the frames it has already looked at.
        PumpUntil([&] {
            uint8_t chunk[4096];
            ssize_t n;
            while ((n = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
                received.insert(received.end(), chunk, chunk + n);
            return received.size() >= count;
        });
        return received;
    }

    void PeerSends(const Bytes& bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would end the whole test process.
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }

    // True when the peer sees the connection's end.
    bool PeerSeesClose()
    {
        // A read of 0 is an orderly end, and an error other than "would block", such as a reset,
        // counts as an end too. Data still in flight is dropped and the next round reads again.
        return PumpUntil([&] {
            uint8_t chunk[256];
            ssize_t n = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        });
    }

    qm::test::LoopbackListener server;
    kmSmartPtr holder;
    kmIAgentLayer* layer = nullptr;
    RecordingAgentListener listener;
    int userTag = 0;
    int peer = -1;
    Bytes received;
};

TEST_F(AgentLayerTest, ReportMessagesAreFramedExactly)
{
    ConnectToPeer();
    // One record gives 14 + 4 + 298 = 316 bytes, padded to 320, and the length field is 320 - 14 =
    // 306. With 219 records the sum is 65280, already a multiple of 8, so that frame has no
    // padding.
    struct Case {
        uint32_t records;
        size_t frameBytes;
        uint32_t lengthField;
    };
    // 14 + 4 + 298 n, rounded up to a multiple of 8; the padding counts in the length field.
    const Case cases[] = {{1, 320, 306}, {2, 616, 602}, {3, 912, 898}, {219, 65280, 65266}};
    size_t offset = 0;
    for (const Case& c : cases) {
        Bytes records(size_t(c.records) * NW_AGENT_RECORD_SIZE);
        // The pattern changes from byte to byte and with the record count, so shifted records or
        // bytes left from an earlier case would not compare equal.
        for (size_t i = 0; i < records.size(); ++i)
            records[i] = uint8_t(i * 7 + c.records);
        ASSERT_EQ(layer->SendReport(nwAgentReportBatch{c.records, records.data()}), NW_OK) << c.records;
        Bytes all = ReceiveAtLeast(offset + c.frameBytes);
        ASSERT_EQ(all.size(), offset + c.frameBytes) << c.records;
        // The received bytes include all earlier frames, so this case's frame starts at the old
        // offset; the offset then moves to the new end.
        Bytes frame(all.begin() + long(offset), all.end());
        offset = all.size();

        EXPECT_EQ(frame[0] | frame[1] << 8, 768) << "group";
        EXPECT_EQ(frame[2] | frame[3] << 8, 154) << "type";
        EXPECT_EQ(U32At(frame, 4), 0u);
        EXPECT_EQ(frame[8] | frame[9] << 8, 0);
        EXPECT_EQ(U32At(frame, 10), c.lengthField);
        EXPECT_EQ(U32At(frame, 14), c.records) << "record count, little-endian";
        EXPECT_TRUE(std::equal(records.begin(), records.end(), frame.begin() + 18)) << c.records;
        for (size_t i = 18 + records.size(); i < frame.size(); ++i)
            EXPECT_EQ(frame[i], 0) << "padding at " << i;
    }
}

TEST_F(AgentLayerTest, RefusesBatchesThatAreEmptyOrTooLargeForOneMessage)
{
    ConnectToPeer();
    // The buffer really holds one record more than the maximum, so the oversized batch below has
    // valid memory behind it and only its count can be the reason for refusal.
    Bytes records(size_t(NW_AGENT_MAX_RECORDS_PER_MESSAGE + 1) * NW_AGENT_RECORD_SIZE, 1);
    EXPECT_EQ(layer->SendReport(nwAgentReportBatch{0, records.data()}), NW_E_FAIL);
    EXPECT_EQ(layer->SendReport(nwAgentReportBatch{1, nullptr}), NW_E_FAIL);
    EXPECT_EQ(layer->SendReport(nwAgentReportBatch{NW_AGENT_MAX_RECORDS_PER_MESSAGE + 1, records.data()}), NW_E_FAIL);
    // Nothing went out: the next frame is the first the peer sees.
    ASSERT_EQ(layer->SendReport(nwAgentReportBatch{1, records.data()}), NW_OK);
    Bytes all = ReceiveAtLeast(320);
    ASSERT_EQ(all.size(), 320u);
    EXPECT_EQ(U32At(all, 14), 1u);
}

TEST_F(AgentLayerTest, AcknowledgementsReachTheListenerWithTheirFirstByte)
{
    ConnectToPeer();
    // An 8-byte payload is one reply; two frames in one read are two replies, in order.
    Bytes both = Frame(768, 131, {7, 1, 2, 3, 4, 5, 6, 8}, 8);
    // The first frame is 14 + 8 = 22 bytes, not a multiple of 8, so this one is found only if the
    // receiver steps by the length field without rounding.
    Bytes second = Frame(768, 131, {9, 0}, 2);
    both.insert(both.end(), second.begin(), second.end());
    PeerSends(both);
    ASSERT_TRUE(PumpUntil([&] { return listener.replies.size() == 2; }));
    EXPECT_EQ(listener.replies, (Bytes{7, 9}));
    EXPECT_EQ(listener.Count("closed"), 0u);
    for (void* user : listener.users)
        EXPECT_EQ(user, &userTag);
}

TEST_F(AgentLayerTest, MalformedFramesCloseTheConnection)
{
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"acknowledgement without its byte", Frame(768, 131, {}, 0)},
        {"report type from the agent", Frame(768, 154, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10)},
        {"engine group", Frame(256, 131, {1, 0}, 2)},
        // Only the header: the layer must not wait for 64 KiB + 8 bytes that never come.
        {"payload above the agent limit", Frame(768, 131, {}, NW_FRAME_MAX_PAYLOAD_AGENT + 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The waits below and in ConnectToPeer expect a count of exactly 1, so the calls of the
        // previous case must be gone before the next connection starts.
        listener = RecordingAgentListener();
        received.clear();
        ConnectToPeer();
        PeerSends(c.bytes);
        ASSERT_TRUE(PumpUntil([&] { return listener.Count("closed") == 1; }));
        EXPECT_TRUE(listener.replies.empty());
        EXPECT_TRUE(PeerSeesClose());
        ::close(peer);
        // Marks the descriptor as closed; otherwise TearDown would close the same number again,
        // which may by then belong to another socket.
        peer = -1;
        holder.Reset();
    }
}

TEST_F(AgentLayerTest, ConnectFailureReachesTheListenerBeforeTheClose)
{
    // A port that was listening a moment ago and no longer is: the connect is refused.
    uint16_t port;
    {
        qm::test::LoopbackListener gone;
        port = gone.Port();
    }
    ASSERT_TRUE(holder.Create(KM_CLSID_QOS_CONTEXT));
    auto* connection = holder.As<kmIQoSContext>();
    ASSERT_EQ(connection->Open(1, 5, nullptr), CP_OK);
    ASSERT_EQ(connection->AddLayer(KM_CLSID_AGENT_LAYER, 0), CP_OK);
    layer = dynamic_cast<kmIAgentLayer*>(connection->GetTopLayer());
    layer->SetListener(&listener, &userTag);
    const cpPeerAddress address = qm::test::Loopback(port);
    // Connect answers CP_OK even though nobody listens on the port; the refusal arrives later as a
    // callback.
    ASSERT_EQ(connection->Connect(&address), CP_OK);
    ASSERT_TRUE(PumpUntil([&] { return listener.Count("closed") == 1; }));
    // Comparing the whole list also proves that no connected callback came and that neither call
    // was repeated.
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"connect failed", "closed"}));
}

} // namespace
