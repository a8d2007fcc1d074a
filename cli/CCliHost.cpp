#include "cli/CCliHost.h"

#include "app/CLauncherSystem.h"
#include "app/CTessloadLibrary.h"
#include "downloadlib/Settings.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTerminalRedraw = std::chrono::milliseconds(100);
constexpr auto kPlainPeriod = std::chrono::seconds(1);
constexpr int kBarWidth = 24;
constexpr double kMegabyte = 1048576.0;

const char* AnswerName(MessageAnswer answer)
{
    switch (answer) {
    case MessageAnswer::kOk:
        return "확인";
    case MessageAnswer::kYes:
        return "예";
    case MessageAnswer::kNo:
        return "아니요";
    case MessageAnswer::kRetry:
        return "다시 시도";
    case MessageAnswer::kCancel:
        return "취소";
    case MessageAnswer::kClosed:
        break;
    }
    return "닫힘";
}

MessageAnswer NegativeAnswer(MessageButtons buttons)
{
    switch (buttons) {
    case MessageButtons::kOk:
        return MessageAnswer::kOk;
    case MessageButtons::kYesNo:
        return MessageAnswer::kNo;
    case MessageButtons::kRetryCancel:
        return MessageAnswer::kCancel;
    }
    return MessageAnswer::kClosed;
}

// Columns a UTF-8 text takes on a terminal: Hangul and other wide characters take two.
int ColumnsOf(uint32_t c)
{
    bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6);
    return wide ? 2 : 1;
}

// The start of a UTF-8 text that fits in the given number of columns.
std::string FitColumns(const std::string& text, int columns)
{
    int used = 0;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        uint32_t c = lead;
        if (length > 1 && i + length <= text.size()) {
            c = lead & (0x7F >> length);
            for (size_t k = 1; k < length; ++k)
                c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        int width = ColumnsOf(c);
        if (used + width > columns)
            break;
        used += width;
        i += std::min(length, text.size() - i);
    }
    return text.substr(0, i);
}

int TerminalColumns()
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::string Duration(int64_t seconds)
{
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

std::string WithoutTrailingDots(std::string text)
{
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// A box as lines: the title in front of the first, the others indented under it.
std::string BoxText(const std::string& text)
{
    std::string out = "[퀼마크] ";
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "         ";
    }
    return out;
}

} // namespace

CCliHost::CCliHost(CliOptions options) : options_(std::move(options)), stdoutIsTerminal_(::isatty(STDOUT_FILENO) == 1)
{
}

CCliHost::~CCliHost()
{
    for (auto& [id, slot] : timers_)
        qm::platform::KillThreadTimer(slot.timer);
    if (window_)
        qm::platform::DestroyMessageWindow(window_);
}

int CCliHost::Run()
{
    window_ = qm::platform::CreateMessageWindow(&CCliHost::WindowProc, this);
    if (!window_) {
        std::fprintf(stderr, "quillmark-cli: cannot create the message window\n");
        return 1;
    }
    terminal_.EnterKeyMode();
    if (!reader_.Start(window_))
        std::fprintf(stderr, "quillmark-cli: keys and signals cannot be read; going on without them\n");

    CReportingLibrary library(engineReport_);
    CLauncherSystem system;
    // The installer shares this terminal: wait for it before the prompt comes back.
    CTorvaLauncherDlg dlg(*this, library, system, LauncherOptions{qm::settings::FileListUrl(), true});
    dlg_ = &dlg;
    if (dlg.Initialize(window_)) {
        while (!ending_)
            PumpOne();
    }
    dlg.Shutdown();
    reader_.Stop();
    terminal_.Restore();
    if (lineShown_) {
        std::fputs("\n", stdout);
        lineShown_ = false;
        committedLine_ = terminalLine_;
    }

    int status = 1;
    if (dlg.DownloadCompleted()) {
        status = 0;
        Print("Download complete: the files are in " + dlg.SaveFolder());
        if (dlg.State() == kStateInstalling && dlg.InstallerResult() == CTorvaLauncherDlg::InstallerOutcome::kStartFailed)
            Print("The installer " + dlg.InstallerPath() + " could not be started.");
    }
    dlg_ = nullptr;
    std::fflush(stdout);
    return status;
}

intptr_t CCliHost::WindowProc(void* user, const qm::platform::Message& message)
{
    auto* host = static_cast<CCliHost*>(user);
    switch (message.msg) {
    case CInputReader::kKeyMessage:
        host->OnKey(static_cast<unsigned char>(message.wparam));
        break;
    case CInputReader::kInputClosedMessage:
        host->OnInputClosed();
        break;
    case CInputReader::kSignalMessage:
        host->OnSignal(int(message.wparam));
        break;
    case kStateMessage:
        host->OnStateSettled(int(message.wparam));
        break;
    default:
        if (host->dlg_ && message.msg == WM_DOWNLOADLIB_EVENT)
            host->engineReport_.OnLibraryEvent(int(message.wparam), host->dlg_->Job());
        if (host->dlg_)
            host->dlg_->OnWindowMessage(message.msg, message.wparam, message.lparam);
        break;
    }
    return 0;
}

void CCliHost::TimerProc(void* user)
{
    auto* slot = static_cast<TimerSlot*>(user);
    if (slot->host->dlg_)
        slot->host->dlg_->OnTimer(slot->id);
}

void CCliHost::PumpOne()
{
    qm::platform::Message message;
    if (qm::platform::WaitMessage(message, -1) == qm::platform::MessageWait::kQuit) {
        ending_ = true;
        return;
    }
    qm::platform::DispatchMessage(message);
}

MessageAnswer CCliHost::ShowMessage(const MessageBoxRequest& box)
{
    if (box.buttons == MessageButtons::kOk) {
        Print(BoxText(box.text));
        if (box.id == LauncherMessage::kDownloadFailed) {
            // The job has stopped; only a pause and a resume would try again.
            if (options_.yes || inputClosed_)
                EndApplication();
            else
                Print("Press p and then r to try again, q to quit.");
        }
        return MessageAnswer::kOk;
    }
    if (std::optional<MessageAnswer> answer = AutomaticAnswer(box)) {
        Print(BoxText(box.text) + "\n         → " + AnswerName(*answer));
        return *answer;
    }
    Print(BoxText(box.text) + (box.buttons == MessageButtons::kYesNo ? " [y/n]" : " [r: 다시 시도 / c: 취소]"));
    OpenBox open{&box, std::nullopt};
    boxes_.push_back(&open);
    while (!open.answer && !ending_) {
        if (inputClosed_ && !options_.yes) {
            open.answer = NegativeAnswer(box.buttons);
            break;
        }
        PumpOne();
    }
    boxes_.erase(std::find(boxes_.begin(), boxes_.end(), &open));
    MessageAnswer answer = open.answer.value_or(MessageAnswer::kClosed);
    Print(std::string("         → ") + AnswerName(answer));
    return answer;
}

void CCliHost::CloseOpenMessage()
{
    if (!boxes_.empty() && !boxes_.back()->answer)
        boxes_.back()->answer = MessageAnswer::kClosed;
}

std::optional<std::string> CCliHost::PickFolder(const std::string&, const std::string&,
                                                 const std::function<std::string(const std::string&)>&)
{
    return std::nullopt; // the folder is chosen on the command line
}

void CCliHost::Repaint()
{
    Render(false);
}

void CCliHost::StateEntered(int state)
{
    forceRender_ = true;
    if (state == kStateComplete) {
        // The completion question is answered with a line; the installer gets the terminal as it was.
        terminal_.Restore();
    } else if (state == kStateInstalling) {
        // The installer may read the terminal: no key may be taken from it any more.
        reader_.StopInput();
        terminal_.Restore();
    }
    qm::platform::PostWindowMessage(window_, kStateMessage, uintptr_t(state), 0);
}

void CCliHost::StartTimer(LauncherTimer id, uint32_t periodMs)
{
    TimerSlot& slot = timers_[id];
    qm::platform::KillThreadTimer(slot.timer);
    slot.host = this;
    slot.id = id;
    slot.timer = qm::platform::SetThreadTimer(periodMs, &CCliHost::TimerProc, &slot);
}

void CCliHost::StopTimer(LauncherTimer id)
{
    auto it = timers_.find(id);
    if (it == timers_.end())
        return;
    qm::platform::KillThreadTimer(it->second.timer);
    it->second.timer = 0;
}

void CCliHost::EndApplication()
{
    ending_ = true;
}

void CCliHost::DebugOutput(const std::string& text)
{
    if (lineShown_ && ::isatty(STDERR_FILENO)) {
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
        lineShown_ = false;
    }
    std::fprintf(stderr, "[debug] %s", text.c_str());
}

void CCliHost::OnKey(unsigned char key)
{
    char c = char(std::tolower(key));
    if (!boxes_.empty()) {
        OpenBox& top = *boxes_.back();
        if (top.answer)
            return;
        if (top.request->buttons == MessageButtons::kYesNo && (c == 'y' || c == 'n'))
            top.answer = c == 'y' ? MessageAnswer::kYes : MessageAnswer::kNo;
        else if (top.request->buttons == MessageButtons::kRetryCancel && (c == 'r' || c == 'c'))
            top.answer = c == 'r' ? MessageAnswer::kRetry : MessageAnswer::kCancel;
        return;
    }
    if (!dlg_ || ending_)
        return;
    switch (c) {
    case 's':
        dlg_->OnStartButton();
        break;
    case 'p':
        dlg_->OnPauseButton();
        break;
    case 'r':
        dlg_->OnResumeButton();
        break;
    case 'i':
        if (!options_.noInstall)
            dlg_->OnInstallButton();
        break;
    case 'q':
        dlg_->RequestClose();
        break;
    default:
        break;
    }
}

void CCliHost::OnInputClosed()
{
    inputClosed_ = true;
    if (!dlg_ || ending_)
        return;
    // Waiting for a key that can no longer come would wait for ever.
    int state = dlg_->State();
    if ((state == kStateChoosingFolder && !options_.yes) || state == kStatePaused) {
        Print("Standard input has ended: nothing more can be started.");
        EndApplication();
    }
}

void CCliHost::OnSignal(int signal)
{
    if (!dlg_ || ending_)
        return;
    if (signal != SIGINT) {
        EndApplication();
        return;
    }
    // A second interrupt while the close question is open does not ask again.
    if (!boxes_.empty() && (boxes_.back()->request->id == LauncherMessage::kCloseQuestion ||
                            boxes_.back()->request->id == LauncherMessage::kCloseDownloadQuestion)) {
        EndApplication();
        return;
    }
    dlg_->RequestClose();
}

void CCliHost::OnStateSettled(int state)
{
    if (!dlg_ || ending_ || dlg_->State() != state)
        return;
    switch (state) {
    case kStateChoosingFolder:
        if (options_.saveFolder && !dlg_->ApplySaveFolder(*options_.saveFolder)) {
            EndApplication();
            return;
        }
        Print(dlg_->Screen().saveFolderLabel);
        Print(dlg_->PickerStatusText(dlg_->SaveFolder()));
        if (options_.yes) {
            dlg_->OnStartButton();
        } else if (inputClosed_) {
            Print("Standard input has ended: nothing more can be started.");
            EndApplication();
        } else {
            Print("Press s to start the download, q to quit.");
        }
        break;
    case kStateDownloading:
        if (!hintShown_ && !inputClosed_) {
            hintShown_ = true;
            Print("Press p to pause, q to quit.");
        }
        break;
    case kStatePaused:
        if (inputClosed_) {
            Print("Standard input has ended: the download cannot be resumed.");
            EndApplication();
        } else {
            Print("Paused. Press r to resume, q to quit.");
        }
        break;
    case kStateComplete:
        if (options_.noInstall)
            EndApplication();
        break;
    default:
        break;
    }
}

std::optional<MessageAnswer> CCliHost::AutomaticAnswer(const MessageBoxRequest& box) const
{
    if (box.id == LauncherMessage::kCompletionQuestion && options_.noInstall)
        return MessageAnswer::kNo;
    if (options_.yes)
        return box.buttons == MessageButtons::kYesNo ? MessageAnswer::kYes : MessageAnswer::kCancel;
    if (inputClosed_)
        return NegativeAnswer(box.buttons);
    return std::nullopt;
}

void CCliHost::Print(const std::string& text)
{
    // The status line stays on screen above the message (the last progress shown is worth keeping).
    if (lineShown_) {
        std::fputs("\n", stdout);
        lineShown_ = false;
    }
    std::fputs(text.c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    forceRender_ = true;
}

void CCliHost::Render(bool force)
{
    if (!dlg_)
        return;
    force = force || forceRender_;
    forceRender_ = false;
    Clock::time_point now = Clock::now();
    const LauncherScreen& screen = dlg_->Screen();
    if (stdoutIsTerminal_) {
        if (screen.state == kStateInstalling) {
            // The installer writes to this terminal next: one whole line, then the terminal is its own.
            if (!installLineShown_) {
                installLineShown_ = true;
                Print(WithoutTrailingDots(screen.statusText));
            }
            return;
        }
        if (!force && now - lastRender_ < kTerminalRedraw)
            return;
        lastRender_ = now;
        std::string line = StatusLine(true);
        if (!force && line == terminalLine_)
            return;
        if (!lineShown_ && line == committedLine_)
            return; // already on screen, above the last message
        terminalLine_ = line;
        if (line.empty()) {
            if (lineShown_)
                std::fputs("\r\033[K", stdout);
            lineShown_ = false;
        } else {
            std::fputs(("\r\033[K" + FitColumns(line, TerminalColumns() - 1)).c_str(), stdout);
            lineShown_ = true;
        }
        std::fflush(stdout);
        return;
    }
    bool downloading = screen.state == kStateDownloading;
    bool changed = screen.state != plainState_;
    if (!changed && !(downloading && now - lastRender_ >= kPlainPeriod))
        return;
    std::string line = StatusLine(false);
    plainState_ = screen.state;
    if (line.empty() || (!changed && line == plainLine_))
        return;
    lastRender_ = now;
    plainLine_ = line;
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string CCliHost::StatusLine(bool terminal) const
{
    const LauncherScreen& screen = dlg_->Screen();
    std::string status = terminal ? screen.statusText : WithoutTrailingDots(screen.statusText);
    if (screen.state == kStateNotStarted || screen.state == kStateChoosingFolder)
        return {};
    if (!screen.Shows(kControlSizeText))
        return status;
    int filled = std::clamp(int(screen.progressValue / 100.0f * kBarWidth), 0, kBarWidth);
    // The first second's rate says nothing yet; below a kilobyte a second there is no estimate either.
    bool measured = screen.bytesPerSecond >= 1024;
    char rate[32];
    if (!measured)
        std::snprintf(rate, sizeof rate, "--MB/s");
    else if (screen.bytesPerSecond < 1024 * 1024)
        std::snprintf(rate, sizeof rate, "%lldKB/s", static_cast<long long>(screen.bytesPerSecond / 1024));
    else
        std::snprintf(rate, sizeof rate, "%.1fMB/s", double(screen.bytesPerSecond) / kMegabyte);
    std::string left = measured ? Duration(screen.secondsLeft) : std::string("--:--");
    char percent[16];
    std::snprintf(percent, sizeof percent, "%4s", screen.percentText.c_str());
    return "[" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '-') + "] " + percent +
           "  " + CTorvaLauncherDlg::SizeText(screen.sizeDoneBytes, screen.sizeTotalBytes) + "  " + rate + "  " +
           left + " left  " + status;
}
