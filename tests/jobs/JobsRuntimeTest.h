#pragma once
// The network runtime on the test thread with the protocol classes registered, the shared lock, and a
// frozen wall clock: the runtime's one-second rules (heartbeats, idle limits, the collector) move only
// when a test advances the clock.

#include "core/CDax.h"
#include "core/cpCMutex.h"
#include "core/kmSmartPtr.h"
#include "net/nwRegisterClasses.h"
#include "tests/core/TestClock.h"
#include "tests/jobs/JobsTestEnvironment.h"
#include "tests/support/LoopWait.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace qm::test {

class JobsRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        nwRegisterClasses();
        ASSERT_TRUE(m_lock.Create(KM_CLSID_MUTEX));
        m_dax = std::make_unique<CDax>(m_lock);
        ASSERT_TRUE(m_dax->IsRunning());
    }
    void TearDown() override { m_dax.reset(); }

    // One second of wall time passes; the runtime's timers see it at their next 100 ms tick.
    static void AdvanceSecond() { TestClock::Advance(1000); }

    // Advances the clock a second at a time until `done` holds (at most `seconds` times).
    static bool AdvanceUntil(const std::function<bool()>& done, int seconds)
    {
        for (int i = 0; i < seconds && !done(); ++i) {
            AdvanceSecond();
            PumpUntil([&] { return done(); }, 300);
        }
        return done();
    }

    cpCMutex* Mutex() const { return m_lock.As<cpCMutex>(); }

    TestClock m_clock{1700000000000};
    kmSmartPtr m_lock;
    std::unique_ptr<CDax> m_dax;
};

} // namespace qm::test
