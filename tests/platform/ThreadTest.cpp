#include "platform/Thread.h"
#include "platform/Event.h"
#include "platform/RecursiveLock.h"
#include "platform/ThreadId.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace qm::platform {
namespace {

constexpr int kGenerous = 10000; // ms; only ever reached when something is broken

TEST(ThreadTest, StartReturnsWithTheRunningThreadsIdAndJoinWaitsForItsEnd)
{
    auto go = Event::Create();
    std::atomic<ThreadId> seenInside{0};
    Thread thread;
    ASSERT_TRUE(thread.Start([go, &seenInside] {
        seenInside = CurrentThreadId();
        go->WaitFor(kGenerous);
    }));
    // The id is known before the body has got anywhere, and it is the id the thread itself sees.
    ThreadId id = thread.Id();
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, CurrentThreadId());
    EXPECT_FALSE(thread.Start([] {})) << "one thread per object";

    go->Set();
    EXPECT_TRUE(thread.JoinFor(kGenerous));
    EXPECT_EQ(seenInside.load(), id);
    EXPECT_TRUE(thread.JoinFor(0)) << "nothing left to wait for";
}

TEST(ThreadTest, ThreadThatDoesNotEndInTimeIsAbandonedAndRunsOnSafely)
{
    auto release = Event::Create();
    auto ended = Event::Create();
    auto startup = Event::Create();
    {
        Thread thread;
        ASSERT_TRUE(thread.Start([release, ended, startup] {
            release->WaitFor(kGenerous);
            startup->Set(); // late: the starter has given up on it by now
            ended->Set();
        }));
        EXPECT_FALSE(startup->WaitFor(50));
        EXPECT_FALSE(thread.JoinFor(50));
        thread.Abandon();
        EXPECT_TRUE(thread.JoinFor(0)) << "an abandoned thread is no longer this object's";
    } // the holder is gone without waiting
    startup.reset(); // the starter drops its handle; the thread's copy keeps the event alive
    release->Set();
    EXPECT_TRUE(ended->WaitFor(kGenerous));
}

TEST(EventTest, TimedWaitAutoResetAndSignalsCollapse)
{
    auto event = Event::Create();
    EXPECT_FALSE(event->WaitFor(20));
    EXPECT_FALSE(event->WaitFor(-5));

    event->Set();
    EXPECT_TRUE(event->WaitFor(0));
    EXPECT_FALSE(event->WaitFor(0)) << "the wait used the signal up";

    event->Set();
    event->Set();
    EXPECT_TRUE(event->WaitFor(0));
    EXPECT_FALSE(event->WaitFor(0)) << "two Sets before a wait count as one";
}

TEST(EventTest, SetFromAnotherThreadWakesAWaiter)
{
    auto ready = Event::Create();
    auto reply = Event::Create();
    Thread thread;
    ASSERT_TRUE(thread.Start([ready, reply] {
        if (ready->WaitFor(kGenerous))
            reply->Set();
    }));
    ready->Set();
    EXPECT_TRUE(reply->WaitFor(kGenerous));
    EXPECT_TRUE(thread.JoinFor(kGenerous));
}

TEST(RecursiveLockTest, OwnerReentersWhileOtherThreadsStayOut)
{
    RecursiveLock lock;
    auto probe = Event::Create();
    auto answered = Event::Create();
    auto acquired = Event::Create();
    std::atomic<bool> gotIn{false};
    std::atomic<bool> blockingTakeDone{false};

    lock.lock();
    lock.lock();
    EXPECT_TRUE(lock.try_lock()) << "the owner takes it again without blocking";
    lock.unlock();

    Thread other;
    ASSERT_TRUE(other.Start([&] {
        // Twice: with the owner two deep, then one deep.
        for (int round = 0; round < 2; ++round) {
            probe->WaitFor(kGenerous);
            if (lock.try_lock()) {
                gotIn = true;
                lock.unlock();
            }
            answered->Set();
        }
        lock.lock(); // blocks until the owner has let go completely
        blockingTakeDone = true;
        lock.unlock();
        acquired->Set();
    }));

    probe->Set();
    ASSERT_TRUE(answered->WaitFor(kGenerous));
    EXPECT_FALSE(gotIn);
    lock.unlock();
    probe->Set();
    ASSERT_TRUE(answered->WaitFor(kGenerous));
    EXPECT_FALSE(gotIn) << "still held once";
    EXPECT_FALSE(acquired->WaitFor(30));
    EXPECT_FALSE(blockingTakeDone);

    lock.unlock();
    EXPECT_TRUE(acquired->WaitFor(kGenerous));
    EXPECT_TRUE(other.JoinFor(kGenerous));
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

} // namespace
} // namespace qm::platform
