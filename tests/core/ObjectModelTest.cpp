/*
 * Tests object creation by class id, reference counting, the recursive mutex, the timer list and
 * the delayed release of objects. Counted shows through its live counter when an object is really
 * destroyed. The timer tests start the list in SetUp, then move the clock and call Tick
 * themselves, so each firing happens inside a TickAt call on the test's own thread.
 */
#include "TestClock.h"
#include "core/cpCMutex.h"
#include "core/cpCTimer.h"
#include "core/cpCTimerList.h"
#include "core/kmCGarbageCollector.h"
#include "core/kmSmartPtr.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kTestClassId = 0x7F01;

// The constructor and destructor keep live equal to the number of existing objects. The counter is
// static and shared by the tests, so each one must bring it back to 0 for the next to count
// correctly.
class Counted : public kmTRefCounted<kmIUnknown> {
public:
    static int live;
    static kmIUnknown* CreateInstance() { return new Counted(); }
    Counted() { ++live; }
    ~Counted() override { --live; }
};
int Counted::live = 0;

TEST(kmSmartPtrTest, CreateGivesExactlyOneReference)
{
    kmRegisterClass(kTestClassId, &Counted::CreateInstance);
    kmSmartPtr holder;
    ASSERT_TRUE(holder.Create(kTestClassId));
    EXPECT_EQ(holder.As<Counted>()->RefCount(), 1);
    EXPECT_EQ(Counted::live, 1);

    ASSERT_TRUE(holder.Create(kTestClassId)) << "creating again releases the first object";
    EXPECT_EQ(Counted::live, 1);

    kmSmartPtr copy = holder;
    EXPECT_EQ(holder.As<Counted>()->RefCount(), 2);
    copy = holder; // the same object again changes nothing
    EXPECT_EQ(holder.As<Counted>()->RefCount(), 2);
    copy.Reset();
    EXPECT_EQ(holder.As<Counted>()->RefCount(), 1);

    // A failed Create also empties the holder, so the object it held before is released and live
    // drops to 0.
    EXPECT_FALSE(holder.Create(9999));
    EXPECT_FALSE(holder);
    EXPECT_EQ(Counted::live, 0);
}

TEST(kmSmartPtrTest, CoreClassIdsAreKnown)
{
    kmSmartPtr timer, mutex;
    ASSERT_TRUE(timer.Create(KM_CLSID_TIMER));
    EXPECT_NE(timer.As<cpCTimer>(), nullptr);
    ASSERT_TRUE(mutex.Create(KM_CLSID_MUTEX));
    cpCMutex* lock = mutex.As<cpCMutex>();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->Lock(), CP_OK);
    EXPECT_EQ(lock->Lock(), CP_OK) << "the lock is recursive";
    lock->Unlock();
    lock->Unlock();
    // Starts as a non-null pointer, so the null check below proves that QueryInterface cleared it.
    void* out = &out;
    EXPECT_EQ(lock->QueryInterface(NW_IID_QOS_NET_STACK, &out), KM_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

// Timers and the collector run on the timer list; these tests drive its tick by hand with a test clock.
class TimerListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_lock.Create(KM_CLSID_MUTEX));
        ASSERT_TRUE(cpCTimerList::Startup(m_lock));
    }
    void TearDown() override { cpCTimerList::Shutdown(); }

    // The clock must be set before Tick, because the tick compares due times with the current
    // clock.
    void TickAt(int64_t ms)
    {
        qm::test::TestClock::Set(ms);
        cpCTimerList::Instance()->Tick();
    }

    // A member, so the test clock is in place before SetUp starts the timer list.
    qm::test::TestClock m_clock{12950};
    kmSmartPtr m_lock;
};

// Counts firings; with stopOther set, a firing also stops that timer from inside the callback, in
// the middle of a tick.
struct Fired {
    int count = 0;
    cpCTimer* stopOther = nullptr;
    static void Callback(void* user)
    {
        auto* self = static_cast<Fired*>(user);
        ++self->count;
        if (self->stopOther)
            self->stopOther->Stop();
    }
};

cpCTimer* NewTimer(kmSmartPtr& holder)
{
    EXPECT_TRUE(holder.Create(KM_CLSID_TIMER));
    return holder.As<cpCTimer>();
}

// Started at 12950 with a period of 1000, the timer is due at 13950. The tick at 13939 is 11 ms
// early and does nothing, while 13941 is 9 ms early and fires.
TEST_F(TimerListTest, TenMillisecondsEarlyIsOnTime)
{
    kmSmartPtr holder;
    Fired fired;
    NewTimer(holder)->Start(1000, &Fired::Callback, &fired, kmSmartPtr());
    TickAt(13939);
    EXPECT_EQ(fired.count, 0);
    TickAt(13941);
    EXPECT_EQ(fired.count, 1);
    TickAt(14000);
    EXPECT_EQ(fired.count, 1) << "the next firing is due on the grid at 14.950";
    TickAt(14945);
    EXPECT_EQ(fired.count, 2);
    holder.As<cpCTimer>()->Stop();
}

// Due times are 13050, 13150 and 13250, so the tick at 13300 finds three overdue, and each tick
// delivers one. The due time advances by a period from the previous due time rather than from the
// tick, which leaves 13350.
TEST_F(TimerListTest, LateTicksCatchUpOneFiringPerTickWithoutDrift)
{
    kmSmartPtr holder;
    Fired fired;
    NewTimer(holder)->Start(100, &Fired::Callback, &fired, kmSmartPtr());
    TickAt(13300); // the first tick comes late: 2.5 periods missed, within the jump limit
    TickAt(13310);
    TickAt(13320);
    EXPECT_EQ(fired.count, 3);
    EXPECT_EQ(holder.As<cpCTimer>()->DueMillis(), 12950 + 4 * 100);
    holder.As<cpCTimer>()->Stop();
}

TEST_F(TimerListTest, ClockJumpRebasesEveryTimer)
{
    kmSmartPtr holder;
    Fired fired;
    NewTimer(holder)->Start(1000, &Fired::Callback, &fired, kmSmartPtr());
    TickAt(13000);
    // The old due time of 13950 is replaced by 8000 + 1000 = 9000.
    TickAt(8000); // set back by 5 s
    EXPECT_EQ(fired.count, 0);
    TickAt(8900);
    EXPECT_EQ(fired.count, 0);
    TickAt(9000);
    EXPECT_EQ(fired.count, 1) << "fires one interval after the jump, not 5 s late";

    // The pending due time was 10000; the jump moves it to 21000, and the missed periods are not
    // made up.
    TickAt(20000); // forward by 11 s: re-based, no burst
    EXPECT_EQ(fired.count, 1);
    TickAt(21000);
    EXPECT_EQ(fired.count, 2);
    holder.As<cpCTimer>()->Stop();
}

TEST_F(TimerListTest, TimerStoppedEarlierInTheSameTickDoesNotFire)
{
    kmSmartPtr first, second;
    Fired a, b;
    NewTimer(first)->Start(100, &Fired::Callback, &a, kmSmartPtr());
    NewTimer(second)->Start(100, &Fired::Callback, &b, kmSmartPtr());
    a.stopOther = second.As<cpCTimer>();
    // Both timers are due at 13050. The first one's callback stops the second before its turn, so
    // b stays at 0 and one timer remains listed.
    TickAt(13060);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(cpCTimerList::Instance()->Count(), 1u);
    first.As<cpCTimer>()->Stop();
}

TEST_F(TimerListTest, DestroyedTimerLeavesTheList)
{
    {
        kmSmartPtr holder;
        Fired fired;
        NewTimer(holder)->Start(100, &Fired::Callback, &fired, kmSmartPtr());
        EXPECT_EQ(cpCTimerList::Instance()->Count(), 1u);
    } // released without Stop
    EXPECT_EQ(cpCTimerList::Instance()->Count(), 0u);
    TickAt(14000); // nothing dangling to fire
}

TEST_F(TimerListTest, CollectorHoldsObjectsThreeToSevenSeconds)
{
    kmRegisterClass(kTestClassId, &Counted::CreateInstance);
    qm::test::TestClock::Set(100000); // second t = 100
    kmCGarbageCollector collector;
    collector.Init();
    {
        kmSmartPtr object;
        ASSERT_TRUE(object.Create(kTestClassId));
        // The collector keeps its own reference, so the object survives the end of this block,
        // where the local holder lets go.
        collector.Defer(object);
    }
    EXPECT_EQ(Counted::live, 1);
    // Ages count in whole seconds: 103999 still belongs to second 103, and one millisecond later
    // second 104 begins.
    qm::test::TestClock::Set(103999);
    collector.Sweep();
    EXPECT_EQ(Counted::live, 1) << "still alive at t + 3";
    qm::test::TestClock::Set(104000);
    collector.Sweep();
    EXPECT_EQ(Counted::live, 0) << "released by the first sweep at t + 4";

    // The sweep runs on its own 3 s grid from Init (103, 106, 109 ...).
    kmSmartPtr again;
    ASSERT_TRUE(again.Create(kTestClassId));
    collector.Defer(again); // t = 104
    again.Reset();
    // At 106 the object is 2 s old and stays; at 109 it is 5 s old and goes.
    for (int64_t ms = 104000; ms <= 108000; ms += 1000)
        TickAt(ms);
    EXPECT_EQ(Counted::live, 1) << "the sweep at 106 leaves it";
    TickAt(109000);
    EXPECT_EQ(Counted::live, 0) << "the sweep at 109 releases it";

    for (int i = 0; i < 3; ++i) {
        kmSmartPtr object;
        ASSERT_TRUE(object.Create(kTestClassId));
        collector.Defer(object);
    }
    collector.Defer(kmSmartPtr()); // an empty holder adds nothing
    EXPECT_EQ(collector.Pending(), 3u);
    collector.Shutdown();
    EXPECT_EQ(Counted::live, 0) << "shutdown releases everything at once";
}

} // namespace
