/*
 * Runs periodic callbacks on the thread that set them, using one timerfd per timer in that
 * thread's queue's epoll set. An expiry passes through OnTimerReady, which queues a message,
 * OnTimerTaken, which marks it as taken, and DispatchTimer, which calls the callback. One mutex
 * guards the records of all threads. Killing a timer erases its record, so later steps for that id
 * find nothing and do nothing.
 */
#include "platform/ThreadTimer.h"

#include "platform/MessageQueue.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qm::platform {

using detail::MessageQueue;
using detail::QueueTag;

namespace {

struct TimerRecord {
    UniqueFd fd; // a timerfd, in the owner queue's epoll set
    TimerCallback callback = nullptr;
    void* user = nullptr;
    std::shared_ptr<MessageQueue> queue;
    bool queued = false; // its message waits in the queue: expiries meanwhile are folded into it
    bool taken = false; // its message was taken and may be dispatched
};

struct Timers {
    std::mutex mutex;
    std::unordered_map<TimerId, TimerRecord> records;
    // Starts at 1 because 0 reports failure. Ids are not handed out again, so a leftover message
    // cannot reach a newer timer.
    std::atomic<TimerId> next{1};
};

Timers& TheTimers()
{
    // Not destroyed at exit, so threads still running then find the mutex and map intact.
    static Timers* timers = new Timers;
    return *timers;
}

} // namespace

TimerId SetThreadTimer(uint32_t periodMs, TimerCallback callback, void* user)
{
    std::shared_ptr<MessageQueue> queue = detail::CurrentQueue(true);
    if (!callback || !queue)
        return 0;
    UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!fd.Valid())
        return 0;
    // A zero it_value would disarm the timerfd, so 0 becomes 1 ms. A period of 1500 gives 1 s and
    // 500000000 ns, and the first expiry comes after one full period.
    uint32_t period = periodMs > 0 ? periodMs : 1;
    itimerspec schedule{};
    schedule.it_interval.tv_sec = time_t(period / 1000);
    schedule.it_interval.tv_nsec = long(period % 1000) * 1000000L;
    schedule.it_value = schedule.it_interval;
    if (::timerfd_settime(fd.Get(), 0, &schedule, nullptr) != 0)
        return 0;

    Timers& timers = TheTimers();
    TimerId id = timers.next.fetch_add(1);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = MessageQueue::EntryKey(MessageQueue::kTimerEntry, id);
    // Held across both the epoll registration and the insertion, so OnTimerReady cannot look up
    // the id before its record exists.
    std::lock_guard<std::mutex> hold(timers.mutex);
    if (::epoll_ctl(queue->EpollFd(), EPOLL_CTL_ADD, fd.Get(), &event) != 0)
        return 0;
    TimerRecord& record = timers.records[id];
    record.fd = std::move(fd);
    record.callback = callback;
    record.user = user;
    record.queue = std::move(queue);
    return id;
}

void KillThreadTimer(TimerId timer)
{
    // Declared before the lock guard and so destroyed after it: the descriptor and queue reference
    // are released outside the mutex.
    TimerRecord ended; // closing its timerfd also takes it out of the epoll set
    Timers& timers = TheTimers();
    std::lock_guard<std::mutex> hold(timers.mutex);
    auto it = timers.records.find(timer);
    if (it == timers.records.end())
        return;
    ended = std::move(it->second);
    timers.records.erase(it);
}

namespace detail {

void OnTimerReady(uint64_t timer)
{
    Timers& timers = TheTimers();
    std::lock_guard<std::mutex> hold(timers.mutex);
    auto it = timers.records.find(timer);
    if (it == timers.records.end())
        return; // killed after the loop saw it ready
    TimerRecord& record = it->second;
    uint64_t expirations = 0;
    // Reading clears the readiness; otherwise the level-triggered epoll entry would report it
    // again at once. The count is dropped, so three missed expiries still make one message.
    [[maybe_unused]] ssize_t got = ::read(record.fd.Get(), &expirations, sizeof expirations);
    if (record.queued)
        return;
    record.queued = true;
    record.queue->Push(Message{0, kTimerMessage, uintptr_t(timer), 0}, QueueTag{QueueTag::kTimer, timer, -1});
}

// Clearing queued lets the next expiry post a new message; setting taken permits one dispatch.
void OnTimerTaken(uint64_t timer)
{
    Timers& timers = TheTimers();
    std::lock_guard<std::mutex> hold(timers.mutex);
    auto it = timers.records.find(timer);
    if (it == timers.records.end())
        return;
    it->second.queued = false;
    it->second.taken = true;
}

void DispatchTimer(uint64_t timer)
{
    TimerCallback callback = nullptr;
    void* user = nullptr;
    {
        Timers& timers = TheTimers();
        std::lock_guard<std::mutex> hold(timers.mutex);
        auto it = timers.records.find(timer);
        // A repeated dispatch of the same message stops here, since the first one cleared taken.
        if (it == timers.records.end() || !it->second.taken)
            return;
        if (it->second.queue->Owner() != CurrentThreadId())
            return;
        it->second.taken = false;
        callback = it->second.callback;
        user = it->second.user;
    }
    // Called without the lock, so the callback may set or kill timers, its own included, without
    // deadlocking.
    callback(user);
}

void ReleaseQueueTimers(const MessageQueue* queue)
{
    // Outlives the lock guard, as in KillThreadTimer, so the records are destroyed after
    // unlocking.
    std::vector<TimerRecord> ended;
    Timers& timers = TheTimers();
    std::lock_guard<std::mutex> hold(timers.mutex);
    for (auto it = timers.records.begin(); it != timers.records.end();) {
        if (it->second.queue.get() == queue) {
            ended.push_back(std::move(it->second));
            it = timers.records.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace detail

} // namespace qm::platform
