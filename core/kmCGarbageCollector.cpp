/*
 * Holds references in a queue and drops them by age. Defer stamps an entry with its expiry and
 * appends it; a cpCTimer calls Sweep, which deletes expired entries from the head, and deleting an
 * entry releases its object.
 */
#include "core/kmCGarbageCollector.h"

#include "core/cpCTimer.h"
#include "platform/Clock.h"

#include <utility>

namespace {
kmCGarbageCollector* g_collector = nullptr;
}

kmCGarbageCollector::~kmCGarbageCollector()
{
    Shutdown();
}

void kmCGarbageCollector::Init()
{
    if (m_timer)
        return;
    if (m_timer.Create(KM_CLSID_TIMER))
        m_timer.As<cpCTimer>()->Start(kSweepMs, &kmCGarbageCollector::SweepCallback, this, kmSmartPtr());
}

void kmCGarbageCollector::Shutdown()
{
    // The timer keeps a raw pointer to this collector, so it must be stopped, not just released,
    // in case another reference keeps it alive.
    if (cpCTimer* timer = m_timer.As<cpCTimer>())
        timer->Stop();
    m_timer.Reset();
    // Releasing one object may defer another; keep going until none is left.
    while (!m_entries.IsEmpty())
        delete static_cast<Entry*>(m_entries.RemoveHead());
}

void kmCGarbageCollector::Defer(const kmSmartPtr& object)
{
    if (!object)
        return;
    auto* entry = new Entry{object, qm::platform::WallClockNow().seconds + kHoldSeconds};
    m_entries.Append(entry);
}

void kmCGarbageCollector::Sweep()
{
    int64_t now = qm::platform::WallClockNow().seconds;
    while (kmCList::Node* head = m_entries.Head()) {
        auto* entry = static_cast<Entry*>(head->value);
        // Times are whole seconds, so equality still waits: an object deferred at 10.9 expires at
        // 13, which could be only 2.1 s later. The first unexpired entry ends the sweep because
        // later ones were stamped after it.
        if (now <= entry->expiry)
            break;
        // Unlinked before the delete, since the object's destructor may defer another object into
        // this list.
        m_entries.RemoveHead();
        delete entry;
    }
}

void kmCGarbageCollector::SweepCallback(void* user)
{
    static_cast<kmCGarbageCollector*>(user)->Sweep();
}

kmCGarbageCollector* kmCGarbageCollector::Get()
{
    if (!g_collector) {
        g_collector = new kmCGarbageCollector();
        // The slot is filled before this call, so a Get reached from Init finds this collector
        // instead of creating another.
        g_collector->Init();
    }
    return g_collector;
}

kmCGarbageCollector* kmCGarbageCollector::Current()
{
    return g_collector;
}

void kmCGarbageCollector::SetInstance(kmCGarbageCollector* collector)
{
    g_collector = collector;
}
