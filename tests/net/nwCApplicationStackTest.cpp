/*
 * Exercises a framed protocol layer built on nwTApplicationLayer, first alone and then on a real
 * connection over loopback TCP. TestFrameLayer sends pings down through SendFrame and takes pongs
 * back through a registered handler, leaving counters, events and payloads for the tests to
 * compare. LayerTest creates it by class id and plays the connection's part through the stack
 * view, while RecordingConnection logs what the layer asks of it. Frame builds the expected bytes
 * on its own, without the layer's writer. Classes must be registered before a layer can be created
 * by id.
 */
#include "net/nwCApplicationStack.h"
#include "tests/support/LoopWait.h"

#include "core/CDax.h"
#include "core/cpCMutex.h"
#include "core/cpCQoSContext.h"
#include "core/kmSmartPtr.h"
#include "net/nwRegisterClasses.h"
#include "net/nwTApplicationLayer.h"
#include "platform/MessageLoop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using qm::test::PumpUntil;

constexpr uint32_t kTestFrameLayerClassId = 0x7F20;
constexpr uint16_t kGroup = 0x0100;
constexpr uint16_t kPingType = 7;
constexpr uint16_t kPongType = 8;
// The smallest pong payload the dispatcher lets through to the handler. It guarantees that OnPong
// can read its count byte.
constexpr uint32_t kPongFixedPart = 4;

// The public face of the test layer.
class kmITestFrameLayer : public kmIUnknown {
public:
    virtual kmResult SendPing(const uint8_t* payload, int32_t length) = 0;
};

// A framed layer as a protocol layer author writes one: a public interface, handlers registered once,
// a payload check that rejects a bad frame.
class TestFrameLayer : public nwTApplicationLayer<kmITestFrameLayer> {
public:
    // Counts the layers that exist now, so a test can see that one was destroyed without touching
    // its freed memory.
    static int live;

    TestFrameLayer() { ++live; }
    ~TestFrameLayer() override { --live; }

    kmResult SendPing(const uint8_t* payload, int32_t length) override
    {
        return SendFrame(kPingType, payload, length, kGroup);
    }

    // OnPong is static, so the layer passes itself as the user pointer and gets it back with each
    // frame. The last argument is the minimum payload length.
    bool RegisterHandlers() override
    {
        ++registrations;
        Dispatcher().RegisterHandler(kGroup, kPongType, &TestFrameLayer::OnPong, this, kPongFixedPart);
        return true;
    }
    bool OnConnected() override
    {
        ++connected;
        return answer;
    }
    void OnClosed() override { ++closed; }
    bool OnConnectFailed() override { return Record("connect failed"); }
    bool OnSendReady() override { return Record("send ready"); }
    bool OnReceiveTimeout() override { return Record("receive timeout"); }
    bool OnEvent64() override { return Record("event 64"); }

    // The length includes padding, so the count byte alone tells where the data ends. A pong of
    // {3, a, b, c} arrives with length 10: 3 is not above 9, and three bytes are kept. With {20,
    // a, b} the length is also 10, but 20 is above 9 and the frame is rejected.
    static void OnPong(const uint8_t* payload, int32_t length, void* user)
    {
        auto* self = static_cast<TestFrameLayer*>(user);
        // The first byte is a count of the bytes that follow; more than the payload holds is malformed.
        if (payload[0] > length - 1) {
            // RejectFrame only marks the frame as bad and returns here, so the handler must leave
            // at once; the copy below would read past the payload.
            self->RejectFrame();
            return;
        }
        self->pongs.emplace_back(payload + 1, payload + 1 + payload[0]);
    }

    // Lets the event handlers share one body: the name goes into the log and the current answer
    // goes back to the caller, so a test can flip what all of them return.
    bool Record(const char* what)
    {
        events.push_back(what);
        return answer;
    }

    int registrations = 0;
    int connected = 0;
    int closed = 0;
    bool answer = true;
    std::vector<std::string> events;
    std::vector<Bytes> pongs;
};

int TestFrameLayer::live = 0;

// Runs at the start of each test here, so it has to tolerate being repeated within one process.
void RegisterClasses()
{
    nwRegisterClasses();
    kmRegisterClass(kTestFrameLayerClassId, &TestFrameLayer::CreateLayer<TestFrameLayer>);
}

Bytes Frame(uint16_t group, uint16_t type, const Bytes& payload)
{
    // Adding 7 before the division rounds up to a multiple of 8. A payload of 17 gives (14 + 17 +
    // 7) / 8 * 8 = 32, and the length field is 32 - 14 = 18, so it counts the one byte of padding.
    size_t total = (14 + payload.size() + 7) / 8 * 8;
    uint32_t length = uint32_t(total - 14);
    Bytes frame = {uint8_t(group),  uint8_t(group >> 8),  uint8_t(type),         uint8_t(type >> 8),   0, 0, 0, 0, 0, 0,
                   uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Growing the vector with zeros writes the padding, so a comparison with a sent frame checks
    // the padding bytes as well.
    frame.resize(total, 0);
    return frame;
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A connection that only records what its layer sends down and asks of it.
class RecordingConnection : public kmTRefCounted<kmIQoSContext> {
public:
    // Calls that the tests do not expect answer CP_E_FAIL, while the logged ones note their name
    // and argument and answer CP_OK.
    kmResult Open(int32_t, int32_t, cpSocketRecord*) override { return CP_E_FAIL; }
    kmResult SetActionLimit(int32_t, const int32_t*) override { return CP_E_FAIL; }
    kmResult SetAction(int32_t) override { return CP_E_FAIL; }
    kmResult SetEventMask(int32_t bits) override { return Note("set mask " + std::to_string(bits)); }
    kmResult AddEventMask(int32_t bits) override { return Note("add mask " + std::to_string(bits)); }
    kmResult RemoveEventMask(int32_t bits) override { return Note("remove mask " + std::to_string(bits)); }
    kmResult SetOption(int32_t, const int32_t*) override { return CP_E_FAIL; }
    kmResult GetState(int32_t*) override { return CP_E_FAIL; }
    kmResult Connect(const cpPeerAddress* peer) override { return Note("connect " + std::to_string(peer->port)); }
    kmResult Connect2(const cpPeerAddress*) override { return CP_E_FAIL; }
    kmResult SendFromLayer(nwIQoSNetStack* layer, const nwBuffer& buffer) override
    {
        from = layer;
        // The bytes are copied, so the test can compare them later without depending on how long
        // the layer keeps its buffer.
        sent.emplace_back(buffer.bytes, buffer.bytes + buffer.length);
        return CP_OK;
    }
    kmResult AddLayer(uint32_t, int32_t) override { return CP_E_FAIL; }
    kmResult GetLayer(uint32_t, kmIUnknown**) override { return CP_E_FAIL; }
    kmResult Rearm() override { return CP_E_FAIL; }
    kmResult RegisterHandler(uint16_t, uint32_t, nwFrameCallback, void*) override { return CP_E_FAIL; }
    kmResult SetPeer(const cpPeerAddress*) override { return CP_E_FAIL; }
    kmResult GetPeer(const cpPeerAddress**) override { return CP_E_FAIL; }
    kmResult Close() override { return Note("close"); }
    kmResult RequestClose() override { return CP_E_FAIL; }
    kmIUnknown* GetTopLayer() override { return nullptr; }
    void NotifyConnectedAbove(nwIQoSNetStack* layer) override
    {
        from = layer;
        Note("notify connected");
    }
    int32_t DeliverFromLayer(nwIQoSNetStack* layer, const uint8_t*, int32_t length) override
    {
        from = layer;
        Note("deliver " + std::to_string(length));
        // Half the length differs from both 0 and the full length for the sizes used, so the test
        // can tell that the layer passes this answer on and does not make up its own.
        return length / 2;
    }
    kmResult GetSendBuffer(const uint8_t**, int32_t*) override { return CP_E_FAIL; }
    kmResult Send(const uint8_t*, int32_t) override { return CP_E_FAIL; }
    // The two rates have different values, so a layer that forwarded one getter to the other would
    // be noticed.
    kmResult GetReceiveRate(int32_t* out) override
    {
        *out = 111;
        return CP_OK;
    }
    kmResult GetSendRate(int32_t* out) override
    {
        *out = 222;
        return CP_OK;
    }
    kmResult Nop() override { return CP_OK; }
    kmResult GetQueuedBytes(int32_t*) override { return CP_E_FAIL; }
    kmResult GetHost(const char**) override { return CP_E_FAIL; }
    kmResult SetHost(const char*) override { return CP_E_FAIL; }
    kmResult MarkGood() override { return CP_E_FAIL; }
    kmResult MarkFailed() override { return CP_E_FAIL; }
    kmResult GetConnectError(int32_t*) override { return CP_E_FAIL; }

    kmResult Note(const std::string& call)
    {
        calls.push_back(call);
        return CP_OK;
    }

    std::vector<Bytes> sent;
    std::vector<std::string> calls;
    // The layer pointer given with the last send, delivery or connected notice. Tests compare it
    // with the stack view, since the layer's other face has a different address.
    nwIQoSNetStack* from = nullptr;
};

// A layer made the way the connection's AddLayer makes it: by class id, held on its public face.
class LayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterClasses();
        ASSERT_TRUE(holder.Create(kTestFrameLayerClassId));
        void* view = nullptr;
        ASSERT_EQ(holder.Get()->QueryInterface(NW_IID_QOS_NET_STACK, &view), NW_OK);
        // The void pointer must be cast to the very interface that was asked for. The two faces
        // lie at different addresses, so a cast to another type would not adjust the pointer.
        stack = static_cast<nwIQoSNetStack*>(view);
        layer = dynamic_cast<TestFrameLayer*>(holder.Get());
        ASSERT_NE(layer, nullptr);
    }

    // The holder owns the only reference; stack and layer are borrowed from it and must not be
    // used once the last reference is gone.
    kmSmartPtr holder;
    nwIQoSNetStack* stack = nullptr;
    TestFrameLayer* layer = nullptr;
};

TEST_F(LayerTest, BothFacesShareOneCount)
{
    // The count already includes the fixture's layer, so the final check expects one less than
    // this.
    const int liveBefore = TestFrameLayer::live;
    EXPECT_EQ(layer->RefCount(), 1);
    EXPECT_EQ(layer->registrations, 1) << "handlers are registered once, at construction";

    kmIUnknown* publicFace = holder.Get();
    ASSERT_NE(static_cast<void*>(publicFace), static_cast<void*>(stack)) << "two distinct faces";
    void* again = nullptr;
    EXPECT_EQ(stack->QueryInterface(NW_IID_QOS_NET_STACK, &again), NW_OK);
    EXPECT_EQ(again, stack) << "the view answers itself";
    EXPECT_EQ(publicFace->QueryInterface(0x1234, &again), NW_E_FAIL);
    // The pointer held the stack view from the query before, so null here shows that a failed
    // query clears its output.
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(layer->RefCount(), 1) << "QueryInterface adds no reference";

    stack->AddRef();
    EXPECT_EQ(layer->RefCount(), 2);
    holder.Reset(); // drops the public face's reference
    EXPECT_EQ(TestFrameLayer::live, liveBefore) << "the view's reference keeps the layer";
    EXPECT_EQ(layer->RefCount(), 1);
    // The new reference is taken before the old one is dropped, so the count goes 1, 2, 1 and does
    // not touch zero while the reference moves from one face to the other.
    publicFace->AddRef();
    stack->Release();
    EXPECT_EQ(TestFrameLayer::live, liveBefore);
    publicFace->Release();
    EXPECT_EQ(TestFrameLayer::live, liveBefore - 1) << "the last release, through either face, frees it";
}

TEST_F(LayerTest, SendFramePadsToAMultipleOfEightAndCountsThePadding)
{
    RecordingConnection connection;
    stack->SetConnection(&connection);
    struct Case {
        int32_t payload;
        size_t frame;
        uint32_t lengthField;
    };
    // The sums are 31 rounded to 32, 24 with no padding, 14 rounded to 16, and 316 rounded to 320.
    // The length field is each time the frame size less 14, so even an empty payload announces 2
    // bytes.
    for (Case c : {Case{17, 32, 18}, Case{10, 24, 10}, Case{0, 16, 2}, Case{298 + 4, 320, 306}}) {
        Bytes payload(size_t(c.payload));
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i + 1);
        connection.sent.clear();
        // A null pointer is acceptable when the length is 0; the check further down shows that it
        // is refused with a length of 4.
        EXPECT_EQ(layer->SendPing(payload.empty() ? nullptr : payload.data(), c.payload), NW_OK);
        ASSERT_EQ(connection.sent.size(), 1u) << c.payload;
        const Bytes& frame = connection.sent[0];
        EXPECT_EQ(frame.size(), c.frame) << c.payload;
        Bytes expected = Frame(kGroup, kPingType, payload);
        EXPECT_EQ(frame, expected) << c.payload;
        EXPECT_EQ(uint32_t(frame[10] | frame[11] << 8 | frame[12] << 16 | frame[13] << 24), c.lengthField);
    }
    EXPECT_EQ(connection.from, stack) << "sent down as this layer's view";

    connection.sent.clear();
    Bytes some(4, 1);
    // The type field has 16 bits, so 0x10000 would be cut to 0 and go out as a different type.
    EXPECT_EQ(layer->SendFrame(0x10000, some.data(), 4, kGroup), NW_E_FAIL) << "type wider than its field";
    EXPECT_EQ(layer->SendFrame(1, some.data(), -1, kGroup), NW_E_FAIL);
    EXPECT_EQ(layer->SendFrame(1, nullptr, 4, kGroup), NW_E_FAIL);
    // Adding the 14-byte header to this length passes INT32_MAX. The refusal must come before any
    // copying, because the buffer holds only 4 bytes.
    EXPECT_EQ(layer->SendFrame(1, some.data(), INT32_MAX - 10, kGroup), NW_E_FAIL) << "total would overflow";
    EXPECT_TRUE(connection.sent.empty());
    // The connection is a local variable and the layer lives on in the fixture, so the link is cut
    // before the local goes out of scope.
    stack->SetConnection(nullptr);
}

TEST_F(LayerTest, ForwardingReachesTheConnectionAndFailsWithoutOne)
{
    int32_t rate = 0;
    uint8_t byte = 0;
    // No connection has been set yet. Calls that return a result answer NW_E_FAIL, while DeliverUp
    // returns a byte count and so answers 0, meaning nothing was consumed.
    EXPECT_EQ(stack->GetReceiveRate(&rate), NW_E_FAIL);
    EXPECT_EQ(stack->Close(), NW_E_FAIL);
    EXPECT_EQ(stack->SendDown(nwBuffer{&byte, 1}), NW_E_FAIL);
    EXPECT_EQ(stack->DeliverUp(&byte, 1), 0);
    EXPECT_EQ(layer->SendPing(&byte, 1), NW_E_FAIL);
    stack->NotifyConnected(); // nothing to reach, and no crash

    RecordingConnection connection;
    stack->SetConnection(&connection);
    EXPECT_EQ(stack->GetReceiveRate(&rate), CP_OK);
    EXPECT_EQ(rate, 111);
    EXPECT_EQ(stack->GetSendRate(&rate), CP_OK);
    EXPECT_EQ(rate, 222);
    stack->SetEventMask(5);
    stack->AddEventMask(2);
    stack->RemoveEventMask(2);
    stack->Connect(cpPeerAddress{0, 57006});
    stack->NotifyConnected();
    Bytes up(10, 0);
    EXPECT_EQ(stack->DeliverUp(up.data(), 10), 5) << "answers what the layers above consumed";
    stack->Close();
    // The exact list checks order and arguments, and that no forward is doubled or turns into an
    // additional call.
    EXPECT_EQ(connection.calls, (std::vector<std::string>{"set mask 5", "add mask 2", "remove mask 2", "connect 57006",
                                                          "notify connected", "deliver 10", "close"}));
    EXPECT_EQ(connection.from, stack);
    // A plain layer refuses data from above and does not pass it down, which is why the
    // connection's sent list must still be empty.
    EXPECT_EQ(stack->SendFromAbove(nwBuffer{&byte, 1}), NW_E_FAIL) << "the base takes nothing from above";
    EXPECT_TRUE(connection.sent.empty());
    stack->SetConnection(nullptr);
}

TEST_F(LayerTest, EventsReachTheirHandlersAndCarryTheirAnswer)
{
    // Both answers are tried, so a fixed return value from OnEvent would fail in one of the two
    // rounds.
    for (bool answer : {true, false}) {
        layer->answer = answer;
        layer->events.clear();
        EXPECT_EQ(stack->OnEvent(1), answer);
        EXPECT_EQ(stack->OnEvent(2), answer);
        EXPECT_EQ(stack->OnEvent(4), answer);
        EXPECT_EQ(stack->OnEvent(64), answer);
        // This must be true in the second round too, where the handlers answer false; an event
        // without a handler does not consult the layer's answer.
        EXPECT_TRUE(stack->OnEvent(32)) << "kinds without a handler let the notification travel on";
        EXPECT_TRUE(stack->OnEvent(8));
        EXPECT_EQ(layer->events,
                  (std::vector<std::string>{"connect failed", "send ready", "receive timeout", "event 64"}));
    }
    EXPECT_TRUE(stack->OnHostUnreachable());
}

TEST_F(LayerTest, ReceivedFramesAreCheckedAndNothingIsParsedAfterClose)
{
    Bytes good = Frame(kGroup, kPongType, {3, 'a', 'b', 'c'});
    Bytes bad = Frame(kGroup, kPongType, {20, 'a', 'b'}); // the count runs past the padded payload (10)
    Bytes shortOne = Frame(kGroup, kPongType, {}); // padded to 2 bytes, below the fixed part
    Bytes unknown = Frame(kGroup, 99, {1, 'x'});

    // The result of OnReceive is the number of bytes used up: 0 asks the caller to keep them and
    // come back with more, and -1 refuses the frame. Here 20 of 24 bytes are present, so the
    // header is complete but the payload is not.
    EXPECT_EQ(stack->OnReceive(good.data(), 20), 0) << "a partial frame waits";
    EXPECT_EQ(stack->OnReceive(good.data(), int32_t(good.size())), 24);
    ASSERT_EQ(layer->pongs.size(), 1u);
    EXPECT_EQ(layer->pongs[0], (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(stack->OnReceive(bad.data(), int32_t(bad.size())), -1);
    // OnPong itself would accept this payload, because its count byte is 0 and 0 is not above 2 -
    // 1. The refusal therefore comes from the minimum length of 4 given at registration.
    EXPECT_EQ(stack->OnReceive(shortOne.data(), int32_t(shortOne.size())), -1);
    EXPECT_EQ(stack->OnReceive(unknown.data(), int32_t(unknown.size())), -1);
    EXPECT_EQ(layer->pongs.size(), 1u);

    stack->OnClose();
    EXPECT_EQ(layer->closed, 1);
    // The same bytes gave 24 before the close, so the 0 comes from the closed state and not from
    // the frame.
    EXPECT_EQ(stack->OnReceive(good.data(), int32_t(good.size())), 0);
    EXPECT_EQ(layer->pongs.size(), 1u) << "a closed layer parses nothing";
}

// The peer's end: a blocking socket with generous time limits.
class Peer {
public:
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. If a step
    // fails, m_port stays 0, which the test checks. Listening starts here, so a client can connect
    // before Accept is called.
    Peer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(m_listener, 4) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~Peer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    // A copy would share the descriptors, and both destructors would close them.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    uint16_t Port() const { return m_port; }
    bool Accept()
    {
        // Waiting at most 10 seconds makes a missing connection fail the test, where a bare accept
        // would hang it. Reads on the accepted socket get the same limit below.
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return false;
        m_fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return m_fd >= 0;
    }
    bool Write(const Bytes& bytes, size_t from = 0, size_t count = SIZE_MAX)
    {
        // The default count is cut down to the bytes that remain after from. The start must not
        // lie past the end, or the unsigned subtraction would wrap around.
        count = std::min(count, bytes.size() - from);
        return ::send(m_fd, bytes.data() + from, count, MSG_NOSIGNAL) == ssize_t(count);
    }
    // Exactly `count` bytes, or fewer when the stream ends or the time limit passes.
    Bytes Read(size_t count)
    {
        Bytes out(count);
        size_t got = 0;
        // TCP may hand over a frame in several pieces, so one recv is not enough to get the
        // requested count.
        while (got < count) {
            ssize_t n = ::recv(m_fd, out.data() + got, count - got, 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        out.resize(got);
        return out;
    }
    // True when the other end has closed the stream, in order or by a reset.
    bool SeesEndOfStream()
    {
        uint8_t byte;
        ssize_t n = ::recv(m_fd, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int m_listener = -1;
    int m_fd = -1;
    uint16_t m_port = 0;
};

TEST(LayerOnConnectionTest, FramesTravelBothWaysOverLoopbackAndAnUnknownFrameCloses)
{
    RegisterClasses();
    kmSmartPtr lock;
    ASSERT_TRUE(lock.Create(KM_CLSID_MUTEX));
    CDax dax(lock);
    ASSERT_TRUE(dax.IsRunning());
    Peer peer;
    ASSERT_NE(peer.Port(), 0);

    kmSmartPtr holder;
    cpCQoSContext* connection = nullptr;
    TestFrameLayer* layer = nullptr;
    Bytes ping(17);
    for (size_t i = 0; i < ping.size(); ++i)
        ping[i] = uint8_t(0xA0 + i);
    {
        // Creating the connection, adding the layer, queueing the ping and connecting form one
        // critical section under the mutex given to CDax. The inner block releases it before the
        // waits begin.
        cpCLockGuard guard(lock.As<cpCMutex>());
        ASSERT_TRUE(holder.Create(KM_CLSID_QOS_CONTEXT));
        connection = holder.As<cpCQoSContext>();
        ASSERT_EQ(connection->Open(1, CP_EVENT_CONNECT_FAILED, nullptr), CP_OK);
        ASSERT_EQ(connection->AddLayer(kTestFrameLayerClassId, 0), CP_OK);
        auto* face = dynamic_cast<kmITestFrameLayer*>(connection->GetTopLayer());
        ASSERT_NE(face, nullptr) << "the connection holds the layer's public face";
        layer = static_cast<TestFrameLayer*>(face);
        // Sent before the connect completes: queued by the connection, written once it is up.
        ASSERT_EQ(face->SendPing(ping.data(), int32_t(ping.size())), NW_OK);
        cpPeerAddress address{htonl(INADDR_LOOPBACK), peer.Port()};
        ASSERT_EQ(layer->Connect(address), CP_OK);
    }
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(PumpUntil([&] { return layer->connected == 1; }));

    EXPECT_EQ(peer.Read(32), Frame(kGroup, kPingType, ping));

    Bytes pong = Frame(kGroup, kPongType, {5, 'h', 'e', 'l', 'l', 'o'}); // 24 bytes
    // Waiting until exactly 20 of the 24 bytes are buffered makes sure the partial frame has
    // arrived by itself before the rest is written.
    ASSERT_TRUE(peer.Write(pong, 0, 20));
    ASSERT_TRUE(PumpUntil([&] { return connection->ReceiveBuffer().length == 20; }));
    EXPECT_TRUE(layer->pongs.empty()) << "a partial frame stays buffered";
    // This write holds the missing 4 bytes and a whole second pong, 28 bytes in all. Both frames
    // must come out of it, and the empty buffer afterwards shows that nothing is left over.
    ASSERT_TRUE(peer.Write(Concat(Bytes(pong.begin() + 20, pong.end()), pong)));
    ASSERT_TRUE(PumpUntil([&] { return layer->pongs.size() == 2; }));
    EXPECT_EQ(layer->pongs[0], (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(connection->ReceiveBuffer().length, 0);

    // The frame is well formed, but no handler is registered for type 99, so the type alone causes
    // the close.
    ASSERT_TRUE(peer.Write(Frame(kGroup, 99, {})));
    ASSERT_TRUE(PumpUntil([&] { return layer->closed == 1; })) << "an unknown frame closes the connection";
    // The holder still owns the connection, so its state and the layer's counters can be read
    // after the close.
    EXPECT_EQ(connection->State(), CP_STATE_CLOSED);
    EXPECT_TRUE(peer.SeesEndOfStream());
    EXPECT_EQ(layer->pongs.size(), 2u);

    // The last reference is dropped under the lock while the runtime still exists. The guard is
    // declared last and so destroyed first, before the mutex it holds.
    cpCLockGuard guard(lock.As<cpCMutex>());
    holder.Reset();
}

} // namespace
