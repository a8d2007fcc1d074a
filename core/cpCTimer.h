#pragma once
// A runtime timer on the timer list's 100 ms tick. It fires on a fixed grid from its start: the n-th
// firing is due at start + n * interval, however late the ticks run, at most once per tick.
// The timer list holds no reference: the owner's holder keeps the timer alive, and a destroyed timer
// leaves the list by itself.

#include "core/kmIUnknown.h"
#include "core/kmSmartPtr.h"

#include <cstdint>

using cpTimerCallback = void (*)(void* user);

class cpCTimer : public kmTRefCounted<kmIUnknown> {
public:
    static kmIUnknown* CreateInstance() { return new cpCTimer(); }

    // `lock` is kept for the owner's use; the timer list does not take it.
    virtual kmResult Start(uint32_t intervalMs, cpTimerCallback callback, void* user, kmSmartPtr lock);
    // Leaves the list and clears the callback: a stop from a callback of the same tick prevents firing.
    virtual kmResult Stop();
    // Schedules anew from the current time.
    virtual kmResult Restart();

    bool IsRunning() const { return m_callback != nullptr; }
    uint32_t Interval() const { return m_interval; }
    int32_t FiringCount() const { return m_firingCount; }
    int64_t DueMillis() const { return m_dueSeconds * 1000LL + m_dueMilliseconds; }

protected:
    cpCTimer() = default;
    ~cpCTimer() override;

private:
    friend class cpCTimerList;

    void Schedule(int64_t nowSeconds, uint16_t nowMilliseconds);
    bool IsDue(int64_t nowSeconds, uint16_t nowMilliseconds) const;
    void AdvanceAndFire();

    cpTimerCallback m_callback = nullptr;
    void* m_user = nullptr;
    int64_t m_dueSeconds = 0;
    uint16_t m_dueMilliseconds = 0;
    int64_t m_startSeconds = 0;
    uint16_t m_startMilliseconds = 0;
    uint32_t m_interval = 0;
    kmSmartPtr m_lock;
    int32_t m_firingCount = 0;
    bool m_listed = false;
};
