#include "platform/Thread.h"

#include "platform/MessageLoop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace qm::platform {

// Shared with the running thread, which may outlive this object once abandoned.
struct Thread::State {
    std::mutex mutex;
    std::condition_variable changed;
    ThreadId id = 0;
    bool finished = false;
};

Thread::~Thread()
{
    if (thread_.joinable())
        thread_.join();
}

bool Thread::Start(std::function<void()> body)
{
    if (thread_.joinable() || !body)
        return false;
    auto state = std::make_shared<State>();
    try {
        thread_ = std::thread([state, work = std::move(body)]() mutable {
            // The queue exists before the id is published, so a message posted at once is not lost.
            EnsureMessageQueue();
            {
                std::lock_guard<std::mutex> hold(state->mutex);
                state->id = CurrentThreadId();
            }
            state->changed.notify_all();
            work();
            // Drop what the body captured before reporting the end, so a joined thread owns nothing.
            work = nullptr;
            {
                std::lock_guard<std::mutex> hold(state->mutex);
                state->finished = true;
            }
            state->changed.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock<std::mutex> hold(state->mutex);
    state->changed.wait(hold, [&] { return state->id != 0; });
    id_ = state->id;
    state_ = std::move(state);
    return true;
}

bool Thread::JoinFor(int timeoutMs)
{
    if (!thread_.joinable())
        return true;
    {
        std::unique_lock<std::mutex> hold(state_->mutex);
        auto timeout = std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
        if (!state_->changed.wait_for(hold, timeout, [this] { return state_->finished; }))
            return false;
    }
    // The body has returned; what is left of the thread is its exit, so this join is short.
    thread_.join();
    state_.reset();
    return true;
}

void Thread::Abandon()
{
    if (thread_.joinable())
        thread_.detach();
    state_.reset();
}

} // namespace qm::platform
