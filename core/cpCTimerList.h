#pragma once
// The process-wide list of running cpCTimers, driven by one 100 ms system timer on the thread that
// started the runtime. Each tick works on a snapshot, so callbacks may start and stop timers freely; a
// timer stopped by an earlier callback of the same tick is not fired. A wall-clock jump of 3 s or more
// (either way) re-bases every timer on the new time instead of firing late or in a burst.

#include "core/kmCList.h"
#include "core/kmSmartPtr.h"

#include <atomic>
#include <cstdint>

class cpCTimer;

class cpCTimerList {
public:
    static constexpr uint32_t kTickMs = 100;
    static constexpr int64_t kJumpMs = 3000;

    // Creates the list in its process-wide slot, with the shared lock, and sets the system timer on
    // the calling thread (its loop drives the ticks). Returns false when a list already exists.
    static bool Startup(const kmSmartPtr& sharedLock);
    static void Shutdown();
    static cpCTimerList* Instance();

    // Users of the system timer still alive (the timer procedure checks it before ticking).
    static int32_t TimerUsers();

    void Add(cpCTimer* timer);
    void Remove(cpCTimer* timer);
    // One tick: fire every due timer once. Called by the system timer with the shared lock held;
    // tests call it directly with a test clock.
    void Tick();

    uint32_t Count() const { return m_entries.Count(); }

private:
    struct Entry {
        cpCTimer* timer;
        int32_t refs;
    };

    cpCTimerList() = default;
    ~cpCTimerList();
    static void TimerProc(void* user);
    static void ReleaseEntry(Entry* entry);

    kmCList m_entries;
    kmSmartPtr m_lock;
    uint64_t m_systemTimer = 0; // 0 = none
    bool m_hasPreviousTick = false;
    int64_t m_previousTickMs = 0;
};
