/*
 * Checks that a test function can replace the wall clock and that passing null brings the system
 * clock back.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

WallTime FixedTime()
{
    return WallTime{1700000000, 250};
}

TEST(ClockTest, TestSourceReplacesAndRestoresTheSystemClock)
{
    WallTime before = WallClockNow();
    EXPECT_GT(before.seconds, 1600000000);
    EXPECT_LT(before.milliseconds, 1000);

    SetWallClockForTesting(&FixedTime);
    EXPECT_EQ(WallClockNow().seconds, 1700000000);
    EXPECT_EQ(WallClockMillis(), 1700000000250);

    // The replacement is global, so it is undone for later tests.
    SetWallClockForTesting(nullptr);
    EXPECT_GE(WallClockNow().seconds, before.seconds);
}

} // namespace
} // namespace qm::platform
