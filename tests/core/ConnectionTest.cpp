/*
 * Tests the runtime's connections against real sockets, from taking a slot in the table through
 * connecting, receiving and sending to closing. Time moves by hand: Table()->Tick() advances idle
 * counts and byte budgets, while StepClock advances the test clock that the connect timeout runs
 * on. Neither delivers anything by itself, because results arrive as messages, so a test pumps the
 * queue before it looks at what the TestLayer recorded. Checks that something did not happen pump
 * for a fixed time first, since an unpumped queue would hide the event. The last test lowers the
 * process's descriptor limit and therefore runs in a forked child.
 */
#include "RuntimeFixture.h"
#include "core/cpCHostCache.h"
#include "core/cpCTimerList.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

class ConnectionTest : public RuntimeTest {
protected:
    // Moves the test clock forward in steps below the jump limit, ticking the timer list at each.
    static void StepClock(int64_t ms)
    {
        // StepClock(3900) makes seven steps of 500 and one of 400. The list is ticked after each
        // step, so a timer that falls due on the way is seen before the clock moves on.
        while (ms > 0) {
            int64_t step = ms < 500 ? ms : 500;
            TestClock::Advance(step);
            cpCTimerList::Instance()->Tick();
            ms -= step;
        }
    }

    // Connects `connection` to the listener and accepts the peer's end.
    int ConnectAndAccept(cpCQoSContext* connection, LoopbackListener& listener)
    {
        // The kernel completes the handshake through the listen queue, so Accept can return before
        // the connection has handled its own connect message; the pump then lets it do so. The
        // returned descriptor belongs to the caller, who must close it.
        cpPeerAddress peer = Loopback(listener.Port());
        EXPECT_EQ(connection->Connect(&peer), CP_OK);
        int fd = listener.Accept();
        EXPECT_TRUE(PumpUntil([&] { return LayerOf(connection)->Count("connected") == 1; }));
        return fd;
    }
};

// Every name resolves to 127.0.0.1 and then 127.0.0.2: once the first is marked failed, a lookup
// answers the second.
std::vector<uint32_t> TwoLoopbackAddresses(const char*)
{
    // The values are in network byte order as a little-endian machine holds them: 0x0100007F lies
    // in memory as 7F 00 00 01, which is 127.0.0.1.
    return {0x0100007F, 0x0200007F};
}

// The address a lookup of host:port answers now (0 when none).
uint32_t LookedUp(const char* host, uint16_t port)
{
    uint32_t address = 0;
    return cpCHostCache::Instance().Lookup(host, port, address) ? address : 0;
}

// The host cache answers from TwoLoopbackAddresses for the test's duration.
struct ScriptedHostCache {
    // The cache is one shared instance, so the resolver has to be taken out again. Doing that in
    // the destructor also covers a failed ASSERT, which returns from the test early.
    ScriptedHostCache() { cpCHostCache::Instance().SetResolverForTesting(&TwoLoopbackAddresses); }
    ~ScriptedHostCache() { cpCHostCache::Instance().SetResolverForTesting(nullptr); }
};

int SlotOf(cpCQoS* table, cpCQoSContext* connection)
{
    // Finds the slot by comparing pointers; -1 is how the tests see that a connection holds no
    // slot.
    for (int i = 0; i < int(CP_SLOT_COUNT); ++i)
        if (table->SlotConnection(i) == connection)
            return i;
    return -1;
}

TEST_F(ConnectionTest, SlotsRotateAndAFullTableRefusesWithoutTouchingSlots)
{
    std::vector<kmSmartPtr> holders(CP_SLOT_COUNT);
    for (int i = 0; i < 3; ++i)
        NewConnection(holders[size_t(i)]);
    // The first three connections take slots 0 to 2. After slot 0 is freed the next one still gets
    // slot 3, because the search goes on from the last slot given out.
    EXPECT_EQ(SlotOf(Table(), holders[0].As<cpCQoSContext>()), 0);
    holders[0].As<cpCQoSContext>()->Close();
    NewConnection(holders[0]);
    EXPECT_EQ(SlotOf(Table(), holders[0].As<cpCQoSContext>()), 3) << "a freed slot is not reused at once";

    // Slots 1, 2 and 3 are in use and CP_SLOT_COUNT - 3 connections follow, so the table only
    // fills up if the search wraps round to the freed slot 0.
    for (size_t i = 3; i < CP_SLOT_COUNT; ++i)
        NewConnection(holders[i]);
    for (int i = 0; i < int(CP_SLOT_COUNT); ++i)
        ASSERT_NE(Table()->SlotConnection(i), nullptr) << i;

    // Created without NewConnection, which opens the connection as well; here the Open itself is
    // under test.
    kmSmartPtr extra;
    ASSERT_TRUE(extra.Create(KM_CLSID_QOS_CONTEXT));
    auto* refused = extra.As<cpCQoSContext>();
    EXPECT_TRUE(kmFailed(refused->Open(1, 5, nullptr)));
    EXPECT_EQ(refused->State(), CP_STATE_NEW) << "stays unopened";
    EXPECT_EQ(SlotOf(Table(), refused), -1);

    // With just one slot free, the retry must land in 10 wherever the rotation stands. It uses the
    // same object, which works because the refused Open left it in the new state.
    cpCQoSContext* inTen = Table()->SlotConnection(10);
    inTen->Close();
    EXPECT_EQ(refused->Open(1, 5, nullptr), CP_OK);
    EXPECT_EQ(SlotOf(Table(), refused), 10);
    refused->Close();
    // The connection that held slot 10 is closed a second time here, so a repeated Close must do
    // nothing.
    for (kmSmartPtr& holder : holders)
        holder.As<cpCQoSContext>()->Close();
}

TEST_F(ConnectionTest, WrongStateAndUnknownOptionsAreRefused)
{
    kmSmartPtr holder;
    cpCQoSContext* connection = NewConnection(holder);
    EXPECT_EQ(connection->Open(1, 5, nullptr), CP_E_FAIL) << "Open twice";
    int32_t value = 3;
    EXPECT_EQ(connection->SetOption(2, &value), CP_E_FAIL);
    EXPECT_EQ(connection->SetOption(CP_OPTION_IGNORED, &value), CP_OK);
    // A refused action must leave the connection without a strategy, as the next check shows.
    EXPECT_EQ(connection->SetAction(8), CP_E_FAIL);
    EXPECT_EQ(connection->Strategy(), nullptr);
    // The longest host name taken has 255 characters; 256 is refused rather than cut.
    EXPECT_EQ(connection->SetHost(std::string(256, 'h').c_str()), CP_E_FAIL);
    EXPECT_EQ(connection->SetHost(std::string(255, 'h').c_str()), CP_OK);
    connection->Close();
    cpPeerAddress peer = Loopback(1);
    EXPECT_EQ(connection->Connect(&peer), CP_E_FAIL) << "Connect after Close";
}

TEST_F(ConnectionTest, IdleEventComesOnceAtTheTickThatPassesTheLimit)
{
    LoopbackListener listener;
    kmSmartPtr holder;
    cpCQoSContext* connection = NewConnection(holder);
    int32_t idle = 4;
    connection->SetOption(CP_OPTION_IDLE_LIMIT, &idle);
    int peer = ConnectAndAccept(connection, listener);
    TestLayer* layer = LayerOf(connection);

    // The event is due when the count passes the limit, not when it reaches it: with a limit of 4,
    // ticks 1 to 4 stay quiet.
    for (int tick = 1; tick <= 4; ++tick)
        Table()->Tick();
    PumpFor(50);
    EXPECT_EQ(layer->Count("event 4"), 0);
    Table()->Tick(); // the fifth
    ASSERT_TRUE(PumpUntil([&] { return layer->Count("event 4") == 1; }));
    Table()->Tick();
    Table()->Tick();
    PumpFor(50);
    EXPECT_EQ(layer->Count("event 4"), 1) << "once until data arrives again";

    // Data resets the count.
    for (int tick = 0; tick < 3; ++tick)
        Table()->Tick();
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    ASSERT_TRUE(PumpUntil([&] { return layer->received == "x"; }));
    // Three ticks before the data and four after it make seven, well past the limit of 4. Silence
    // here shows that the data set the count back to zero; the next tick is the fifth since then
    // and brings the second event.
    for (int tick = 0; tick < 4; ++tick)
        Table()->Tick();
    PumpFor(50);
    EXPECT_EQ(layer->Count("event 4"), 1);
    Table()->Tick();
    EXPECT_TRUE(PumpUntil([&] { return layer->Count("event 4") == 2; }));
    connection->Close();
    ::close(peer);
}

// A listener whose accept queue is full: SYNs are dropped and a connect never completes.
struct SilentPeer {
    // Nothing accepts from this listener, so the two connections made below keep its queue full
    // for as long as the object lives.
    LoopbackListener listener{0};
    int filler = -1;
    SilentPeer()
    {
        for (int i = 0; i < 2; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(listener.Port());
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Non-blocking: the connect is under way (EINPROGRESS) or done; either fills the backlog.
            static_cast<void>(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
            fillers.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the handshakes settle
    }
    ~SilentPeer()
    {
        for (int fd : fillers)
            ::close(fd);
    }
    std::vector<int> fillers;
};

TEST_F(ConnectionTest, ConnectTimeoutEndsInEventOneThenClose)
{
    SilentPeer silent;
    ScriptedHostCache cache;
    kmSmartPtr holder;
    cpCQoSContext* connection = NewConnection(holder);
    int32_t timeout = 4;
    connection->SetOption(CP_OPTION_CONNECT_TIMEOUT, &timeout);
    connection->SetHost("silent.example");
    cpPeerAddress peer = Loopback(silent.listener.Port());
    // The first lookup must answer the address the connection is about to use. Only then does a
    // different answer at the end prove that the failure was marked in the cache, under the name
    // and peer set on the connection.
    ASSERT_EQ(LookedUp("silent.example", peer.port), peer.address);
    connection->SetPeer(&peer);
    ASSERT_EQ(connection->Connect(&peer), CP_OK);
    EXPECT_EQ(connection->State(), CP_STATE_CONNECTING);
    TestLayer* layer = LayerOf(connection);

    // The timeout of 4 counts seconds on the test clock: 3900 ms falls short of it, and the 200 ms
    // that follow make 4100, just past it. No real waiting is involved.
    StepClock(3900);
    PumpFor(50);
    EXPECT_EQ(layer->Count("event 1"), 0);
    StepClock(200);
    ASSERT_TRUE(PumpUntil([&] { return layer->Count("close") == 1; }));
    // Comparing the whole list checks the order and also that no other event, such as "connected",
    // slipped in.
    EXPECT_EQ(layer->events, (std::vector<std::string>{"event 1", "close"}));
    EXPECT_EQ(connection->State(), CP_STATE_CLOSED);
    int32_t error = 0;
    // The error must still be readable after the connection has closed.
    connection->GetConnectError(&error);
    EXPECT_EQ(error, qm::platform::kSocketTimedOut);
    EXPECT_EQ(LookedUp("silent.example", peer.port), 0x0200007Fu) << "the timed-out address went last";
}

TEST_F(ConnectionTest, ConnectSuccessRacingAQueuedFailureWins)
{
    LoopbackListener listener;
    kmSmartPtr holder;
    cpCQoSContext* connection = NewConnection(holder);
    cpPeerAddress peer = Loopback(listener.Port());
    ASSERT_EQ(connection->Connect(&peer), CP_OK);
    // The connect timer fires (event 1 queued), then the success notification is handled first.
    connection->OnConnectFailed(qm::platform::kSocketTimedOut);
    // Both handlers are called directly with no pumping in between, so the failure is still in the
    // queue when the success is handled. The pump that follows then delivers the outdated failure,
    // which must change nothing.
    connection->OnConnectedNotification();
    PumpFor(100);
    TestLayer* layer = LayerOf(connection);
    EXPECT_EQ(layer->Count("event 1"), 0);
    EXPECT_EQ(layer->Count("close"), 0);
    EXPECT_EQ(connection->State(), CP_STATE_CONNECTED);
    int fd = listener.Accept();
    connection->Close();
    ::close(fd);
}

TEST_F(ConnectionTest, RefusedConnectIsReportedOnceAndMarksTheAddressFailed)
{
    uint16_t port;
    {
        LoopbackListener closed; // bound then closed: nobody listens there any more
        port = closed.Port();
    }
    ScriptedHostCache cache;
    kmSmartPtr holder;
    cpCQoSContext* connection = NewConnection(holder);
    cpPeerAddress peer = Loopback(port);
    ASSERT_EQ(LookedUp("refused.example", port), peer.address);
    connection->SetHost("refused.example");
    connection->SetPeer(&peer);
    ASSERT_EQ(connection->Connect(&peer), CP_OK);
    TestLayer* layer = LayerOf(connection);
    // Unlike the timeout, this needs no step of the clock: the refusal comes from the socket, so
    // pumping is enough.
    ASSERT_TRUE(PumpUntil([&] { return layer->Count("close") == 1; }));
    EXPECT_EQ(layer->Count("event 1"), 1);
    int32_t error = 0;
    connection->GetConnectError(&error);
    EXPECT_EQ(error, qm::platform::kSocketConnectionRefused);
    EXPECT_EQ(LookedUp("refused.example", port), 0x0200007Fu) << "the refused address went last";
}

TEST_F(ConnectionTest, PartlyConsumedBytesWaitAtTheFrontOfTheBuffer)
{
    LoopbackListener listener;
    kmSmartPtr holder;
    cpCQoSContext* connection = NewConnection(holder);
    int peer = ConnectAndAccept(connection, listener);
    TestLayer* layer = LayerOf(connection);
    // Takes 10 bytes of the first delivery of 25 and the whole of any other length.
    layer->consume = [](int32_t length) { return length == 25 ? 10 : length; };

    ASSERT_EQ(::send(peer, "0123456789abcdefghijklmno", 25, 0), 25);
    ASSERT_TRUE(PumpUntil([&] { return layer->deliveries.size() == 1; }));
    // 25 bytes came and 10 were taken, so 15 stay, moved to the start of the buffer. They are not
    // handed over again until more data arrives.
    EXPECT_EQ(connection->ReceiveBuffer().length, 15);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(connection->ReceiveBuffer().bytes), 15), "abcdefghijklmno");

    ASSERT_EQ(::send(peer, "XY", 2, 0), 2);
    ASSERT_TRUE(PumpUntil([&] { return layer->deliveries.size() == 2; }));
    // The 15 waiting bytes and the 2 new ones are handed over together as 17.
    EXPECT_EQ(layer->deliveries[1], 17);
    EXPECT_EQ(layer->received, "0123456789abcdefghijklmnoXY");
    EXPECT_EQ(connection->ReceiveBuffer().length, 0);

    // A layer answering more than it was handed closes the connection.
    layer->consume = [](int32_t length) { return length + 1; };
    ASSERT_EQ(::send(peer, "z", 1, 0), 1);
    ASSERT_TRUE(PumpUntil([&] { return layer->Count("close") == 1; }));
    ::close(peer);
}

TEST_F(ConnectionTest, PeerCloseClosesTheConnectionAfterItsData)
{
    LoopbackListener listener;
    kmSmartPtr holder;
    cpCQoSContext* connection = NewConnection(holder);
    int peer = ConnectAndAccept(connection, listener);
    TestLayer* layer = LayerOf(connection);
    ASSERT_EQ(::send(peer, "bye", 3, 0), 3);
    ::close(peer);
    // The data and the end of the stream may be noticed together, so the bytes must reach the
    // layer before the close does; nothing is pumped between this wait and the check.
    ASSERT_TRUE(PumpUntil([&] { return layer->Count("close") == 1; }));
    EXPECT_EQ(layer->received, "bye");
}

TEST_F(ConnectionTest, ReadersTakeAtMostOneMebibytePerNotification)
{
    for (int32_t strategy : {1, 6}) {
        SCOPED_TRACE(strategy);
        LoopbackListener listener;
        kmSmartPtr holder;
        cpCQoSContext* connection = NewConnection(holder, strategy);
        // 100 MiB, far above the 3 MiB sent, so the budget of one tick covers the whole transfer
        // and only the cap per notification shapes the deliveries.
        int32_t limit = 104857600;
        connection->SetActionLimit(0, &limit);
        Table()->Tick(); // the budget of the limited reader
        int peer = ConnectAndAccept(connection, listener);
        TestLayer* layer = LayerOf(connection);
        const size_t total = 3 * 1024 * 1024;
        // The writer needs its own thread: 3 MiB may not fit into the socket buffers, and a
        // blocked send can only go on while this thread pumps and reads.
        std::thread writer([&] {
            std::string data(total, 'd');
            size_t done = 0;
            while (done < total) {
                ssize_t n = ::send(peer, data.data() + done, total - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
        });
        ASSERT_TRUE(PumpUntil([&] { return layer->received.size() == total; }, 20000));
        writer.join();
        // The bound leaves room for a last read of 1024 bytes begun one byte short of 1 MiB:
        // 1048575 + 1024 = 0x100000 + 1023.
        for (int32_t length : layer->deliveries)
            EXPECT_LE(length, 0x100000 + 1023);
        connection->Close();
        ::close(peer);
    }
}

TEST_F(ConnectionTest, SendsGoOutInPiecesOfAtMost4096Bytes)
{
    // A packet socket keeps every send call's boundary, so the peer sees the piece sizes.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // Opening with a record that already carries a socket skips Connect and starts out connected.
    // From then on the test leaves the record and pair[0] to the connection and closes only its
    // own end.
    auto* record = new cpSocketRecord();
    record->socket = pair[0];
    kmSmartPtr holder;
    ASSERT_TRUE(holder.Create(KM_CLSID_QOS_CONTEXT));
    auto* connection = holder.As<cpCQoSContext>();
    ASSERT_EQ(connection->Open(1, 5, record), CP_OK);
    EXPECT_EQ(connection->State(), CP_STATE_CONNECTED);

    std::vector<uint8_t> data(10000);
    // The pattern changes from byte to byte, so a lost or doubled byte shifts the rest and shows
    // in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    connection->Send(data.data(), int32_t(data.size()));

    std::vector<size_t> pieces;
    std::vector<uint8_t> got;
    // Must be larger than the largest piece, because a packet socket discards whatever part of a
    // message does not fit.
    uint8_t buffer[65536];
    while (got.size() < data.size()) {
        // This receive blocks and nothing pumps meanwhile, so the pieces must go out without the
        // help of this thread's message loop.
        ssize_t n = ::recv(pair[1], buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        pieces.push_back(size_t(n));
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(pieces, (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_EQ(got, data);
    connection->Close();
    ::close(pair[1]);
}

TEST_F(ConnectionTest, OwnReceiveBudgetArithmetic)
{
    LoopbackListener listener;
    kmSmartPtr holder;
    cpCQoSContext* connection = NewConnection(holder, 5);
    ASSERT_EQ(connection->SetAction(6), CP_OK);
    int32_t limit = 1500;
    connection->SetActionLimit(0, &limit);
    auto* own = dynamic_cast<cpCQoSOwnContextAction*>(connection->Strategy());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->GetType(), 6);
    EXPECT_EQ(own->TakeSendBudget(4096), 4096) << "type 6 has no send limit";

    int peer = ConnectAndAccept(connection, listener);
    TestLayer* layer = LayerOf(connection);
    ASSERT_EQ(::send(peer, std::string(300, 'a').data(), 300, 0), 300);
    PumpFor(100);
    // Setting the limit grants nothing yet; the budget is filled by the tick.
    EXPECT_TRUE(layer->received.empty()) << "nothing is read before the first tick";

    Table()->Tick();
    ASSERT_TRUE(PumpUntil([&] { return layer->received.size() == 300; }));
    // The tick granted 1500. The reader took 1024, received 300 and returned 724: 1500 - 1024 +
    // 724 = 1200.
    EXPECT_EQ(own->RecvBudget(), 1200) << "724 of the first 1024 went back";
    EXPECT_EQ(own->TakeRecvBudget(1024), 1024);
    // Of the 1200 left, the first request took 1024, so this one gets the remaining 176 instead of
    // being refused. An answer of 0 means waiting for the next tick.
    EXPECT_EQ(own->TakeRecvBudget(1024), 176);
    EXPECT_EQ(own->TakeRecvBudget(1024), 0);
    connection->Close();
    ::close(peer);
}

TEST_F(ConnectionTest, SpentBudgetPausesUntilTheTickSelectsTheSocketAgain)
{
    LoopbackListener listener;
    kmSmartPtr holder;
    cpCQoSContext* connection = NewConnection(holder, 5);
    connection->SetAction(6);
    int32_t limit = 2048;
    connection->SetActionLimit(0, &limit);
    int peer = ConnectAndAccept(connection, listener);
    TestLayer* layer = LayerOf(connection);
    ASSERT_EQ(::send(peer, std::string(10000, 'b').data(), 10000, 0), 10000);

    // Four ticks at 2048 bytes deliver 8192 of the 10000; the last 1808 need the fifth tick below.
    // All the data was sent beforehand, so no new arrival can restart a paused reader and the tick
    // has to do it.
    for (size_t second = 1; second <= 4; ++second) {
        Table()->Tick();
        ASSERT_TRUE(PumpUntil([&] { return layer->received.size() == 2048 * second; })) << second;
        PumpFor(100);
        EXPECT_EQ(layer->received.size(), 2048 * second) << "paused until the next tick";
    }
    Table()->Tick();
    EXPECT_TRUE(PumpUntil([&] { return layer->received.size() == 10000; }));
    connection->Close();
    ::close(peer);
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

TEST_F(ConnectionTest, ConnectOutcomesRouteByError)
{
    // The silent peer keeps both connects pending, so the messages posted below alone decide how
    // they end.
    SilentPeer silent;
    kmSmartPtr timedOut, unreachable;
    for (kmSmartPtr* holder : {&timedOut, &unreachable}) {
        cpCQoSContext* connection = NewConnection(*holder);
        cpPeerAddress peer = Loopback(silent.listener.Port());
        ASSERT_EQ(connection->Connect(&peer), CP_OK);
    }
    // Imitates a socket notification for the connection's slot. The message number gives the slot,
    // and the last argument holds the event, 16, in its low 16 bits and the error above them, as
    // Winsock packs them.
    auto post = [&](cpCQoSContext* connection, int error) {
        int slot = -1;
        for (int i = 0; i < int(CP_SLOT_COUNT); ++i)
            if (Table()->SlotConnection(i) == connection)
                slot = i;
        platform::PostWindowMessage(Table()->Window(), CP_WM_SOCKET_FIRST + uint32_t(slot),
                                    uintptr_t(connection->Socket()), intptr_t(16 | (error << 16)));
    };
    // Posted first, so it has been handled by the time the other connection's close is seen. That
    // makes the empty event list checked at the end meaningful.
    post(timedOut.As<cpCQoSContext>(), 10060);
    post(unreachable.As<cpCQoSContext>(), 10065);
    TestLayer* layer = LayerOf(unreachable.As<cpCQoSContext>());
    ASSERT_TRUE(PumpUntil([&] { return layer->Count("close") == 1; }));
    EXPECT_EQ(layer->events, (std::vector<std::string>{"unreachable", "event 1", "close"}));
    EXPECT_TRUE(LayerOf(timedOut.As<cpCQoSContext>())->events.empty()) << "a timed-out connect waits for its own timer";
    EXPECT_EQ(timedOut.As<cpCQoSContext>()->State(), CP_STATE_CONNECTING);
    timedOut.As<cpCQoSContext>()->Close();
}

TEST_F(ConnectionTest, DeferredEventForAnotherRecordIsIgnored)
{
    LoopbackListener listener;
    kmSmartPtr holder;
    cpCQoSContext* connection = NewConnection(holder);
    int peer = ConnectAndAccept(connection, listener);
    // This only queues the close; the connection stays open until the queued event for its own
    // record is pumped.
    connection->RequestClose();
    connection->OnDeferredEvent(0xDEAD); // not this connection's record
    EXPECT_NE(connection->State(), CP_STATE_CLOSED);
    ASSERT_TRUE(PumpUntil([&] { return connection->State() == CP_STATE_CLOSED; }));
    ::close(peer);
}

TEST_F(ConnectionTest, ALayerThatNeverConsumesIsCutOffAtTheBufferCap)
{
    LoopbackListener listener;
    kmSmartPtr holder;
    cpCQoSContext* connection = NewConnection(holder);
    int peer = ConnectAndAccept(connection, listener);
    TestLayer* layer = LayerOf(connection);
    // Nothing is ever consumed, so all that arrives piles up in the receive buffer.
    layer->consume = [](int32_t) { return 0; };
    std::thread writer([&] {
        std::string chunk(1 << 20, 'c');
        for (int i = 0; i < 20; ++i)
            if (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                break;
    });
    EXPECT_TRUE(PumpUntil([&] { return layer->Count("close") == 1; }, 20000));
    // One notification can add about 1 MiB before the cap takes effect, so the buffer may end that
    // far above it.
    EXPECT_LE(connection->ReceiveBuffer().length, cpCQoSContext::kReceiveBufferCap + 0x100000);
    ::shutdown(peer, SHUT_RDWR);
    // The shutdown just before wakes a send still blocked on a full socket that nobody reads any
    // more; without it this join could wait for ever. The descriptor is closed only after the
    // join, so the writer never uses a number that has been given out again.
    writer.join();
    ::close(peer);
}

// Start-up and attach when the process is out of descriptors; run in a child so the limit stays there.
TEST(RuntimeLimitsTest, NoWindowFailsStartUpAndNoSocketLeavesTheConnectionUnopened)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Test assertions in the child would not reach the parent, so each failed check sets a bit
        // of the exit code: 9, for example, means checks 1 and 8 failed.
        int code = 0;
        kmSmartPtr lock;
        lock.Create(KM_CLSID_MUTEX);
        platform::EnsureMessageQueue(); // this thread's queue exists; nothing new can be opened after this
        {
            // The same calls once with descriptors to spare: UBSan's type checks need a pipe the first
            // time they meet a type, which they could not open below.
            CDax warm(lock);
            kmSmartPtr holder;
            holder.Create(KM_CLSID_QOS_CONTEXT);
            holder.As<cpCQoSContext>()->Open(1, 5, nullptr);
            holder.As<cpCQoSContext>()->State();
            holder.As<cpCQoSContext>()->Close();
        }
        // dup returns the lowest free descriptor, so all numbers below it are taken. If it is 7, a
        // limit of 7 allows only 0 to 6, and once the probe is closed nothing new can be opened.
        int probe = ::dup(0);
        rlimit limit{rlim_t(probe), rlim_t(probe)};
        ::close(probe);
        ::setrlimit(RLIMIT_NOFILE, &limit);

        // A thread without a queue cannot make one now: its runtime must not start, and leaves nothing.
        struct Probe {
            kmSmartPtr* lock;
            // Starts as true, so the check also fails if the thread never gets to write its
            // answer.
            bool running;
        } threadProbe{&lock, true};
        pthread_t thread;
        if (::pthread_create(
                &thread, nullptr,
                [](void* user) -> void* {
                    auto* p = static_cast<Probe*>(user);
                    CDax other(*p->lock);
                    p->running = other.IsRunning();
                    return nullptr;
                },
                &threadProbe) != 0 ||
            ::pthread_join(thread, nullptr) != 0 || threadProbe.running)
            code |= 1;
        // The warm-up runtime ended with its block and the other thread's never started, so
        // neither object may exist now.
        if (cpCQoS::Instance() || cpCTimerList::Instance())
            code |= 2;

        {
            // This thread can: the runtime starts (without its system timer), but no socket can be made.
            CDax dax(lock);
            // This thread's queue was made before the limit was lowered, which is why the runtime
            // can start here.
            if (!dax.IsRunning())
                code |= 4;
            kmSmartPtr holder;
            holder.Create(KM_CLSID_QOS_CONTEXT);
            auto* connection = holder.As<cpCQoSContext>();
            if (connection->Open(1, 5, nullptr) != CP_E_NOSOCKETRECORD || connection->State() != CP_STATE_NEW)
                code |= 8;
            // The failed Open must not leave the connection behind in a slot.
            for (int i = 0; i < int(CP_SLOT_COUNT); ++i)
                if (cpCQoS::Instance()->SlotConnection(i))
                    code |= 16;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child ended by a signal, such as a crash, from one that finished and reported its
    // failed checks.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace qm::test
