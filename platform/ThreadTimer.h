#pragma once
// Periodic timers of a thread, fired from inside that thread's message loop.
//
// A due timer queues one kTimerMessage (never more than one at a time, however many periods passed) and
// DispatchMessage calls the callback on the thread that set the timer. A timer killed before its message
// is dispatched does not fire.

#include <cstdint>

namespace qm::platform {

using TimerId = uint64_t; // 0 = none; never reused within a process

using TimerCallback = void (*)(void* user);

// Starts a timer of the calling thread with the given period (at least 1 ms). 0 on failure.
TimerId SetThreadTimer(uint32_t periodMs, TimerCallback callback, void* user);

// Any thread, also after the owning thread ended; a stale id does nothing. Killed on the owning thread
// (from a callback too), the timer never fires again, even when its next message is already queued;
// killed from another thread, a callback the owner is just starting may still run once.
void KillThreadTimer(TimerId timer);

} // namespace qm::platform
