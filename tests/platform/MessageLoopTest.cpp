/*
 * Exercises the per-thread message queue, the windows attached to it and the thread timers that
 * arrive through it. A post puts a message on the queue of the thread that owns the target, and
 * that thread's loop takes it and dispatches it to the window or timer callback. External windows
 * differ: their callback runs on the posting thread. Tests that involve a second thread join it
 * before reading the plain variables it filled in. Checks that something does not happen pump on
 * for a while, or send a later message that must arrive first.
 */
#include "platform/MessageLoop.h"
#include "platform/Thread.h"
#include "platform/ThreadTimer.h"

#include "tests/support/LoopWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::platform {
namespace {

using test::kGenerousMs;
using test::PumpFor;
using test::PumpUntil;
using test::RecordingWindow;

TEST(MessageLoopTest, PostedMessageReachesItsWindowWithItsFields)
{
    RecordingWindow window;
    ASSERT_NE(window.Handle(), 0u);
    // The negative last value shows that the sign survives the trip through the queue.
    ASSERT_TRUE(PostWindowMessage(window.Handle(), 1040, 7, -3));
    ASSERT_TRUE(PumpUntil([&] { return window.Messages().size() == 1; }));
    const Message& m = window.Messages()[0];
    EXPECT_EQ(m.window, window.Handle());
    EXPECT_EQ(m.msg, 1040u);
    EXPECT_EQ(m.wparam, 7u);
    EXPECT_EQ(m.lparam, -3);
}

TEST(MessageLoopTest, DestroyedWindowGetsNothingAndPostsToItFailQuietly)
{
    auto window = std::make_unique<RecordingWindow>();
    // The witness lives on the same thread, so its message queues behind the stale one. Once it
    // has arrived, the loop has already got past the message for the destroyed window.
    RecordingWindow witness;
    WindowHandle stale = window->Handle();
    ASSERT_TRUE(PostWindowMessage(stale, 1, 0, 0)); // queued before the window goes
    window.reset();
    EXPECT_FALSE(PostWindowMessage(stale, 2, 0, 0));
    EXPECT_FALSE(PostWindowMessage(0, 2, 0, 0));

    // Handles are not reused: a new window never answers to the old handle.
    RecordingWindow next;
    EXPECT_NE(next.Handle(), stale);
    EXPECT_FALSE(PostWindowMessage(stale, 3, 0, 0));

    // The message queued for the destroyed window is dropped at dispatch; the loop goes on.
    ASSERT_TRUE(PostWindowMessage(witness.Handle(), 4, 0, 0));
    ASSERT_TRUE(PumpUntil([&] { return witness.Messages().size() == 1; }));
    EXPECT_TRUE(next.Messages().empty());
}

// Each poster has a message number of its own, 1000 to 1003, and counts up in wparam. Order is
// promised only within one poster; messages of different posters may interleave freely.
TEST(MessageLoopTest, MessagesFromSeveralThreadsAllArriveInOrderPerPoster)
{
    RecordingWindow window;
    constexpr int kPosters = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(PostWindowMessage(window.Handle(), 1000 + uint32_t(p), uintptr_t(i), 0));
        });
    // The result is kept and asserted only after the joins: leaving the test with a joinable
    // std::thread would end the process. Complete means 4 * 2000 = 8000 messages.
    bool all = PumpUntil([&] { return window.Messages().size() == size_t(kPosters) * kEach; });
    for (auto& t : posters)
        t.join();
    ASSERT_TRUE(all) << window.Messages().size();

    std::map<uint32_t, uintptr_t> next;
    for (const Message& m : window.Messages()) {
        // A map entry starts at 0 on first use, so each poster's first message must carry 0, the
        // next 1 and so on. A lost, repeated or swapped message breaks the match at once.
        ASSERT_EQ(m.wparam, next[m.msg]) << "poster " << m.msg - 1000;
        ++next[m.msg];
    }
    EXPECT_EQ(next.size(), size_t(kPosters));
}

TEST(MessageLoopTest, WorkerLoopEndsAtQuitPostedByIdAndItsThreadMessagesArriveFirst)
{
    std::vector<Message> seen;
    std::atomic<bool> done{false};
    int exitCode = 0;
    Thread worker;
    ASSERT_TRUE(worker.Start([&] {
        Message m;
        // GetMessage returns false on the quit message but still fills in `m`, which is why the
        // exit code can be read from wparam after the loop.
        while (GetMessage(m))
            seen.push_back(m);
        exitCode = int(intptr_t(m.wparam));
        done = true;
    }));
    // The worker may not have made its queue yet; once it has, posts by id reach it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    // The loop stops at the first post that succeeds, so message 1100 is queued exactly once
    // however many attempts failed before it.
    while (!PostThreadMessage(worker.Id(), 1100, 5, 6) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Posted after message 1100 by the same thread, so the worker sees that message before its
    // loop ends.
    ASSERT_TRUE(PostQuit(worker.Id(), 42));
    ASSERT_TRUE(worker.JoinFor(kGenerousMs));
    ASSERT_TRUE(done);
    EXPECT_EQ(exitCode, 42);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].window, 0u);
    EXPECT_EQ(seen[0].msg, 1100u);
    EXPECT_EQ(seen[0].wparam, 5u);

    // The thread is gone, and with it its queue.
    EXPECT_FALSE(PostQuit(worker.Id(), 0));
}

TEST(MessageLoopTest, PostToAStartingThreadFailsCleanlyUntilItsQueueExists)
{
    // The gap between the thread's start and its queue is short and depends on timing, so the race
    // is run fifty times.
    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> ended{false};
        Thread worker;
        ASSERT_TRUE(worker.Start([&] {
            Message m;
            while (GetMessage(m)) {}
            ended = true;
        }));
        // The id is known before the body has made its queue: until then a post answers false (so the
        // starter can tell), and never queues into nothing.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
        bool posted = false;
        // The post itself is the probe: false means there is no queue yet, and the first true has
        // already delivered the quit, so nothing more is posted.
        while (!(posted = PostQuit(worker.Id(), 0)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_TRUE(posted);
        ASSERT_TRUE(worker.JoinFor(kGenerousMs)) << "round " << round;
        EXPECT_TRUE(ended);
    }
}

TEST(MessageLoopTest, EnsureMessageQueueLetsOthersPostBeforeTheLoopRuns)
{
    std::atomic<ThreadId> id{0};
    std::atomic<bool> posted{false};
    std::vector<uint32_t> seen;
    std::thread worker([&] {
        // The queue is made before the id is published. Anyone who sees a nonzero id can therefore
        // post without retrying.
        ASSERT_TRUE(EnsureMessageQueue());
        id = CurrentThreadId();
        // Holds the worker back from its loop until both posts are in, which proves they waited in
        // the queue.
        while (!posted)
            std::this_thread::yield();
        Message m;
        while (GetMessage(m))
            seen.push_back(m.msg);
    });
    while (id == 0)
        std::this_thread::yield();
    EXPECT_TRUE(PostThreadMessage(id, 1200, 0, 0));
    EXPECT_TRUE(PostQuit(id, 0));
    posted = true;
    worker.join();
    EXPECT_EQ(seen, std::vector<uint32_t>{1200});
}

TEST(MessageLoopTest, WindowsOfAnEndedThreadAreGone)
{
    WindowHandle handle = 0;
    // The owner never runs a loop; ending the thread is enough to invalidate its window. The join
    // makes `handle` readable here.
    std::thread owner(
        [&] { handle = CreateMessageWindow([](void*, const Message&) -> intptr_t { return 0; }, nullptr); });
    owner.join();
    ASSERT_NE(handle, 0u);
    EXPECT_FALSE(PostWindowMessage(handle, 1, 0, 0));
    DestroyMessageWindow(handle); // stale: nothing happens
}

TEST(MessageLoopTest, ExternalWindowDeliversOnThePostingThread)
{
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, Message>> delivered;
    WindowHandle window = CreateExternalWindow([&](const Message& m) {
        // The callback runs on whichever thread posts, so the shared vector needs the lock.
        std::lock_guard<std::mutex> hold(mutex);
        delivered.emplace_back(std::this_thread::get_id(), m);
    });
    ASSERT_NE(window, 0u);
    std::thread::id posterId;
    std::thread poster([&] {
        posterId = std::this_thread::get_id();
        EXPECT_TRUE(PostWindowMessage(window, 1300, 1, 2));
    });
    // No loop is pumped in this test: the message must have been delivered by the time the poster
    // has ended.
    poster.join();
    DestroyMessageWindow(window);
    EXPECT_FALSE(PostWindowMessage(window, 1301, 0, 0));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, posterId);
    EXPECT_EQ(delivered[0].second.window, window);
    EXPECT_EQ(delivered[0].second.msg, 1300u);
    EXPECT_EQ(delivered[0].second.lparam, 2);
}

TEST(MessageLoopTest, WaitMessageGivesUpAtItsLimit)
{
    ASSERT_TRUE(EnsureMessageQueue());
    Message m;
    // A limit of 0 only looks at the queue and returns at once, with a message if one is there and
    // a timeout if not.
    EXPECT_EQ(WaitMessage(m, 0), MessageWait::kTimeout);
    EXPECT_EQ(WaitMessage(m, 20), MessageWait::kTimeout);
    ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), 1400, 0, 0));
    EXPECT_EQ(WaitMessage(m, 0), MessageWait::kMessage);
    EXPECT_EQ(m.msg, 1400u);
}

// What RecordFiring notes: one entry in each vector per firing, at the same index.
struct TimerLog {
    std::vector<std::chrono::steady_clock::time_point> firings;
    std::vector<ThreadId> threads;
};

// Timer callbacks get only the user pointer given to SetThreadTimer, so the log travels through it
// and must outlive the timer.
void RecordFiring(void* user)
{
    auto* log = static_cast<TimerLog*>(user);
    log->firings.push_back(std::chrono::steady_clock::now());
    log->threads.push_back(CurrentThreadId());
}

TEST(ThreadTimerTest, FiresOnTheThreadThatSetItOnItsPeriod)
{
    TimerLog log;
    ThreadId setter = 0;
    constexpr uint32_t kPeriod = 20;
    std::thread owner([&] {
        setter = CurrentThreadId();
        // Taken before the timer is set, so the measured span cannot come out shorter than the
        // timer's own.
        auto start = std::chrono::steady_clock::now();
        TimerId timer = SetThreadTimer(kPeriod, &RecordFiring, &log);
        ASSERT_NE(timer, 0u);
        ASSERT_TRUE(PumpUntil([&] { return log.firings.size() >= 5; }));
        KillThreadTimer(timer);
        // Five periods cannot pass before five firings: the timer does not run early.
        EXPECT_GE(log.firings.back() - start, std::chrono::milliseconds(5 * kPeriod - 2));
    });
    owner.join();
    for (ThreadId t : log.threads)
        EXPECT_EQ(t, setter);
}

// Shared by two timers with the same callback, so whichever fires first can kill both. `killed`
// separates that firing from any that come after it.
struct KillPair {
    TimerId first = 0;
    TimerId second = 0;
    int fired = 0;
    int firedAfterKill = 0;
    bool killed = false;
};

void KillTheOther(void* user)
{
    auto* pair = static_cast<KillPair*>(user);
    if (pair->killed) {
        ++pair->firedAfterKill;
        return;
    }
    ++pair->fired;
    pair->killed = true;
    // One of these two is the timer whose callback is running, so killing a timer from inside its
    // own callback has to work.
    KillThreadTimer(pair->first);
    KillThreadTimer(pair->second);
}

TEST(ThreadTimerTest, KilledTimerDoesNotFireEvenWhenAlreadyDue)
{
    KillPair pair;
    pair.first = SetThreadTimer(10, &KillTheOther, &pair);
    pair.second = SetThreadTimer(10, &KillTheOther, &pair);
    ASSERT_NE(pair.first, 0u);
    ASSERT_NE(pair.second, 0u);
    // Both fall due before the loop looks, so both messages are queued together; the first callback
    // kills both timers and the second, already queued, must not run.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_TRUE(PumpUntil([&] { return pair.fired == 1; }));
    // Ten further periods: a timer that had survived the kill would show up here.
    PumpFor(100);
    EXPECT_EQ(pair.fired, 1);
    EXPECT_EQ(pair.firedAfterKill, 0);
}

TEST(ThreadTimerTest, TimerMessageIsQueuedOnceHoweverLongTheLoopLags)
{
    TimerLog log;
    TimerId timer = SetThreadTimer(5, &RecordFiring, &log);
    ASSERT_NE(timer, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // about twelve periods unserved
    Message m;
    int timerMessages = 0;
    // Takes whatever is queued without waiting. The callback runs inside DispatchMessage, so the
    // message count and the firing count are kept separately and must both be 1, although about 60
    // / 5 = 12 periods went by.
    while (WaitMessage(m, 0) == MessageWait::kMessage) {
        if (m.msg == kTimerMessage)
            ++timerMessages;
        DispatchMessage(m);
    }
    KillThreadTimer(timer);
    EXPECT_EQ(timerMessages, 1);
    EXPECT_EQ(log.firings.size(), 1u);
}

TEST(ThreadTimerTest, KillFromAnotherThreadAfterTheOwnerEndedIsHarmless)
{
    TimerLog log;
    TimerId timer = 0;
    // The owner sets the timer and ends without pumping, so the callback never gets a chance to
    // run.
    std::thread owner([&] { timer = SetThreadTimer(10, &RecordFiring, &log); });
    owner.join();
    ASSERT_NE(timer, 0u);
    KillThreadTimer(timer);
    // The second kill names an id that is already dead, and it too must do nothing.
    KillThreadTimer(timer);
    EXPECT_TRUE(log.firings.empty());
}

TEST(ThreadTimerTest, ForgedTimerMessageRunsNoCallback)
{
    TimerLog log;
    // A one-minute period keeps the timer from coming due during the test, so a logged firing
    // could only come from the forged message, which names a real, living timer.
    TimerId timer = SetThreadTimer(60000, &RecordFiring, &log);
    ASSERT_NE(timer, 0u);
    ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), kTimerMessage, uintptr_t(timer), 0));
    Message m;
    ASSERT_EQ(WaitMessage(m, kGenerousMs), MessageWait::kMessage);
    DispatchMessage(m);
    KillThreadTimer(timer);
    EXPECT_TRUE(log.firings.empty());
}

} // namespace
} // namespace qm::platform
