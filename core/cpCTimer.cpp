/*
 * Keeps a timer's due time as its start plus a whole number of intervals. Start and Restart read
 * the wall clock and set that base through Schedule; the list then asks IsDue on a tick and calls
 * AdvanceAndFire, which moves the due time on before it runs the callback. m_listed tells whether
 * the list holds an entry for this timer, so that adding and removing stay paired.
 */
#include "core/cpCTimer.h"

#include "core/cpCTimerList.h"
#include "platform/Clock.h"

#include <utility>

namespace {

// start + offset milliseconds, carried into seconds.
void AddMillis(int64_t seconds, uint16_t milliseconds, uint64_t offset, int64_t& outSeconds, uint16_t& outMilliseconds)
{
    // Summed in 64 bits so that a long interval cannot wrap: 950 ms plus 2100 gives 3050, which
    // carries 3 seconds and leaves 50 ms.
    uint64_t total = uint64_t(milliseconds) + offset;
    outSeconds = seconds + static_cast<int64_t>(total / 1000);
    outMilliseconds = static_cast<uint16_t>(total % 1000);
}

} // namespace

cpCTimer::~cpCTimer()
{
    if (m_listed) {
        if (cpCTimerList* list = cpCTimerList::Instance())
            list->Remove(this);
    }
}

void cpCTimer::Schedule(int64_t nowSeconds, uint16_t nowMilliseconds)
{
    m_startSeconds = nowSeconds;
    m_startMilliseconds = nowMilliseconds;
    AddMillis(m_startSeconds, m_startMilliseconds, m_interval, m_dueSeconds, m_dueMilliseconds);
    // Counts the firing now being waited for, not those already done, so it starts at 1.
    m_firingCount = 1;
}

kmResult cpCTimer::Start(uint32_t intervalMs, cpTimerCallback callback, void* user, kmSmartPtr lock)
{
    m_user = user;
    m_callback = callback;
    m_interval = intervalMs;
    m_lock = std::move(lock);
    qm::platform::WallTime now = qm::platform::WallClockNow();
    Schedule(now.seconds, now.milliseconds);
    // A timer started again while listed only takes the new settings. A second entry would survive
    // Stop, because Remove drops one entry per call.
    if (!m_listed) {
        if (cpCTimerList* list = cpCTimerList::Instance()) {
            list->Add(this);
            m_listed = true;
        }
    }
    return CP_OK;
}

kmResult cpCTimer::Stop()
{
    if (m_listed) {
        m_listed = false;
        if (cpCTimerList* list = cpCTimerList::Instance())
            list->Remove(this);
    }
    m_dueSeconds = 0;
    m_dueMilliseconds = 0;
    m_callback = nullptr;
    return CP_OK;
}

kmResult cpCTimer::Restart()
{
    // Callback, interval and list membership stay as they are, so a stopped timer does not run
    // again through this call.
    qm::platform::WallTime now = qm::platform::WallClockNow();
    Schedule(now.seconds, now.milliseconds);
    return CP_OK;
}

bool cpCTimer::IsDue(int64_t nowSeconds, uint16_t nowMilliseconds) const
{
    // 10 ms early counts as on time: the system timer's ticks jitter around the grid.
    return nowSeconds > m_dueSeconds || (nowSeconds == m_dueSeconds && nowMilliseconds + 10 >= m_dueMilliseconds);
}

void cpCTimer::AdvanceAndFire()
{
    ++m_firingCount;
    // Multiplied from the start, so lateness never adds up: start 10.000 s, interval 250 ms and
    // count 3 give 10.750 s. This comes before the callback, which may itself call Stop or Restart
    // and whose result must stand.
    AddMillis(m_startSeconds, m_startMilliseconds, uint64_t(m_interval) * uint64_t(m_firingCount), m_dueSeconds,
              m_dueMilliseconds);
    m_callback(m_user);
}
