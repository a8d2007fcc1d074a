#pragma once
// Deferred release: keeps one reference to an object for at least three seconds, so an owner can let go
// of an object from inside that object's own callback. Entries are released in the order they were
// deferred by a sweep every 3 s; an object deferred during second t goes at the first sweep at t + 4 or
// later. Used under the shared lock.

#include "core/kmCList.h"
#include "core/kmSmartPtr.h"

#include <cstdint>

class kmCGarbageCollector {
public:
    static constexpr uint32_t kSweepMs = 3000;
    static constexpr int64_t kHoldSeconds = 3;

    kmCGarbageCollector() = default;
    kmCGarbageCollector(const kmCGarbageCollector&) = delete;
    kmCGarbageCollector& operator=(const kmCGarbageCollector&) = delete;
    virtual ~kmCGarbageCollector();

    virtual void Init();
    // Stops the sweep and releases every remaining object at once.
    virtual void Shutdown();

    void Defer(const kmSmartPtr& object);
    void Sweep();

    uint32_t Pending() const { return m_entries.Count(); }

    // The process-wide collector, created and initialised on first use.
    static kmCGarbageCollector* Get();
    // The process-wide collector, or null; creates nothing.
    static kmCGarbageCollector* Current();
    // Installs or clears the process-wide slot (the runtime's start-up and teardown).
    static void SetInstance(kmCGarbageCollector* collector);

private:
    struct Entry {
        kmSmartPtr object;
        int64_t expiry;
    };

    static void SweepCallback(void* user);

    kmSmartPtr m_timer;
    kmCList m_entries;
};
