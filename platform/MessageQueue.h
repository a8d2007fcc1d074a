#pragma once
// Inside the platform layer only: the queue and epoll set of one thread, and the hooks by which the
// loop hands ready fds to the timer and socket code. Nothing outside platform/ includes this.

#include "platform/MessageLoop.h"
#include "platform/UniqueFd.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace qm::platform::detail {

// What a queued message stands for beyond its four fields, checked when it is taken.
struct QueueTag {
    enum Kind : uint8_t { kPlain, kTimer, kSocket };
    Kind kind = kPlain;
    uint64_t id = 0; // timer id, or the socket registration's serial
    int fd = -1; // the socket, for kSocket
};

class MessageQueue {
public:
    // Kinds of epoll entries; the kind sits in the top byte of the entry's data, an id below it.
    enum EntryKind : uint64_t { kWakeEntry = 0, kTimerEntry = 1, kSocketEntry = 2 };
    static uint64_t EntryKey(EntryKind kind, uint64_t id) { return (uint64_t(kind) << 56) | id; }

    // Null when the system refuses the epoll or eventfd descriptor.
    static std::shared_ptr<MessageQueue> Create(ThreadId owner);

    ThreadId Owner() const { return owner_; }
    int EpollFd() const { return epoll_.Get(); }

    // Any thread, never waits for the owner. False once the owning thread has ended.
    bool Push(const Message& message, const QueueTag& tag);

    // Owner thread only. Runs the timer and socket hooks for ready fds while it waits.
    MessageWait Take(Message& out, QueueTag& tag, int timeoutMs);

    // The owning thread ended: later pushes fail and queued messages are dropped.
    void Close();

    uint64_t Wakeups() const { return wakeups_; }

private:
    struct Entry {
        Message message;
        QueueTag tag;
    };

    MessageQueue(ThreadId owner, UniqueFd epoll, UniqueFd wake);
    bool PopLocked(Entry& out);
    void Harvest(int timeoutMs);

    const ThreadId owner_;
    const UniqueFd epoll_;
    const UniqueFd wake_;

    std::mutex mutex_;
    std::deque<Entry> entries_;
    bool wakePending_ = false; // the eventfd holds a wake-up not yet read
    bool closed_ = false;

    // Owner thread only.
    uint32_t takesSinceHarvest_ = 0;
    uint64_t wakeups_ = 0;
};

// The calling thread's queue; with create, made on first use. Null when it cannot be made.
std::shared_ptr<MessageQueue> CurrentQueue(bool create);

// The queue of a window dispatched by a loop; null for unknown and external windows.
std::shared_ptr<MessageQueue> QueueOfWindow(WindowHandle window);

// PostWindowMessage with a tag; for a window of a loop only.
bool PostTagged(WindowHandle window, uint32_t msg, uintptr_t wparam, intptr_t lparam, const QueueTag& tag);

// Hooks run on a queue's owner thread, from Take.
void OnTimerReady(uint64_t timer); // its timerfd is readable
void OnTimerTaken(uint64_t timer); // its message was taken from the queue
void DispatchTimer(uint64_t timer); // its message is being dispatched
void ReleaseQueueTimers(const MessageQueue* queue); // the owning thread ended
void OnSocketReady(uint64_t serial, uint32_t events);
bool IsSocketTagCurrent(const QueueTag& tag);

} // namespace qm::platform::detail
