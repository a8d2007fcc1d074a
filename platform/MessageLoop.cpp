/*
 * Routes messages to windows and threads through two process-wide tables, one from window handle
 * to record and one from thread id to queue, each under its own mutex. A post looks up its target
 * under the lock, then pushes to the queue or calls the external deliver function after releasing
 * it. On the receiving thread WaitMessage takes a message and remembers it with its tag in
 * thread-local state; DispatchMessage uses that tag to run a timer or drop an outdated socket
 * notification before calling the window procedure.
 */
#include "platform/MessageLoop.h"

#include "platform/MessageQueue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::platform {

using detail::MessageQueue;
using detail::QueueTag;

namespace {

// The create functions set either proc and queue or deliver, not both kinds; PostTagged picks its
// route by which pointer is set.
struct WindowRecord {
    WindowProc proc = nullptr;
    void* user = nullptr;
    std::shared_ptr<MessageQueue> queue; // a loop's window
    std::shared_ptr<std::function<void(const Message&)>> deliver; // an external window
};

// The mutex guards records. Handles count up from 1 because 0 means no window.
struct Windows {
    std::mutex mutex;
    std::unordered_map<WindowHandle, WindowRecord> records;
    std::atomic<WindowHandle> next{1};
};

struct Threads {
    std::mutex mutex;
    std::unordered_map<ThreadId, std::shared_ptr<MessageQueue>> queues;
};

// Never destroyed: threads that end during process exit still unregister from them.
Windows& TheWindows()
{
    static Windows* windows = new Windows;
    return *windows;
}

Threads& TheThreads()
{
    static Threads* threads = new Threads;
    return *threads;
}

// The thread's queue, ended with the thread: its windows and timers go with it.
struct QueueHolder {
    std::shared_ptr<MessageQueue> queue;

    ~QueueHolder()
    {
        if (!queue)
            return;
        {
            // The thread leaves the table first, so new posts by id fail. A poster that already
            // copied the queue pointer can still push until Close, after which Push answers false.
            Threads& threads = TheThreads();
            std::lock_guard<std::mutex> hold(threads.mutex);
            threads.queues.erase(queue->Owner());
        }
        std::vector<WindowRecord> ended; // released outside the lock
        {
            Windows& windows = TheWindows();
            std::lock_guard<std::mutex> hold(windows.mutex);
            for (auto it = windows.records.begin(); it != windows.records.end();) {
                if (it->second.queue == queue) {
                    ended.push_back(std::move(it->second));
                    it = windows.records.erase(it);
                } else {
                    ++it;
                }
            }
        }
        detail::ReleaseQueueTimers(queue.get());
        queue->Close();
    }
};

thread_local QueueHolder t_queue;

// The message GetMessage last returned on this thread, so dispatch can still check what it stood for.
thread_local Message t_takenMessage;
// Kept beside the message because the public Message has no room for the tag; both are replaced
// together in WaitMessage.
thread_local QueueTag t_takenTag;

bool SameMessage(const Message& a, const Message& b)
{
    return a.window == b.window && a.msg == b.msg && a.wparam == b.wparam && a.lparam == b.lparam;
}

// A message that differs in any field from the last one taken counts as plain, so a hand-built
// timer message for window 0 runs no callback.
QueueTag TagOfTaken(const Message& message)
{
    return SameMessage(message, t_takenMessage) ? t_takenTag : QueueTag{};
}

} // namespace

namespace detail {

// Only the calling thread touches t_queue, so that needs no lock; the shared table does, as other
// threads search it to post.
std::shared_ptr<MessageQueue> CurrentQueue(bool create)
{
    if (t_queue.queue || !create)
        return t_queue.queue;
    ThreadId self = CurrentThreadId();
    std::shared_ptr<MessageQueue> queue = MessageQueue::Create(self);
    if (!queue)
        return nullptr;
    {
        Threads& threads = TheThreads();
        std::lock_guard<std::mutex> hold(threads.mutex);
        threads.queues[self] = queue;
    }
    t_queue.queue = queue;
    return queue;
}

std::shared_ptr<MessageQueue> QueueOfWindow(WindowHandle window)
{
    Windows& windows = TheWindows();
    std::lock_guard<std::mutex> hold(windows.mutex);
    auto it = windows.records.find(window);
    return it == windows.records.end() ? nullptr : it->second.queue;
}

bool PostTagged(WindowHandle window, uint32_t msg, uintptr_t wparam, intptr_t lparam, const QueueTag& tag)
{
    std::shared_ptr<MessageQueue> queue;
    std::shared_ptr<std::function<void(const Message&)>> deliver;
    {
        // The pointers are copied so that the lock is free during the push or deliver call.
        // Deliver may then post or destroy windows itself without locking this mutex twice, and
        // the copy keeps the function alive if the window is destroyed meanwhile.
        Windows& windows = TheWindows();
        std::lock_guard<std::mutex> hold(windows.mutex);
        auto it = windows.records.find(window);
        if (it == windows.records.end())
            return false;
        queue = it->second.queue;
        deliver = it->second.deliver;
    }
    Message message{window, msg, wparam, lparam};
    if (queue)
        return queue->Push(message, tag);
    // Only plain messages go to an external window: deliver receives no tag, so a timer or socket
    // message could not be checked later.
    if (deliver && tag.kind == QueueTag::kPlain) {
        (*deliver)(message);
        return true;
    }
    return false;
}

} // namespace detail

WindowHandle CreateMessageWindow(WindowProc proc, void* user)
{
    std::shared_ptr<MessageQueue> queue = detail::CurrentQueue(true);
    if (!queue || !proc)
        return 0;
    Windows& windows = TheWindows();
    std::lock_guard<std::mutex> hold(windows.mutex);
    WindowHandle handle = windows.next.fetch_add(1);
    windows.records[handle] = WindowRecord{proc, user, std::move(queue), nullptr};
    return handle;
}

WindowHandle CreateExternalWindow(std::function<void(const Message&)> deliver)
{
    if (!deliver)
        return 0;
    auto shared = std::make_shared<std::function<void(const Message&)>>(std::move(deliver));
    Windows& windows = TheWindows();
    std::lock_guard<std::mutex> hold(windows.mutex);
    WindowHandle handle = windows.next.fetch_add(1);
    windows.records[handle] = WindowRecord{nullptr, nullptr, nullptr, std::move(shared)};
    return handle;
}

void DestroyMessageWindow(WindowHandle window)
{
    WindowRecord ended; // its deliver function is released outside the lock
    Windows& windows = TheWindows();
    std::lock_guard<std::mutex> hold(windows.mutex);
    auto it = windows.records.find(window);
    if (it == windows.records.end())
        return;
    // Moved out before the erase, so destroying what deliver captured happens after the mutex is
    // released and may call back into these functions.
    ended = std::move(it->second);
    windows.records.erase(it);
}

bool PostWindowMessage(WindowHandle window, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    return detail::PostTagged(window, msg, wparam, lparam, QueueTag{});
}

bool PostThreadMessage(ThreadId thread, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    std::shared_ptr<MessageQueue> queue;
    {
        Threads& threads = TheThreads();
        std::lock_guard<std::mutex> hold(threads.mutex);
        auto it = threads.queues.find(thread);
        if (it == threads.queues.end())
            return false;
        queue = it->second;
    }
    return queue->Push(Message{0, msg, wparam, lparam}, QueueTag{});
}

bool PostQuit(ThreadId thread, int exitCode)
{
    // Going through intptr_t keeps the sign: -1 becomes all one bits, and converting wparam back
    // to int gives -1 again.
    return PostThreadMessage(thread, kQuitMessage, uintptr_t(intptr_t(exitCode)), 0);
}

bool EnsureMessageQueue()
{
    return detail::CurrentQueue(true) != nullptr;
}

MessageWait WaitMessage(Message& out, int timeoutMs)
{
    std::shared_ptr<MessageQueue> queue = detail::CurrentQueue(true);
    if (!queue) {
        // Without a queue there is nothing to wait for; behave as a quit so loops end.
        out = Message{0, kQuitMessage, 0, 0};
        return MessageWait::kQuit;
    }
    QueueTag tag;
    MessageWait result = queue->Take(out, tag, timeoutMs);
    // A timeout took nothing, so the earlier message and its tag stay remembered.
    if (result != MessageWait::kTimeout) {
        t_takenMessage = out;
        t_takenTag = tag;
    }
    return result;
}

bool GetMessage(Message& out)
{
    return WaitMessage(out, -1) != MessageWait::kQuit;
}

void DispatchMessage(const Message& message)
{
    QueueTag tag = TagOfTaken(message);
    // Window 0 has no procedure: a timer message runs its callback by the id in the tag, not by
    // wparam, and other thread messages end here.
    if (message.window == 0) {
        if (message.msg == kTimerMessage && tag.kind == QueueTag::kTimer)
            detail::DispatchTimer(tag.id);
        return;
    }
    if (tag.kind == QueueTag::kSocket && !detail::IsSocketTagCurrent(tag))
        return;
    // Copied under the lock and called without it, so the procedure may create, destroy or post to
    // windows. An external window has a null proc and is skipped.
    WindowProc proc = nullptr;
    void* user = nullptr;
    {
        Windows& windows = TheWindows();
        std::lock_guard<std::mutex> hold(windows.mutex);
        auto it = windows.records.find(message.window);
        if (it == windows.records.end())
            return;
        proc = it->second.proc;
        user = it->second.user;
    }
    if (proc)
        proc(user, message);
}

bool SocketNotificationIsCurrent(const Message& message)
{
    QueueTag tag = TagOfTaken(message);
    return tag.kind != QueueTag::kSocket || detail::IsSocketTagCurrent(tag);
}

uint64_t MessageLoopWakeupsForTesting()
{
    // Asking does not create a queue; a thread without one reports 0.
    std::shared_ptr<MessageQueue> queue = detail::CurrentQueue(false);
    return queue ? queue->Wakeups() : 0;
}

} // namespace qm::platform
