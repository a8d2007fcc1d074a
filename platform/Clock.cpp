/*
 * Reads wall time through one replaceable function pointer, which WallClockMillis honours by going
 * through WallClockNow, and monotonic time straight from the system.
 */
#include "platform/Clock.h"

#include <atomic>
#include <ctime>

namespace qm::platform {
namespace {

std::atomic<WallClockSource> g_source{nullptr};

WallTime SystemNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint16_t>(ts.tv_nsec / 1000000)};
}

} // namespace

WallTime WallClockNow()
{
    // Loaded once into a local, so a concurrent reset to nullptr cannot fall between the test and
    // the call.
    WallClockSource source = g_source.load(std::memory_order_acquire);
    return source ? source() : SystemNow();
}

int64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t WallClockMillis()
{
    WallTime now = WallClockNow();
    return now.seconds * 1000 + now.milliseconds;
}

void SetWallClockForTesting(WallClockSource source)
{
    g_source.store(source, std::memory_order_release);
}

} // namespace qm::platform
