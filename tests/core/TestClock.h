/*
 * Replaces the platform's wall clock with a millisecond counter. The counter is static, so
 * instances share it, and destroying one clears the hook for the rest; keep one alive at a time.
 */
#pragma once
// A settable wall clock for core tests.

#include "platform/Clock.h"

#include <atomic>
#include <cstdint>

namespace qm::test {

class TestClock {
public:
    explicit TestClock(int64_t startMs)
    {
        Set(startMs);
        platform::SetWallClockForTesting(&Read);
    }
    ~TestClock() { platform::SetWallClockForTesting(nullptr); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    static void Set(int64_t ms) { NowMs().store(ms); }
    static void Advance(int64_t ms) { NowMs().fetch_add(ms); }
    static int64_t Get() { return NowMs().load(); }

private:
    static std::atomic<int64_t>& NowMs()
    {
        static std::atomic<int64_t> now{0};
        return now;
    }
    static platform::WallTime Read()
    {
        // One load feeds both parts, so they belong to the same instant: 12950 becomes 12 s and
        // 950 ms.
        int64_t ms = NowMs().load();
        return platform::WallTime{ms / 1000, static_cast<uint16_t>(ms % 1000)};
    }
};

} // namespace qm::test
