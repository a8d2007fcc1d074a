/*
 * Dispatches epoll events to handlers, and builds timers and cross-thread wake-ups on top as
 * ordinary registrations of a timerfd or an eventfd. A turn runs the handlers of the reported
 * events, then the timers due at once, then the hooks. Timers and the loop share the due and
 * firing lists, which hold plain pointers, so a timer has to leave them before it is destroyed.
 * Timers and notifiers keep a reference to the loop and must not outlive it.
 */
#include "engine-program/EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace qm::engine {

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

EventLoop::~EventLoop()
{
    if (epoll_ >= 0)
        ::close(epoll_);
}

int64_t EventLoop::NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool EventLoop::Add(int fd, uint32_t events, Handler handler)
{
    if (fd < 0 || epoll_ < 0)
        return false;
    if (byFd_.count(fd))
        Remove(fd);
    // Keys are not reused, unlike descriptor numbers, so an event still pending for an old
    // registration cannot reach the handler of a newer one on the same number.
    uint64_t key = nextKey_++;
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
        return false;
    registrations_.emplace(key, Registration{fd, std::move(handler)});
    byFd_[fd] = key;
    return true;
}

bool EventLoop::Modify(int fd, uint32_t events)
{
    auto it = byFd_.find(fd);
    if (it == byFd_.end())
        return false;
    epoll_event event{};
    event.events = events;
    event.data.u64 = it->second;
    return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::Remove(int fd)
{
    auto it = byFd_.find(fd);
    if (it == byFd_.end())
        return;
    // A descriptor already closed has left the epoll by itself: the failure is of no interest.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    registrations_.erase(it->second);
    byFd_.erase(it);
}

void EventLoop::RunOnce(int timeoutMs)
{
    epoll_event events[128];
    // With a timer already due the wait only polls. A failed wait, such as one interrupted by a
    // signal, gives -1: no handler runs, but due timers and hooks still do.
    int n = ::epoll_wait(epoll_, events, 128, due_.empty() ? timeoutMs : 0);
    for (int i = 0; i < n; ++i) {
        auto it = registrations_.find(events[i].data.u64);
        if (it == registrations_.end())
            continue; // removed by an earlier handler of this turn
        // A copy: the handler may remove its own registration.
        Handler handler = it->second.handler;
        handler(events[i].events);
    }
    // Timers armed "at once" before now fire now; one armed again as it fires waits for the next turn.
    firing_.swap(due_);
    for (size_t i = 0; i < firing_.size(); ++i) {
        LoopTimer* timer = firing_[i];
        if (!timer)
            continue; // disarmed or gone meanwhile
        firing_[i] = nullptr;
        // Cleared before the call, so that arming again inside it enters the list for the next
        // turn.
        timer->due_ = false;
        timer->fire_();
    }
    firing_.clear();
    for (size_t i = 0; i < afterTurn_.size(); ++i)
        afterTurn_[i]();
}

void EventLoop::Due(LoopTimer* timer)
{
    due_.push_back(timer);
}

void EventLoop::NotDue(LoopTimer* timer)
{
    std::replace(due_.begin(), due_.end(), timer, static_cast<LoopTimer*>(nullptr));
    // Entries are blanked rather than erased, because RunOnce may be walking this list by index.
    std::replace(firing_.begin(), firing_.end(), timer, static_cast<LoopTimer*>(nullptr));
}

void EventLoop::Run()
{
    while (!stopped_)
        RunOnce(-1);
}

LoopTimer::LoopTimer(EventLoop& loop, std::function<void()> fire)
    : loop_(loop), fire_(std::move(fire)), fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
    if (fd_ >= 0 && !loop_.Add(fd_, EPOLLIN, [this](uint32_t) {
            uint64_t expirations = 0;
            // Setting a timerfd again discards its unread expirations. If an earlier handler of
            // the turn disarmed or re-armed this timer, the read fails and nothing fires early.
            if (::read(fd_, &expirations, sizeof expirations) == ssize_t(sizeof expirations) && expirations > 0) {
                // Updated first, since the callback may arm the timer again and its setting must
                // stand.
                armed_ = repeating_;
                fire_();
            }
        })) {
        ::close(fd_);
        fd_ = -1;
    }
}

LoopTimer::~LoopTimer()
{
    LeaveDue();
    if (fd_ >= 0) {
        loop_.Remove(fd_);
        ::close(fd_);
    }
}

void LoopTimer::LeaveDue()
{
    if (due_) {
        due_ = false;
        loop_.NotDue(this);
    }
}

void LoopTimer::Set(int64_t delayNs, int64_t intervalMs)
{
    itimerspec when{};
    // A delay of 1500 ms arrives as 1500000000 ns and becomes 1 s plus 500000000 ns.
    when.it_value.tv_sec = time_t(delayNs / 1000000000);
    when.it_value.tv_nsec = long(delayNs % 1000000000);
    if (intervalMs > 0) {
        when.it_interval.tv_sec = time_t(intervalMs / 1000);
        when.it_interval.tv_nsec = long(intervalMs % 1000) * 1000000;
    }
    ::timerfd_settime(fd_, 0, &when, nullptr);
    armed_ = delayNs > 0;
    repeating_ = armed_ && intervalMs > 0;
}

void LoopTimer::Arm(int64_t delayMs, int64_t intervalMs)
{
    if (fd_ < 0)
        return;
    if (delayMs <= 0 && intervalMs <= 0) {
        // A timerfd still running from an earlier Arm would otherwise fire as well.
        if (armed_)
            Set(0, 0);
        if (!due_) {
            due_ = true;
            loop_.Due(this);
        }
        return;
    }
    LeaveDue();
    // An all-zero value disarms a timerfd: "at once" is one nanosecond.
    Set(delayMs > 0 ? delayMs * 1000000 : 1, intervalMs);
}

void LoopTimer::Disarm()
{
    if (fd_ < 0)
        return;
    LeaveDue();
    if (armed_)
        Set(0, 0);
}

LoopNotifier::LoopNotifier(EventLoop& loop, std::function<void()> handler)
    : loop_(loop), handler_(std::move(handler)), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (fd_ >= 0 && !loop_.Add(fd_, EPOLLIN, [this](uint32_t) {
            uint64_t count = 0;
            // The read returns the sum and resets it to zero: three notifications give a count of
            // 3 and one call.
            if (::read(fd_, &count, sizeof count) == ssize_t(sizeof count) && count > 0)
                handler_();
        })) {
        ::close(fd_);
        fd_ = -1;
    }
}

LoopNotifier::~LoopNotifier()
{
    if (fd_ >= 0) {
        // Removed while the descriptor is still open, before its number can be given to another
        // file.
        loop_.Remove(fd_);
        ::close(fd_);
    }
}

void LoopNotifier::Notify()
{
    uint64_t one = 1;
    if (fd_ >= 0)
        (void)!::write(fd_, &one, sizeof one);
}

} // namespace qm::engine
