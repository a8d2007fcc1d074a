/*
 * Keeps one flag under a mutex, so a Set that comes before the wait is not lost.
 */
#include "platform/Event.h"

#include <chrono>

namespace qm::platform {

std::shared_ptr<Event> Event::Create()
{
    return std::make_shared<Event>(Token{});
}

void Event::Set()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        set_ = true;
    }
    signalled_.notify_one();
}

bool Event::WaitFor(int timeoutMs)
{
    std::unique_lock<std::mutex> hold(mutex_);
    auto timeout = std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    // The flag is tested before sleeping, so a zero timeout still takes a signal already set.
    if (!signalled_.wait_for(hold, timeout, [this] { return set_; }))
        return false;
    set_ = false;
    return true;
}

} // namespace qm::platform
