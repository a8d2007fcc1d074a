#pragma once
// The terminal host: shows the launcher's workflow on a terminal. Its window is a platform message window
// of the main thread, whose loop it runs; a question waits for its answer in a nested loop, so library
// events keep arriving meanwhile. Keys come from CInputReader.
//
// Output: on a terminal, one status line redrawn in place (progress bar, percent, sizes, rate, time
// left, status text); otherwise plain lines, one per state change and one a second while downloading.
// Message boxes are printed on lines of their own; questions are answered with single keys, or at once
// with --yes (Retry/Cancel is then cancelled: nobody is there to free the disk).

#include "app/CTorvaLauncherDlg.h"
#include "app/ILauncherView.h"
#include "cli/CEngineReport.h"
#include "cli/CInputReader.h"
#include "cli/CTerminalMode.h"
#include "cli/CliOptions.h"
#include "platform/MessageLoop.h"
#include "platform/ThreadTimer.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

class CCliHost final : public ILauncherView {
public:
    explicit CCliHost(CliOptions options);
    ~CCliHost() override;
    CCliHost(const CCliHost&) = delete;
    CCliHost& operator=(const CCliHost&) = delete;

    // Runs the whole workflow; the process's exit status (0 when the download completed).
    int Run();

    MessageAnswer ShowMessage(const MessageBoxRequest& box) override;
    void CloseOpenMessage() override;
    std::optional<std::string> PickFolder(const std::string& title, const std::string& current,
                                          const std::function<std::string(const std::string&)>& statusFor) override;
    void Repaint() override;
    void StateEntered(int state) override;
    void StartTimer(LauncherTimer id, uint32_t periodMs) override;
    void StopTimer(LauncherTimer id) override;
    void EndApplication() override;
    void DebugOutput(const std::string& text) override;

private:
    // A state to act on once the controller's call that entered it has returned; wparam is the state.
    static constexpr uint32_t kStateMessage = 0x8010;

    struct OpenBox {
        const MessageBoxRequest* request;
        std::optional<MessageAnswer> answer;
    };
    struct TimerSlot {
        CCliHost* host = nullptr;
        LauncherTimer id = LauncherTimer::kRedraw;
        qm::platform::TimerId timer = 0;
    };

    static intptr_t WindowProc(void* user, const qm::platform::Message& message);
    static void TimerProc(void* user);

    void PumpOne();
    void OnKey(unsigned char key);
    void OnInputClosed();
    void OnSignal(int signal);
    void OnStateSettled(int state);
    std::optional<MessageAnswer> AutomaticAnswer(const MessageBoxRequest& box) const;
    void Print(const std::string& text);
    void Render(bool force);
    std::string StatusLine(bool terminal) const;

    CliOptions options_;
    bool stdoutIsTerminal_ = false;
    CTerminalMode terminal_;
    CInputReader reader_;
    qm::platform::WindowHandle window_ = 0;
    CTorvaLauncherDlg* dlg_ = nullptr;
    CEngineReport engineReport_{[this](const std::string& line) { Print(line); }};
    std::vector<OpenBox*> boxes_; // innermost last
    std::map<LauncherTimer, TimerSlot> timers_;
    bool ending_ = false;
    bool inputClosed_ = false;
    bool lineShown_ = false;     // the status line is drawn on the terminal
    bool installLineShown_ = false; // the installer's line was written (it then owns the terminal)
    std::string committedLine_;     // the status line last left on screen by a message below it
    bool forceRender_ = false;
    bool hintShown_ = false;
    int plainState_ = -1;
    std::string plainLine_;
    std::string terminalLine_;
    std::chrono::steady_clock::time_point lastRender_{};
};
