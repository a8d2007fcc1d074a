/*
 * Drives the timers from a thread timer. TimerProc takes the shared lock, checks that its list is
 * still the current one and calls Tick, which fires due timers from a snapshot. Entries are
 * counted, with one reference for the list and one for each snapshot holding them, so an entry
 * removed by a callback stays readable until the tick ends. Startup publishes the list in g_list,
 * and Shutdown withdraws it under the same lock.
 */
#include "core/cpCTimerList.h"

#include "core/cpCMutex.h"
#include "core/cpCTimer.h"
#include "platform/Clock.h"
#include "platform/ThreadTimer.h"

#include <vector>

namespace {

cpCTimerList* g_list = nullptr;
std::atomic<int32_t> g_timerUsers{0};
// The timer procedure's own reference to the shared lock.
kmSmartPtr g_timerProcLock;

} // namespace

bool cpCTimerList::Startup(const kmSmartPtr& sharedLock)
{
    if (g_list)
        return false;
    auto* list = new cpCTimerList();
    list->m_lock = sharedLock;
    // Kept outside the list so that TimerProc can lock before it knows whether the list still
    // exists.
    g_timerProcLock = sharedLock;
    list->m_systemTimer = qm::platform::SetThreadTimer(kTickMs, &cpCTimerList::TimerProc, list);
    g_list = list;
    // Without a system timer the list exists but never ticks; start-up goes on.
    if (list->m_systemTimer != 0)
        g_timerUsers.fetch_add(1);
    return true;
}

void cpCTimerList::Shutdown()
{
    cpCTimerList* list = g_list;
    if (!list)
        return;
    // The list's own reference goes away below while the guard still holds the mutex. Declared
    // before the guard, this one is dropped only after unlocking.
    kmSmartPtr lock = list->m_lock;
    {
        cpCLockGuard guard(lock.As<cpCMutex>());
        g_list = nullptr;
        if (list->m_systemTimer != 0) {
            g_timerUsers.fetch_sub(1);
            qm::platform::KillThreadTimer(list->m_systemTimer);
            list->m_systemTimer = 0;
        }
        g_timerProcLock.Reset();
        while (!list->m_entries.IsEmpty()) {
            auto* entry = static_cast<Entry*>(list->m_entries.RemoveHead());
            // With the flag cleared, the timer will not look for its entry when stopped or
            // destroyed, and a later Start can add it to a new list.
            entry->timer->m_listed = false;
            ReleaseEntry(entry);
        }
        list->m_lock.Reset();
        delete list;
    }
}

cpCTimerList* cpCTimerList::Instance()
{
    return g_list;
}

int32_t cpCTimerList::TimerUsers()
{
    return g_timerUsers.load();
}

cpCTimerList::~cpCTimerList() = default;

void cpCTimerList::TimerProc(void* user)
{
    // A local reference keeps the mutex alive for the guard even if a callback runs Shutdown,
    // which resets the global one.
    kmSmartPtr lock = g_timerProcLock;
    cpCLockGuard guard(lock.As<cpCMutex>());
    // The pointer is only compared, never followed, so a late call for a deleted list does
    // nothing.
    if (g_timerUsers.load() != 0 && g_list == user)
        g_list->Tick();
}

void cpCTimerList::ReleaseEntry(Entry* entry)
{
    if (--entry->refs == 0)
        delete entry;
}

void cpCTimerList::Add(cpCTimer* timer)
{
    // The first reference belongs to the list. Duplicates are not checked here; the timer's
    // m_listed flag prevents them.
    m_entries.Append(new Entry{timer, 1});
}

void cpCTimerList::Remove(cpCTimer* timer)
{
    for (kmCList::Node* node = m_entries.Head(); node; node = node->next) {
        auto* entry = static_cast<Entry*>(node->value);
        if (entry->timer == timer) {
            // Unlinked first, then released: the entry is freed here unless a running tick still
            // counts it.
            m_entries.Remove(entry);
            ReleaseEntry(entry);
            return;
        }
    }
}

void cpCTimerList::Tick()
{
    if (m_entries.IsEmpty())
        return;

    std::vector<Entry*> snapshot;
    qm::platform::WallTime now;
    {
        // TimerProc already holds this same mutex, so it must allow nested locking by one thread.
        cpCLockGuard guard(m_lock.As<cpCMutex>());
        if (m_systemTimer == 0 || m_entries.IsEmpty())
            return;
        now = qm::platform::WallClockNow();
        int64_t nowMs = now.seconds * 1000 + now.milliseconds;
        // After a tick at 10000 ms, one at 12900 is normal and one at 13000 is a jump. The first
        // tick has nothing to compare with and never counts as one.
        bool jumped = m_hasPreviousTick && (nowMs - m_previousTickMs >= kJumpMs || m_previousTickMs - nowMs >= kJumpMs);
        m_hasPreviousTick = true;
        m_previousTickMs = nowMs;

        snapshot.reserve(m_entries.Count());
        for (kmCList::Node* node = m_entries.Head(); node; node = node->next) {
            auto* entry = static_cast<Entry*>(node->value);
            // A callback may drop the last outside reference to any timer, so both timer and entry
            // are held until the firing loop is over.
            entry->timer->AddRef();
            ++entry->refs;
            if (jumped)
                entry->timer->Schedule(now.seconds, now.milliseconds);
            snapshot.push_back(entry);
        }
    }

    for (Entry* entry : snapshot) {
        cpCTimer* timer = entry->timer;
        if (timer->m_callback && timer->IsDue(now.seconds, now.milliseconds))
            timer->AdvanceAndFire();
    }

    for (Entry* entry : snapshot) {
        // Read before ReleaseEntry, which may delete the entry. Release comes last because it may
        // destroy the timer.
        cpCTimer* timer = entry->timer;
        ReleaseEntry(entry);
        timer->Release();
    }
}
