#pragma once
// The engine's one loop: one epoll mapping descriptors to handlers. Everything the program waits for is
// registered here: the listener, the clients and the signal descriptor of the server, the transfer
// backend's sockets and its timer, and an eventfd the writer threads ring. Nothing on this loop waits
// for anything but epoll.
//
// Order rules: handlers run on the loop's thread, one event at a time; a handler may add or remove any
// registration, its own included (an event for a removed registration is dropped, even when the same
// descriptor number was registered again within the same turn). After every turn the after-turn hooks
// run in the order they were added: that is where work that must not run inside another library's
// callback is done.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace qm::engine {

class LoopTimer;

class EventLoop {
public:
    using Handler = std::function<void(uint32_t events)>; // EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    bool Ready() const { return epoll_ >= 0; }

    // Watches fd for `events` (EPOLLIN | EPOLLOUT); the descriptor stays the caller's.
    bool Add(int fd, uint32_t events, Handler handler);
    bool Modify(int fd, uint32_t events);
    void Remove(int fd);
    bool Watches(int fd) const { return byFd_.count(fd) != 0; }

    // Runs after every turn, on the loop's thread.
    void AddAfterTurn(std::function<void()> hook) { afterTurn_.push_back(std::move(hook)); }

    // One turn: waits at most timeoutMs (-1: without limit) for events, runs their handlers, then the
    // after-turn hooks.
    void RunOnce(int timeoutMs);
    // Turns until Stop.
    void Run();
    void Stop() { stopped_ = true; }
    bool Stopped() const { return stopped_; }

    // Milliseconds, monotonic.
    static int64_t NowMs();

private:
    friend class LoopTimer;
    struct Registration {
        int fd = -1;
        Handler handler;
    };
    void Due(LoopTimer* timer);
    void NotDue(LoopTimer* timer);

    int epoll_ = -1;
    uint64_t nextKey_ = 1;
    std::map<uint64_t, Registration> registrations_; // by key (the epoll data)
    std::map<int, uint64_t> byFd_;
    std::vector<std::function<void()>> afterTurn_;
    std::vector<LoopTimer*> due_; // timers armed for "at once": they fire this turn without a timerfd
    std::vector<LoopTimer*> firing_; // those of this turn, while they fire
    bool stopped_ = false;
};

// A timer on the loop (a timerfd): fires once after the time it was armed for, or every interval.
class LoopTimer {
public:
    LoopTimer(EventLoop& loop, std::function<void()> fire);
    ~LoopTimer();
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    bool Ready() const { return fd_ >= 0; }
    // Fires after delayMs (0: in this turn, after its events, or the next when the loop waits), then
    // every intervalMs when that is above 0. Arming again replaces what was armed.
    void Arm(int64_t delayMs, int64_t intervalMs = 0);
    void Disarm();

private:
    friend class EventLoop;
    void Set(int64_t delayNs, int64_t intervalMs);
    void LeaveDue(); // no longer "at once"

    EventLoop& loop_;
    std::function<void()> fire_;
    int fd_ = -1;
    // "At once" is asked for on every new transfer: it needs no system call, and the timerfd is
    // touched only when its setting changes.
    bool due_ = false;
    bool armed_ = false; // the timerfd may fire
    bool repeating_ = false;
};

// An eventfd on the loop: Notify from any thread makes the loop run `handler` once soon (several
// notifications before it runs make one call).
class LoopNotifier {
public:
    LoopNotifier(EventLoop& loop, std::function<void()> handler);
    ~LoopNotifier();
    LoopNotifier(const LoopNotifier&) = delete;
    LoopNotifier& operator=(const LoopNotifier&) = delete;

    bool Ready() const { return fd_ >= 0; }
    void Notify(); // any thread

private:
    EventLoop& loop_;
    std::function<void()> handler_;
    int fd_ = -1;
};

} // namespace qm::engine
