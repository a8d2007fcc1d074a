#pragma once
// The terminal host: shows the launcher's workflow on a terminal. Its window is a platform message window
// of the main thread, whose loop it runs; a question waits for its answer in a nested loop, so library
// events keep arriving meanwhile. Keys come from CInputReader.
//
// Output: on a terminal, one status line redrawn in place (progress bar, percent, sizes, current rate,
// time left, files, status text, file name); otherwise plain lines: one per state change, one per
// finished file and at most one progress line every 5 s. Message boxes are printed on lines of their own;
// a failure adds one English line on standard error naming its cause, read from the library's service
// log. Questions are answered with single keys, or at once with --yes (Retry/Cancel is then cancelled:
// nobody is there to free the disk). The run ends with a summary.

#include "cli/CEngineReport.h"
#include "cli/CInputReader.h"
#include "cli/CStatusLine.h"
#include "cli/CTerminalMode.h"
#include "cli/CliOptions.h"
#include "launcher/CServiceLogCauses.h"
#include "launcher/CTorvaLauncherDlg.h"
#include "launcher/ILauncherView.h"
#include "platform/MessageLoop.h"
#include "platform/ThreadTimer.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class CCliHost final : public ILauncherView {
public:
    // fileListUrl: the list the run downloads (for the messages that name it).
    CCliHost(CliOptions options, std::string fileListUrl);
    ~CCliHost() override;
    CCliHost(const CCliHost&) = delete;
    CCliHost& operator=(const CCliHost&) = delete;

    // Runs the whole workflow; the process's exit status (kExitCompleted when the download completed).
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
    void FileDownloaded(const std::string& path) override;

private:
    // A state to act on once the controller's call that entered it has returned; wparam is the state.
    static constexpr uint32_t kStateMessage = 0x8010;

    struct OpenBox {
        const MessageBoxRequest* request;
        std::optional<MessageAnswer> answer;
        bool answerShown = false;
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
    bool CompletionWithoutQuestion(const MessageBoxRequest& box) const;
    // info lines are left out under --quiet; errors and questions never are.
    void Print(const std::string& text, bool info = true);
    void PrintError(const std::string& text);
    void ReportCause(const MessageBoxRequest& box);
    // The choice of a question in English: "[y] stop and keep what is saved, [n] go on".
    static std::string ChoiceGloss(const MessageBoxRequest& box);
    // An open box still waits for its answer.
    bool QuestionOpen() const;
    // Prints a box's answer once, then what came while it was open.
    void ShowAnswer(OpenBox& box);
    void Render(bool force);
    void SampleProgress();
    std::string StatusLine(bool terminal) const;
    // Takes the job's bytes done into the fetched count.
    void CountSegment(int64_t done);
    int64_t FetchedBytes() const;
    void PrintSummary();

    CliOptions options_;
    std::string fileListUrl_;
    bool stdoutIsTerminal_ = false;
    bool colourOut_ = false;
    bool colourErr_ = false;
    CTerminalMode terminal_;
    CInputReader reader_;
    CServiceLogCauses causes_;
    qm::platform::WindowHandle window_ = 0;
    CTorvaLauncherDlg* dlg_ = nullptr;
    CEngineReport engineReport_{[this](const std::string& line) { Print(line); }};
    std::vector<OpenBox*> boxes_; // innermost last
    std::map<LauncherTimer, TimerSlot> timers_;
    bool ending_ = false;
    bool inputClosed_ = false;
    bool lineShown_ = false; // the status line is drawn on the terminal
    bool installLineShown_ = false; // the installer's line was written (it then owns the terminal)
    bool forceRender_ = false;
    bool hintShown_ = false;
    bool noInstallerSaid_ = false;
    int plainState_ = -1;
    std::string plainLine_;
    std::string terminalLine_;
    std::chrono::steady_clock::time_point lastRender_{};
    std::chrono::steady_clock::time_point lastPlainProgress_{};
    CStatusLine statusLine_;
    std::optional<std::chrono::steady_clock::time_point> downloadStarted_;
    std::chrono::steady_clock::time_point downloadEnded_{};
    std::vector<std::string> finished_;
    std::vector<std::string> heldLines_; // lines that came while a question was open
    std::set<std::string> finishedNames_;
    int64_t lastDoneBytes_ = 0;
    int64_t lastTotalBytes_ = 0;
    // What this run fetched, job by job: each job's count from its first figure (the bytes it found on
    // disk) to its last.
    DownloadLibJob segmentJob_ = nullptr;
    std::optional<int64_t> segmentFirst_;
    int64_t segmentLast_ = 0;
    int64_t fetchedBefore_ = 0;
};
