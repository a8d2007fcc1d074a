#pragma once
// Windows as message targets, and the per-thread message loop that dispatches to them.
//
// A window is owned by the thread that created it; its messages are queued on that thread and reach its
// procedure only through that thread's GetMessage/DispatchMessage. Handles are never reused within a
// process, so posting to a destroyed window (or dispatching a message queued for it) does nothing.
// Posting is thread-safe and never waits for the receiver.
//
// A thread's queue exists from its first EnsureMessageQueue, CreateMessageWindow, SetThreadTimer or
// GetMessage, and ends with the thread; its windows and timers end with it. Posting to a thread whose
// queue does not exist (yet, or any more) fails. A starter that publishes a new thread's id should let
// the new thread call EnsureMessageQueue() before the id is published, so an early post (a quit) cannot
// be lost.

#include "platform/ThreadId.h"

#include <cstdint>
#include <functional>

namespace qm::platform {

using WindowHandle = std::uintptr_t; // 0 = none

struct Message {
    WindowHandle window = 0; // 0 for a thread message
    uint32_t msg = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

// Posted by PostQuit; its wparam is the exit code. GetMessage answers false when it takes one.
constexpr uint32_t kQuitMessage = 0x0012;
// A thread timer fell due; wparam is its TimerId. DispatchMessage runs the timer's callback.
constexpr uint32_t kTimerMessage = 0x0113;

using WindowProc = intptr_t (*)(void* user, const Message& message);

// A window whose messages the calling thread dispatches. 0 when the thread's queue cannot be made.
WindowHandle CreateMessageWindow(WindowProc proc, void* user);

// A window of a host that runs another loop: every post calls deliver on the posting thread, so deliver
// must be thread-safe (it normally bounces the message to the host's own loop). A post racing with
// DestroyMessageWindow may still deliver once.
WindowHandle CreateExternalWindow(std::function<void(const Message&)> deliver);

// Any thread. Messages still queued for the window are dropped when they are dispatched.
void DestroyMessageWindow(WindowHandle window);

// Any thread, never blocks; false for a stale or unknown handle.
bool PostWindowMessage(WindowHandle window, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Any thread; false when the thread has no queue.
bool PostThreadMessage(ThreadId thread, uint32_t msg, uintptr_t wparam, intptr_t lparam);
bool PostQuit(ThreadId thread, int exitCode);

// Creates the calling thread's queue if it has none. False only when the system refuses the fds.
bool EnsureMessageQueue();

// Blocks for the next message of the calling thread's queue. False when it was a quit (out holds it).
bool GetMessage(Message& out);

enum class MessageWait { kMessage, kQuit, kTimeout };

// GetMessage with a limit in milliseconds (negative: none).
MessageWait WaitMessage(Message& out, int timeoutMs);

// Calls the window's procedure; runs a timer's callback. Thread messages and messages for destroyed
// windows have nothing to call.
void DispatchMessage(const Message& message);

// For a window procedure that shares a lock with threads that close or re-select sockets: called on the
// message being dispatched, after taking that lock, it answers false when the message is a socket
// notification whose registration has ended since it was taken from the queue (closed, deselected, or
// selected to another window or message). True for every other message.
bool SocketNotificationIsCurrent(const Message& message);

// How often the calling thread's loop has woken from its wait (for tests that show it does not spin).
uint64_t MessageLoopWakeupsForTesting();

} // namespace qm::platform
