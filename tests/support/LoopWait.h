#pragma once
// Running the calling thread's message loop from a test.
//
//     RecordingWindow window;
//     ASSERT_TRUE(PumpUntil([&] { return window.Count(kSocketRead) == 1; }));

#include "platform/MessageLoop.h"
#include "platform/Socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace qm::test {

// A limit that is only ever reached when something is broken.
constexpr int kGenerousMs = 20000;

// Dispatches the calling thread's messages until done() holds or the limit passes. done() is checked at
// least every 10 ms, so it may also watch what other threads do. A quit taken meanwhile ends the pump
// (false unless done() holds).
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = kGenerousMs)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        platform::Message message;
        platform::MessageWait got = platform::WaitMessage(message, int(left < 10 ? left : 10));
        if (got == platform::MessageWait::kQuit)
            return done();
        if (got == platform::MessageWait::kMessage)
            platform::DispatchMessage(message);
    }
    return true;
}

// Dispatches for a set time. Only for showing that something does not happen.
inline void PumpFor(int ms)
{
    PumpUntil([] { return false; }, ms);
}

// A window of the calling thread that keeps every message it is sent.
class RecordingWindow {
public:
    RecordingWindow() : handle_(platform::CreateMessageWindow(&RecordingWindow::Proc, this)) {}
    ~RecordingWindow() { platform::DestroyMessageWindow(handle_); }
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    platform::WindowHandle Handle() const { return handle_; }
    const std::vector<platform::Message>& Messages() const { return messages_; }
    void Clear() { messages_.clear(); }

    // Socket notifications of one event (any socket when socket is kNoSocket).
    size_t Count(uint32_t event, platform::SocketHandle socket = platform::kNoSocket) const
    {
        size_t n = 0;
        for (const platform::Message& m : messages_)
            if (platform::SocketEventOf(m.lparam) == event &&
                (socket == platform::kNoSocket || m.wparam == uintptr_t(socket)))
                ++n;
        return n;
    }

    // The events of the socket notifications, in order of arrival.
    std::vector<uint32_t> Events() const
    {
        std::vector<uint32_t> events;
        for (const platform::Message& m : messages_)
            events.push_back(platform::SocketEventOf(m.lparam));
        return events;
    }

    // Runs on every message, after it was recorded.
    std::function<void(const platform::Message&)> onMessage;

private:
    static intptr_t Proc(void* user, const platform::Message& message)
    {
        auto* self = static_cast<RecordingWindow*>(user);
        self->messages_.push_back(message);
        if (self->onMessage)
            self->onMessage(message);
        return 0;
    }

    platform::WindowHandle handle_;
    std::vector<platform::Message> messages_;
};

} // namespace qm::test
