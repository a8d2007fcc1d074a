#pragma once
// An auto-reset event: Set wakes one waiter (or the next one to wait) and the signal is used up by that
// wait; several Sets before a wait count as one.
//
// Always held through std::shared_ptr, so a starter that gave up waiting and a thread that signals later
// each keep the event alive for as long as they touch it.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace qm::platform {

class Event {
    struct Token {
        explicit Token() = default;
    };

public:
    static std::shared_ptr<Event> Create();
    explicit Event(Token) {}

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();

    // True when the event was signalled within timeoutMs (the signal is consumed); false on time-out.
    // A negative timeout counts as 0.
    bool WaitFor(int timeoutMs);

private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    bool set_ = false;
};

} // namespace qm::platform
