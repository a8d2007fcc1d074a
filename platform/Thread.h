#pragma once
// A thread that the starter can wait for with a time limit, and give up on.
//
// Start returns only once the new thread is running, its id is known and its message queue exists, so
// the starter can post to it at once. There is no safe way to end a thread by force on Linux: a thread that does not end within
// JoinFor's limit is abandoned (detached) and runs on by itself; whatever its body uses must therefore
// be kept alive by the body itself (shared ownership), not by the starter's stack.

#include "platform/ThreadId.h"

#include <functional>
#include <memory>
#include <thread>

namespace qm::platform {

class Thread {
public:
    Thread() = default;
    // Joins a thread that was neither joined nor abandoned (and may therefore block).
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs body on a new thread. False (and nothing started) when body is empty, the system cannot
    // create a thread, or this object already holds one. The body must not throw.
    bool Start(std::function<void()> body);

    // The started thread's CurrentThreadId(); 0 before Start.
    ThreadId Id() const { return id_; }

    // Waits up to timeoutMs for the body to return. True when it did (the thread is then joined); false
    // on time-out, the thread still running. True at once when there is nothing to wait for.
    bool JoinFor(int timeoutMs);

    // Lets a thread that did not end run on detached; this object then holds no thread.
    void Abandon();

private:
    struct State;

    std::thread thread_;
    std::shared_ptr<State> state_;
    ThreadId id_ = 0;
};

} // namespace qm::platform
