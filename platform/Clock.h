#pragma once
// The one wall clock of the runtime. Timers, the collector, the host cache and rate figures all read it,
// so a test can move time forward (or back) without sleeping.

#include <cstdint>

namespace qm::platform {

struct WallTime {
    int64_t seconds = 0; // since the epoch
    uint16_t milliseconds = 0; // 0 to 999
};

WallTime WallClockNow();

// Milliseconds since the epoch, from the same clock.
int64_t WallClockMillis();

// Milliseconds of the monotonic clock (never set back; its start is arbitrary), for deadlines and rates in
// code that does not run on the runtime's timers. Not replaced by SetWallClockForTesting.
int64_t NowMs();

using WallClockSource = WallTime (*)();

// Replaces the clock for the whole process; nullptr restores the system clock.
void SetWallClockForTesting(WallClockSource source);

} // namespace qm::platform
