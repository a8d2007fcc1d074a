#include "platform/MessageQueue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace qm::platform::detail {

namespace {

// Ready fds are looked at at least this often while posted messages keep the queue full, so timers and
// sockets are not starved by a busy poster.
constexpr uint32_t kHarvestEvery = 32;
constexpr int kEventsPerWait = 64;

} // namespace

std::shared_ptr<MessageQueue> MessageQueue::Create(ThreadId owner)
{
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll.Valid() || !wake.Valid())
        return nullptr;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = EntryKey(kWakeEntry, 0);
    if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, wake.Get(), &event) != 0)
        return nullptr;
    return std::shared_ptr<MessageQueue>(new MessageQueue(owner, std::move(epoll), std::move(wake)));
}

MessageQueue::MessageQueue(ThreadId owner, UniqueFd epoll, UniqueFd wake)
    : owner_(owner), epoll_(std::move(epoll)), wake_(std::move(wake))
{
}

bool MessageQueue::Push(const Message& message, const QueueTag& tag)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closed_)
            return false;
        entries_.push_back(Entry{message, tag});
        // The owner posting to itself is not waiting; anyone else wakes it once until it has looked.
        if (!wakePending_ && CurrentThreadId() != owner_) {
            wakePending_ = true;
            wake = true;
        }
    }
    if (wake) {
        uint64_t one = 1;
        // Only EAGAIN (counter full) can fail here, and then the eventfd is readable anyway.
        [[maybe_unused]] ssize_t written = ::write(wake_.Get(), &one, sizeof one);
    }
    return true;
}

void MessageQueue::Close()
{
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    entries_.clear();
}

bool MessageQueue::PopLocked(Entry& out)
{
    if (entries_.empty())
        return false;
    out = entries_.front();
    entries_.pop_front();
    return true;
}

MessageWait MessageQueue::Take(Message& out, QueueTag& tag, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);

    for (;;) {
        Entry entry;
        bool got = false;
        bool queued = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            queued = !entries_.empty();
            if (queued && takesSinceHarvest_ < kHarvestEvery)
                got = PopLocked(entry);
        }
        if (!got) {
            int wait = -1;
            bool last = false;
            if (queued) {
                wait = 0;
            } else if (limited) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                wait = left > 0 ? int(left) : 0;
                last = left <= 0;
            }
            Harvest(wait);
            takesSinceHarvest_ = 0;
            if (!last)
                continue;
            // The limit is reached: what the last look found is still taken.
            std::lock_guard<std::mutex> hold(mutex_);
            if (!PopLocked(entry))
                return MessageWait::kTimeout;
        }
        ++takesSinceHarvest_;

        if (entry.tag.kind == QueueTag::kTimer)
            OnTimerTaken(entry.tag.id);
        else if (entry.tag.kind == QueueTag::kSocket && !IsSocketTagCurrent(entry.tag))
            continue; // the socket was closed, deselected or selected elsewhere since
        out = entry.message;
        tag = entry.tag;
        return out.window == 0 && out.msg == kQuitMessage ? MessageWait::kQuit : MessageWait::kMessage;
    }
}

void MessageQueue::Harvest(int timeoutMs)
{
    epoll_event events[kEventsPerWait];
    int count = ::epoll_wait(epoll_.Get(), events, kEventsPerWait, timeoutMs);
    if (count <= 0)
        return; // timed out, or EINTR: the caller looks at the queue again
    ++wakeups_;
    for (int i = 0; i < count; ++i) {
        uint64_t key = events[i].data.u64;
        uint64_t id = key & ((uint64_t(1) << 56) - 1);
        switch (key >> 56) {
        case kWakeEntry: {
            uint64_t value = 0;
            [[maybe_unused]] ssize_t got = ::read(wake_.Get(), &value, sizeof value);
            // Cleared after the read: a post between the two finds the flag set and is seen anyway,
            // because the queue is looked at again before the next wait.
            std::lock_guard<std::mutex> hold(mutex_);
            wakePending_ = false;
            break;
        }
        case kTimerEntry:
            OnTimerReady(id);
            break;
        case kSocketEntry:
            OnSocketReady(id, events[i].events);
            break;
        default:
            break;
        }
    }
}

} // namespace qm::platform::detail
