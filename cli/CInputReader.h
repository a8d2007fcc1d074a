#pragma once
// The terminal host's input: a thread that reads the keys typed on standard input and the termination
// signals, and posts each to the host's window, whose loop handles them on the host's thread.
//
// The signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and SIGWINCH for a resize) must be blocked in every thread, which BlockSignals does
// for the calling thread and therefore for every thread it starts later: call it first thing in main.

#include "platform/MessageLoop.h"
#include "platform/Thread.h"
#include "platform/UniqueFd.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CInputReader {
public:
    // wparam: the byte typed.
    static constexpr uint32_t kKeyMessage = 0x8001;
    // Standard input has ended (or failed); no key follows.
    static constexpr uint32_t kInputClosedMessage = 0x8002;
    // wparam: the signal's number.
    static constexpr uint32_t kSignalMessage = 0x8003;

    static bool BlockSignals();

    CInputReader() = default;
    ~CInputReader(); // Stop()
    CInputReader(const CInputReader&) = delete;
    CInputReader& operator=(const CInputReader&) = delete;

    bool Start(qm::platform::WindowHandle window);
    // Reads no more keys (another program takes the terminal); signals still arrive. Returns once the
    // thread has let go of standard input.
    void StopInput();
    void Stop();

private:
    void Run();
    void Wake();

    qm::platform::WindowHandle window_ = 0;
    qm::platform::UniqueFd signals_;
    qm::platform::UniqueFd wake_;
    qm::platform::Thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopInput_ = false;
    bool inputStopped_ = false;
    bool stop_ = false;
};
