/*
 * Checks that socket activity is turned into window messages, with real TCP connections over
 * loopback. A socket is selected to a window with a message number and an event mask; its connect,
 * read, write and close events then arrive through the window thread's loop, with event and error
 * packed into lparam. Read and write are announced once and again only after the program has acted
 * on the socket or selected it anew. Most tests open a connection, let the peer do something, pump
 * until the expected event arrives, and then pump for a quiet period to show that no more follow.
 */
#include "platform/Socket.h"
#include "platform/MessageLoop.h"
#include "platform/SocketError.h"
#include "platform/ThreadTimer.h"

#include "tests/support/LoopWait.h"
#include "tests/support/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qm::platform {
namespace {

using test::LoopbackListener;
using test::LoopbackPeer;
using test::PumpFor;
using test::PumpUntil;
using test::RecordingWindow;

constexpr uint32_t kMsg = 1034;
// In binary 63 is 111111 and 39 is 100111, so re-arming leaves two of the six events out, connect
// among them.
constexpr uint32_t kAll = 63; // every event, as a connection attaches
constexpr uint32_t kRearm = 39; // read, write, out-of-band, close, as a connection re-arms
constexpr int kQuietMs = 150; // how long "nothing more comes" is watched

// Reads until the socket would block or the peer closed; what was read.
std::string ReadAvailable(SocketHandle socket)
{
    std::string out;
    char buffer[4096];
    for (;;) {
        size_t got = 0;
        // An error and an orderly end look the same to the caller, which gets only the bytes read
        // so far.
        if (Recv(socket, buffer, sizeof buffer, &got) != 0 || got == 0)
            return out;
        out.append(buffer, got);
    }
}

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(listener.Valid()); }
    void TearDown() override
    {
        // Runs also after a failed assertion. A test that closes the socket itself must either
        // replace the member or set it to kNoSocket.
        if (socket != kNoSocket)
            CloseSocket(socket);
    }

    // Connects `socket` (a new one unless given) selected with mask to the listener, accepts the peer,
    // and waits for the connect and write that follow; the window's record is then cleared.
    void OpenConnected(uint32_t mask = kAll, SocketHandle given = kNoSocket)
    {
        // Stored in the member before anything can fail, so TearDown closes it in every case.
        socket = given != kNoSocket ? given : CreateTcpSocket();
        ASSERT_NE(socket, kNoSocket);
        ASSERT_EQ(SetLingerReset(socket), 0);
        // Selecting comes before connecting, so the outcome already has a window to go to.
        ASSERT_EQ(SelectSocket(socket, window.Handle(), kMsg, mask), 0);
        int rc = Connect(socket, listener.Address(), listener.Port());
        // A non-blocking connect over loopback may finish at once or still be under way; both are
        // fine here.
        ASSERT_TRUE(rc == 0 || rc == kSocketWouldBlock) << rc;
        peer = listener.Accept();
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketConnect) == 1 && window.Count(kSocketWrite) == 1; }));
        // Order matters as well as number: the connect must come before the write.
        ASSERT_EQ(window.Events(), (std::vector<uint32_t>{kSocketConnect, kSocketWrite}));
        EXPECT_EQ(SocketErrorOf(window.Messages()[0].lparam), 0);
        EXPECT_EQ(window.Messages()[0].wparam, uintptr_t(socket));
        EXPECT_EQ(window.Messages()[0].msg, kMsg);
        // Tests count from zero after this, so the connect and write of the setup do not show up
        // in their totals.
        window.Clear();
    }

    // Waits until data sent by the peer has arrived at the socket.
    bool WaitForWaitingBytes(size_t atLeast)
    {
        // Asks how many bytes wait without reading them, so the read notification is not armed
        // again by the check.
        return PumpUntil([&] {
            size_t waiting = 0;
            return PendingBytes(socket, &waiting) == 0 && waiting >= atLeast;
        });
    }

    // Takes the messages already queued, without waiting.
    std::vector<Message> TakeQueued()
    {
        std::vector<Message> taken;
        Message m;
        // A limit of 0 ends the loop as soon as the queue is empty. Each message is also
        // dispatched, so the window records it and its handler runs as in the real loop.
        while (WaitMessage(m, 0) == MessageWait::kMessage) {
            taken.push_back(m);
            DispatchMessage(m);
        }
        return taken;
    }

    RecordingWindow window;
    LoopbackListener listener;
    LoopbackPeer peer;
    SocketHandle socket = kNoSocket;
};

TEST_F(SocketTest, WriteComesOnceAfterConnectThenOnlyWhenSpaceCameBackAfterABlockedSend)
{
    OpenConnected();
    PumpFor(kQuietMs);
    EXPECT_EQ(window.Count(kSocketWrite), 0u) << "one write per connect";
    EXPECT_EQ(window.Count(kSocketConnect), 0u) << "one connect per connect";

    // Sends that succeed do not ask for more writes.
    size_t sent = 0;
    ASSERT_EQ(Send(socket, "hello", 5, &sent), 0);
    EXPECT_EQ(sent, 5u);
    PumpFor(kQuietMs);
    EXPECT_EQ(window.Count(kSocketWrite), 0u);

    // Fill the connection while the peer reads nothing.
    std::string chunk(65536, 'x');
    // Starts at 5 to count the "hello" already sent.
    size_t total = 5;
    int error = 0;
    // At most 4096 * 64 KiB = 256 MiB are offered, so the loop ends even if the send never blocks.
    for (int i = 0; i < 4096 && error == 0; ++i) {
        error = Send(socket, chunk.data(), chunk.size(), &sent);
        // Also runs for the send that blocked, so a failed send has to report 0 bytes. Otherwise
        // the total would be too high and the loop below would wait for data that was never sent.
        total += sent;
    }
    ASSERT_EQ(error, kSocketWouldBlock);
    PumpFor(kQuietMs);
    EXPECT_EQ(window.Count(kSocketWrite), 0u) << "no space has come back yet";

    std::string received;
    while (received.size() < total) {
        // Asks only for what is still missing, so the last call does not wait for bytes beyond the
        // total.
        std::string some = peer.ReadSome(total - received.size());
        ASSERT_FALSE(some.empty());
        received += some;
    }
    // Draining the peer makes room again, and since a send had been refused, exactly one write is
    // now due.
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketWrite) == 1; }));
    PumpFor(kQuietMs);
    EXPECT_EQ(window.Count(kSocketWrite), 1u);
    EXPECT_EQ(received.substr(0, 5), "hello");
}

struct OutcomeCase {
    const char* name;
    int fakeErrno; // 0: a real connect to a port nobody listens on
    int expected;
};

// The replacement connect is a plain function pointer without a context argument, so the error to
// report reaches it through this global.
int g_fakeErrno = 0;
// Fails the way the system call does: it returns -1 with the reason in errno.
int FailingConnect(int, const void*, unsigned)
{
    errno = g_fakeErrno;
    return -1;
}

class ConnectOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {
protected:
    // Takes the replacement out again, so it does not outlive its test in the process.
    void TearDown() override { SetConnectCallForTesting(nullptr); }
};

TEST_P(ConnectOutcomeTest, IsPostedOnceWithItsError)
{
    const OutcomeCase& c = GetParam();
    RecordingWindow window;
    uint16_t port = 0;
    {
        // Opened only to learn a port number that was free a moment ago.
        LoopbackListener gone;
        ASSERT_TRUE(gone.Valid());
        port = gone.Port();
    } // closed: connects to its port are refused
    if (c.fakeErrno != 0) {
        g_fakeErrno = c.fakeErrno;
        SetConnectCallForTesting(&FailingConnect);
    }
    SocketHandle socket = CreateTcpSocket();
    ASSERT_NE(socket, kNoSocket);
    ASSERT_EQ(SelectSocket(socket, window.Handle(), kMsg, kAll), 0);
    // Every outcome comes through the notification, also one Linux knows on the spot.
    EXPECT_EQ(Connect(socket, LoopbackListener::Address(), port), kSocketWouldBlock);
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketConnect) == 1; }));
    PumpFor(kQuietMs);
    EXPECT_EQ(window.Events(), std::vector<uint32_t>{kSocketConnect}) << "no write, no close, no repeat";
    // ENETUNREACH and EHOSTUNREACH both come out as host unreachable, so the expected value stands
    // in the table and is not derived from errno.
    EXPECT_EQ(SocketErrorOf(window.Messages()[0].lparam), c.expected);
    EXPECT_EQ(CloseSocket(socket), 0);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ConnectOutcomeTest,
                         ::testing::Values(OutcomeCase{"Refused", 0, kSocketConnectionRefused},
                                           OutcomeCase{"NetworkUnreachable", ENETUNREACH, kSocketHostUnreachable},
                                           OutcomeCase{"HostUnreachable", EHOSTUNREACH, kSocketHostUnreachable},
                                           OutcomeCase{"TimedOut", ETIMEDOUT, kSocketTimedOut}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(SocketTest, ConnectErrorOfTheCallerIsAnsweredAtOnceAndNotPosted)
{
    OpenConnected();
    // A mistake by the caller is returned directly, unlike the network outcomes, which come as a
    // message.
    EXPECT_EQ(Connect(socket, listener.Address(), listener.Port()), kSocketAlreadyConnected);
    PumpFor(kQuietMs);
    EXPECT_EQ(window.Count(kSocketConnect), 0u);
}

TEST_F(SocketTest, ReadIsNotPostedAgainUntilTheSocketIsReadAndAgainWhileDataIsLeft)
{
    OpenConnected();
    ASSERT_TRUE(peer.Write(std::string(100, 'a')));
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketRead) == 1; }));
    ASSERT_TRUE(peer.Write("more"));
    // Both writes must have arrived, 100 + 4 bytes, before the quiet period says anything about a
    // second announcement.
    ASSERT_TRUE(WaitForWaitingBytes(104));
    PumpFor(kQuietMs);
    EXPECT_EQ(window.Count(kSocketRead), 1u) << "more data, but nobody read yet";

    char buffer[10];
    size_t got = 0;
    // Reading 10 of the 104 bytes leaves 94. The read re-arms the notification, and the leftover
    // data triggers it at once.
    ASSERT_EQ(Recv(socket, buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(got, 10u);
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketRead) == 2; })) << "a read that left data";

    EXPECT_EQ(ReadAvailable(socket).size(), 94u);
    PumpFor(kQuietMs);
    EXPECT_EQ(window.Count(kSocketRead), 2u) << "drained: nothing to announce";

    ASSERT_TRUE(peer.Write("x"));
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketRead) == 3; }));
    EXPECT_EQ(window.Count(kSocketClose), 0u);
}

// One way for the peer to end the connection. `expected` is the error carried by the close
// message, 0 for an orderly end.
struct CloseCase {
    const char* name;
    bool dataFirst;
    bool reset;
    int expected;
};

// SocketTest is not parameterized itself, so the parameter interface is added beside it.
class PeerCloseTest : public SocketTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(PeerCloseTest, CloseIsPostedOnceAfterTheDataWasAnnounced)
{
    const CloseCase& c = GetParam();
    OpenConnected();
    std::string received;
    // Reads inside the handler, as a real client would. Without it the orderly close would be held
    // back behind the unread data and the wait below would time out.
    window.onMessage = [&](const Message& m) {
        if (SocketEventOf(m.lparam) == kSocketRead)
            received += ReadAvailable(socket);
    };
    if (c.dataFirst) {
        ASSERT_TRUE(peer.Write("hello"));
    }
    if (c.reset)
        peer.Reset();
    else
        peer.Close();
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketClose) == 1; }));
    PumpFor(kQuietMs);
    EXPECT_EQ(window.Count(kSocketClose), 1u);
    std::vector<uint32_t> events = window.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), uint32_t(kSocketClose)) << "nothing after the close";
    EXPECT_EQ(SocketErrorOf(window.Messages().back().lparam), c.expected);
    if (c.dataFirst) {
        EXPECT_EQ(events.front(), uint32_t(kSocketRead)) << "the data is announced before the close";
        // A reset may discard bytes that were not read yet, so the text is compared only after an
        // orderly close.
        if (!c.reset) {
            EXPECT_EQ(received, "hello");
        }
    } else {
        EXPECT_EQ(window.Count(kSocketRead), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Closes, PeerCloseTest,
                         ::testing::Values(CloseCase{"Orderly", false, false, 0},
                                           CloseCase{"OrderlyAfterData", true, false, 0},
                                           CloseCase{"Reset", false, true, kSocketConnectionReset},
                                           CloseCase{"ResetAfterData", true, true, kSocketConnectionReset}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(SocketTest, OrderlyCloseWaitsUntilTheWaitingDataWasRead)
{
    OpenConnected();
    ASSERT_TRUE(peer.Write("tail of the body"));
    peer.Close();
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketRead) == 1; }));
    PumpFor(kQuietMs);
    EXPECT_EQ(window.Count(kSocketClose), 0u) << "a close now would lose the data still waiting";

    EXPECT_EQ(ReadAvailable(socket), "tail of the body");
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketClose) == 1; }));
    // Set to 1 so that the 0 checked below must have been written by Recv.
    size_t got = 1;
    char byte;
    EXPECT_EQ(Recv(socket, &byte, 1, &got), 0);
    EXPECT_EQ(got, 0u) << "an orderly close reads as 0 bytes";
    PumpFor(kQuietMs);
    EXPECT_EQ(window.Count(kSocketClose), 1u);
}

TEST_F(SocketTest, SelectingAgainPostsWriteAtOnceWhenWritableAndReadAtOnceWhenDataWaits)
{
    OpenConnected();
    ASSERT_EQ(SelectSocket(socket, window.Handle(), kMsg, kRearm), 0);
    std::vector<Message> taken = TakeQueued();
    // No data waits at this point, so the write is the only event to announce. TakeQueued does not
    // wait, so the message must already be in the queue when the select returns.
    ASSERT_EQ(taken.size(), 1u) << "posted by the select itself";
    EXPECT_EQ(SocketEventOf(taken[0].lparam), uint32_t(kSocketWrite));

    ASSERT_TRUE(peer.Write("abc"));
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketRead) == 1; }));
    window.Clear();
    // The first read was announced but never answered. Selecting again starts afresh and announces
    // the same three bytes a second time.
    ASSERT_EQ(SelectSocket(socket, window.Handle(), kMsg, kRearm), 0);
    taken = TakeQueued();
    std::vector<uint32_t> events;
    for (const Message& m : taken)
        events.push_back(SocketEventOf(m.lparam));
    // The read is queued ahead of the write.
    EXPECT_EQ(events, (std::vector<uint32_t>{kSocketRead, kSocketWrite}));
}

TEST_F(SocketTest, ReaderThatStopsGetsNoFurtherReadAndTheLoopSleepsUntilItSelectsAgain)
{
    OpenConnected();
    // A reader with a budget of one chunk, as a rate-limited connection reads.
    int budget = 1;
    size_t taken = 0;
    // The first announcement takes 1024 of the 262144 bytes. The second finds the budget used up
    // and returns without reading, which leaves the socket unarmed.
    window.onMessage = [&](const Message& m) {
        if (SocketEventOf(m.lparam) != kSocketRead || budget == 0)
            return;
        --budget;
        char buffer[1024];
        size_t got = 0;
        Recv(socket, buffer, sizeof buffer, &got);
        taken += got;
    };
    ASSERT_TRUE(peer.Write(std::string(256 * 1024, 'b')));
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketRead) == 2; })) << "the read left data";
    EXPECT_EQ(taken, 1024u);

    // The counter is a running total, so only the difference across the quiet period counts. A
    // loop that kept waking for the unread data would go far beyond two.
    uint64_t before = MessageLoopWakeupsForTesting();
    PumpFor(300);
    uint64_t wakeups = MessageLoopWakeupsForTesting() - before;
    EXPECT_EQ(window.Count(kSocketRead), 2u);
    EXPECT_LE(wakeups, 2u) << "the loop must sleep while data waits unread";

    // The budget is refilled and the socket re-armed: the read comes at once.
    budget = 1;
    ASSERT_EQ(SelectSocket(socket, window.Handle(), kMsg, kRearm), 0);
    bool readFirst = false;
    // TakeQueued dispatches as well, so the handler has spent the new budget by the time this loop
    // looks. That makes 1024 + 1024 = 2048 bytes.
    for (const Message& m : TakeQueued())
        readFirst = readFirst || SocketEventOf(m.lparam) == kSocketRead;
    EXPECT_TRUE(readFirst);
    EXPECT_EQ(taken, 2048u);
}

TEST_F(SocketTest, PausedReaderStillLearnsOfAResetWithoutSpinning)
{
    OpenConnected();
    ASSERT_TRUE(peer.Write(std::string(8192, 'c')));
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketRead) == 1; }));
    peer.Reset(); // nobody reads: the read stays unanswered
    // Unlike an orderly close, a reset is not held back by unread data.
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketClose) == 1; }));
    EXPECT_EQ(SocketErrorOf(window.Messages().back().lparam), kSocketConnectionReset);
    uint64_t before = MessageLoopWakeupsForTesting();
    PumpFor(kQuietMs);
    // The reset must be announced once and then left alone; a socket that stays in its error state
    // must not keep waking the loop.
    EXPECT_LE(MessageLoopWakeupsForTesting() - before, 2u);
    EXPECT_EQ(window.Count(kSocketClose), 1u);
}

// The ways a registration ends here while one of its messages is still in the queue.
enum class Staleness { kClosedAndReused, kDeselected, kOtherMessage, kOtherWindow };

std::string StalenessName(const ::testing::TestParamInfo<Staleness>& info)
{
    // Indexed by the enum's value, so the names must stay in the order of the enumerators.
    static const char* const kNames[] = {"ClosedAndReused", "Deselected", "OtherMessage", "OtherWindow"};
    return kNames[int(info.param)];
}

class StaleNotificationTest : public SocketTest, public ::testing::WithParamInterface<Staleness> {};

TEST_P(StaleNotificationTest, QueuedNotificationOfAnEndedRegistrationIsDropped)
{
    OpenConnected();
    ASSERT_TRUE(peer.Write("data"));
    // All four bytes have to be there before the select, or it would have no read to queue.
    ASSERT_TRUE(WaitForWaitingBytes(4));
    // Selecting again queues a read at once; it is not taken before the registration ends.
    ASSERT_EQ(SelectSocket(socket, window.Handle(), kMsg, kRearm), 0);
    SocketHandle old = socket;

    RecordingWindow other;
    LoopbackPeer secondPeer;
    switch (GetParam()) {
    case Staleness::kClosedAndReused: {
        ASSERT_EQ(CloseSocket(socket), 0);
        socket = CreateTcpSocket();
        // The new socket has the same number as the closed one, so the handle in wparam cannot
        // tell the old message from a new one. Something beyond the number has to mark it as
        // stale.
        ASSERT_EQ(socket, old) << "the kernel hands out the lowest free number";
        ASSERT_EQ(SelectSocket(socket, window.Handle(), kMsg, kAll), 0);
        ASSERT_EQ(Connect(socket, listener.Address(), listener.Port()), kSocketWouldBlock);
        secondPeer = listener.Accept();
        // Waiting for the new connection's write also pumps past the stale read that was queued
        // before it.
        ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketWrite) == 1; }));
        break;
    }
    case Staleness::kDeselected:
        // An empty mask ends the registration without a new one taking its place.
        ASSERT_EQ(SelectSocket(socket, window.Handle(), 0, 0), 0);
        break;
    case Staleness::kOtherMessage:
        ASSERT_EQ(SelectSocket(socket, window.Handle(), kMsg + 1, kRearm), 0);
        break;
    case Staleness::kOtherWindow:
        ASSERT_EQ(SelectSocket(socket, other.Handle(), kMsg, kRearm), 0);
        break;
    }
    PumpFor(kQuietMs);
    for (const Message& m : window.Messages()) {
        // The message number is part of the check because the kOtherMessage case rightly delivers
        // a read under kMsg + 1.
        EXPECT_FALSE(m.msg == kMsg && SocketEventOf(m.lparam) == kSocketRead) << "stale read delivered";
    }
    if (GetParam() == Staleness::kOtherMessage) {
        EXPECT_EQ(window.Count(kSocketRead), 1u) << "the new registration announces the data itself";
    }
    if (GetParam() == Staleness::kOtherWindow) {
        // The data is still unread, so the new window is told about it although the old window's
        // message was dropped.
        EXPECT_EQ(other.Count(kSocketRead), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, StaleNotificationTest,
                         ::testing::Values(Staleness::kClosedAndReused, Staleness::kDeselected,
                                           Staleness::kOtherMessage, Staleness::kOtherWindow),
                         StalenessName);

TEST_F(SocketTest, NotificationTakenBeforeTheSocketWasDeselectedReadsAsStaleAtDispatch)
{
    OpenConnected();
    ASSERT_TRUE(peer.Write("data"));
    ASSERT_TRUE(WaitForWaitingBytes(4));
    ASSERT_EQ(SelectSocket(socket, window.Handle(), kMsg, kRearm), 0);
    Message m;
    // Takes the message off the queue without dispatching it, which opens the gap this test is
    // about.
    ASSERT_EQ(WaitMessage(m, 0), MessageWait::kMessage);
    ASSERT_EQ(SocketEventOf(m.lparam), uint32_t(kSocketRead));
    EXPECT_TRUE(SocketNotificationIsCurrent(m));
    // Another thread (holding the library lock) detaches the socket between take and dispatch.
    std::thread([&] { SelectSocket(socket, window.Handle(), 0, 0); }).join();
    EXPECT_FALSE(SocketNotificationIsCurrent(m));
    // The message is already out of the queue, so clearing the queue could not stop it; the check
    // at dispatch has to.
    DispatchMessage(m);
    EXPECT_EQ(window.Count(kSocketRead), 0u);
}

TEST_F(SocketTest, SocketOnDescriptorZeroWorksLikeAnyOther)
{
    // Keeps the standard input under another number so it can be put back on descriptor 0 at the
    // end.
    int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    // The kernel gives out the lowest free descriptor, which is 0 now that it has been closed.
    // Zero is a valid handle, so code that takes it for "no socket" would fail below.
    SocketHandle zero = CreateTcpSocket();
    // Kept and asserted last, so that a socket landing elsewhere does not stop the standard input
    // from being restored.
    bool isZero = zero == 0;
    if (isZero) {
        OpenConnected(kAll, zero);
        ASSERT_TRUE(peer.Write("on zero"));
        ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketRead, 0) == 1; }));
        EXPECT_EQ(ReadAvailable(0), "on zero");
        size_t sent = 0;
        EXPECT_EQ(Send(0, "back", 4, &sent), 0);
        EXPECT_EQ(peer.ReadSome(4), "back");
        peer.Close();
        ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketClose, 0) == 1; }));
        EXPECT_EQ(CloseSocket(0), 0);
        // Without this TearDown would close descriptor 0 again, which is the standard input by
        // then.
        socket = kNoSocket;
    } else if (zero != kNoSocket) {
        CloseSocket(zero);
    }
    ASSERT_EQ(::dup2(savedStdin, 0), 0);
    ::close(savedStdin);
    ASSERT_TRUE(isZero) << "the socket did not land on descriptor 0";
}

// The descriptors this process has open at the moment, without the one used for listing them,
// which is closed before the function returns.
std::set<int> OpenDescriptors()
{
    std::set<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            int fd = std::atoi(entry->d_name);
            // atoi turns "." and ".." into 0, which would pass for descriptor 0, so those entries
            // are left out by name.
            if (entry->d_name[0] != '.' && fd != own)
                fds.insert(fd);
        }
        ::closedir(dir);
    }
    return fds;
}

TEST(SocketDescriptorTest, EveryDescriptorTheLayerOpensIsCloseOnExec)
{
    LoopbackListener listener;
    ASSERT_TRUE(listener.Valid());
    // Taken after the listener is open, so its descriptor does not count among the new ones.
    std::set<int> before = OpenDescriptors();
    std::set<int> layers;
    // A fresh thread, so its queue's descriptors are new too.
    std::thread([&] {
        ASSERT_TRUE(EnsureMessageQueue());
        TimerId timer = SetThreadTimer(
            1000, [](void*) {}, nullptr);
        SocketHandle socket = CreateTcpSocket();
        RecordingWindow window;
        SelectSocket(socket, window.Handle(), kMsg, kAll);
        Connect(socket, listener.Address(), listener.Port());
        for (int fd : OpenDescriptors())
            if (!before.count(fd))
                layers.insert(fd);
        // Checked inside the thread while everything is still open; after the cleanup there would
        // be nothing left to ask about.
        for (int fd : layers) {
            int flags = ::fcntl(fd, F_GETFD);
            EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd;
        }
        KillThreadTimer(timer);
        CloseSocket(socket);
    }).join();
    EXPECT_GE(layers.size(), 4u) << "epoll, eventfd, timerfd and the socket were looked at";
}

TEST_F(SocketTest, SendToAPeerThatWentAwayFailsWithoutSignal)
{
    OpenConnected();
    peer.Close();
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketClose) == 1; }));
    // The first send is still taken; the peer answers it with a reset, and the next one fails. Without
    // MSG_NOSIGNAL the failing send would end the test process.
    size_t sent = 0;
    int error = Send(socket, "ping", 4, &sent);
    // The first send may also fail straight away if the reset is already known, and then the error
    // is checked as it is.
    if (error == 0) {
        pollfd entry{socket, 0, 0}; // waits for the hang-up alone
        // With no events requested, poll still reports errors and hang-ups, so it returns once the
        // reset has arrived.
        ASSERT_EQ(::poll(&entry, 1, test::kGenerousMs), 1);
        error = Send(socket, "ping", 4, &sent);
    }
    EXPECT_EQ(error, kSocketConnectionReset);
    EXPECT_EQ(sent, 0u);
}

TEST_F(SocketTest, SelectAndConnectFromAnotherThreadNotifyTheWindowsThread)
{
    ThreadId self = CurrentThreadId();
    // Written by whichever thread runs the handler, hence atomic: the test is about that not being
    // this thread by assumption.
    std::atomic<ThreadId> seenOn{0};
    window.onMessage = [&](const Message&) { seenOn = CurrentThreadId(); };
    SocketHandle other = kNoSocket;
    std::thread host([&] {
        other = CreateTcpSocket();
        SelectSocket(other, window.Handle(), kMsg, kAll);
        Connect(other, listener.Address(), listener.Port());
    });
    host.join();
    // Handed to the fixture, whose TearDown closes it. Reading `other` is fine because the host
    // thread has been joined.
    socket = other;
    // Accepting after the connect works because the kernel completes the handshake for a listening
    // socket on its own.
    peer = listener.Accept();
    ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketConnect) == 1 && window.Count(kSocketWrite) == 1; }));
    EXPECT_EQ(seenOn.load(), self);
}

TEST(SocketSelectTest, RefusesWhatCannotBeSelected)
{
    RecordingWindow window;
    SocketHandle socket = CreateTcpSocket();
    ASSERT_NE(socket, kNoSocket);
    WindowHandle external = CreateExternalWindow([](const Message&) {});
    // An external window has no thread of its own to take messages in a loop, so a socket cannot
    // be selected to it.
    EXPECT_EQ(SelectSocket(socket, external, kMsg, kAll), kSocketInvalidArgument);
    EXPECT_EQ(SelectSocket(socket, 0, kMsg, kAll), kSocketInvalidArgument);
    DestroyMessageWindow(external);
    EXPECT_EQ(SelectSocket(kNoSocket, window.Handle(), kMsg, kAll), kSocketNotSocket);
    // A pipe end is an open descriptor but no socket, so the refusal must look at the kind of
    // descriptor and not only at whether it is open.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    EXPECT_EQ(SelectSocket(pipeFds[0], window.Handle(), kMsg, kAll), kSocketNotSocket);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // Selected but never connected: nothing to say, and no hang-up storm from the idle socket.
    ASSERT_EQ(SelectSocket(socket, window.Handle(), kMsg, kAll), 0);
    uint64_t before = MessageLoopWakeupsForTesting();
    PumpFor(kQuietMs);
    EXPECT_TRUE(window.Messages().empty());
    EXPECT_LE(MessageLoopWakeupsForTesting() - before, 2u);
    EXPECT_EQ(CloseSocket(socket), 0);
    EXPECT_EQ(CloseSocket(kNoSocket), kSocketNotSocket);
}

TEST(SocketErrorTest, ErrnoMapsOntoTheRuntimesNumbers)
{
    // Several errnos share one result: a connect under way counts as would-block, and a broken
    // pipe as a reset. ENOENT has no socket meaning and gets the general failure number.
    const std::pair<int, int> table[] = {
        {0, 0},
        {EAGAIN, kSocketWouldBlock},
        {EWOULDBLOCK, kSocketWouldBlock},
        {EINPROGRESS, kSocketWouldBlock},
        {EALREADY, kSocketAlready},
        {ENOTSOCK, kSocketNotSocket},
        {EBADF, kSocketNotSocket},
        {ENOBUFS, kSocketNoBuffers},
        {ENOTCONN, kSocketNotConnected},
        {ETIMEDOUT, kSocketTimedOut},
        {ECONNREFUSED, kSocketConnectionRefused},
        {EHOSTUNREACH, kSocketHostUnreachable},
        {ENETUNREACH, kSocketHostUnreachable},
        {ECONNRESET, kSocketConnectionReset},
        {EPIPE, kSocketConnectionReset},
        {ECONNABORTED, kSocketConnectionAborted},
        {EADDRINUSE, kSocketAddressInUse},
        {EISCONN, kSocketAlreadyConnected},
        {ENOENT, kSocketSystemCallFailure},
    };
    for (const auto& [error, expected] : table)
        EXPECT_EQ(SocketErrorFromErrno(error), expected) << "errno " << error;
    // The numbers are the ones Winsock uses, pinned as literals so that changing a constant fails
    // here even though the table above would still agree with itself.
    EXPECT_EQ(kSocketWouldBlock, 10035);
    EXPECT_EQ(kSocketInProgress, 10036);
    EXPECT_EQ(kSocketNotSocket, 10038);
    EXPECT_EQ(kSocketHostUnreachable, 10065);
}

} // namespace
} // namespace qm::platform
