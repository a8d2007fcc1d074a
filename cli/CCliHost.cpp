/*
 * Runs the launcher dialog from a terminal: one message loop carries keys, signals, timers and
 * library events to the dialog, which calls back here to print, ask and redraw. A question runs a
 * nested loop inside ShowMessage, so handlers keep running while its caller waits, and boxes_
 * stacks the questions in progress. A state change is handled twice: StateEntered does what cannot
 * wait, and a posted message brings OnStateSettled once the dialog's own handler has returned. The
 * printing methods share lineShown_ and forceRender_, so that one status line stays below the
 * messages. Run sets dlg_ for the dialog's lifetime, and nearly every handler tests it first.
 */
#include "cli/CCliHost.h"

#include "downloadlib/TessloadLib.h"
#include "launcher/CLauncherSystem.h"
#include "launcher/CTessloadLibrary.h"
#include "launcher/LauncherFailureText.h"
#include "launcher/Translation.h"
#include "settings/ServiceLogPlace.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
// The shortest gap between unforced redraws of the terminal's status line.
constexpr auto kTerminalRedraw = std::chrono::milliseconds(100);
// The gap between progress lines when stdout is not a terminal; a change of state does not wait
// for it.
constexpr auto kPlainPeriod = std::chrono::seconds(5);

// kClosed leaves the switch for the last return, which also covers a value outside the enum.
const char* AnswerName(MessageAnswer answer)
{
    switch (answer) {
    case MessageAnswer::kOk:
        return qm::i18n::Tr("확인");
    case MessageAnswer::kYes:
        return qm::i18n::Tr("예");
    case MessageAnswer::kNo:
        return qm::i18n::Tr("아니요");
    case MessageAnswer::kRetry:
        return qm::i18n::Tr("다시 시도");
    case MessageAnswer::kCancel:
        return qm::i18n::Tr("취소");
    case MessageAnswer::kClosed:
        break;
    }
    return qm::i18n::Tr("닫힘");
}

// The answer nobody gave: the cautious one, which for the resume question keeps the saved data.
MessageAnswer NegativeAnswer(const MessageBoxRequest& box)
{
    // Tested before the buttons: as a yes/no box it would otherwise get kNo, which starts over.
    if (box.id == LauncherMessage::kResumeQuestion)
        return MessageAnswer::kYes;
    switch (box.buttons) {
    case MessageButtons::kOk:
        return MessageAnswer::kOk;
    case MessageButtons::kYesNo:
        return MessageAnswer::kNo;
    case MessageButtons::kRetryCancel:
        return MessageAnswer::kCancel;
    }
    return MessageAnswer::kClosed;
}

int TerminalColumns()
{
    // The call fails when stdout is no terminal, and a terminal may report 0 columns; both fall
    // back to 80.
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// A box as lines: the title in front of the first, the others indented under it.
std::string BoxText(const std::string& text)
{
    // The indent of nine spaces matches the Korean title: two brackets, three double-width letters
    // and a space fill 1 + 6 + 1 + 1 columns.
    std::string out = qm::i18n::Tr("[퀼마크] ");
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "         ";
    }
    return out;
}

// The file name an entry is saved under: the last path component of its first alternative.
std::string SavedName(const std::string& relativePath)
{
    // "a/b.bin|c/d.bin" gives "a/b.bin" and then "b.bin"; without a '|' the whole path is taken.
    std::string first = relativePath.substr(0, relativePath.find('|'));
    std::string::size_type slash = first.rfind('/');
    return slash == std::string::npos ? first : first.substr(slash + 1);
}

// FileDownloaded stores names cut this way and PrintSummary looks them up with SavedName, so both
// must cut at the last slash.
std::string BaseName(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Without a newline, find returns npos and the whole text comes back.
std::string FirstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// Asked for each stream by itself, since one may be redirected and the other not. NO_COLOR counts
// only when it is set and not empty.
bool ColoursWanted(int fd)
{
    const char* noColor = std::getenv("NO_COLOR");
    return ::isatty(fd) == 1 && !(noColor && *noColor);
}

} // namespace

// Whether stdout is a terminal and which streams get colour is settled once here; the width is
// asked again at each redraw.
CCliHost::CCliHost(CliOptions options, std::string fileListUrl)
    : options_(std::move(options)), fileListUrl_(std::move(fileListUrl)),
      stdoutIsTerminal_(::isatty(STDOUT_FILENO) == 1), colourOut_(ColoursWanted(STDOUT_FILENO)),
      colourErr_(ColoursWanted(STDERR_FILENO)), causes_(qm::servicelog::Path())
{
}

CCliHost::~CCliHost()
{
    // Each timer holds a pointer into timers_ and the window holds this, so both have to go before
    // the members do.
    for (auto& [id, slot] : timers_)
        qm::platform::KillThreadTimer(slot.timer);
    if (window_)
        qm::platform::DestroyMessageWindow(window_);
}

int CCliHost::Run()
{
    window_ = qm::platform::CreateMessageWindow(&CCliHost::WindowProc, this);
    if (!window_) {
        PrintError("cannot create the message window");
        return kExitNotCompleted;
    }
    terminal_.EnterKeyMode();
    // Not fatal: a run that answers its own questions needs no keys.
    if (!reader_.Start(window_))
        PrintError("keys and signals cannot be read; going on without them");

    // Declared before the dialog, so that both are destroyed after it.
    CReportingLibrary library(engineReport_);
    CLauncherSystem system;
    // The installer shares this terminal: wait for it before the prompt comes back.
    CTorvaLauncherDlg dlg(*this, library, system, LauncherOptions{fileListUrl_, true});
    // Set before Initialize, because callbacks made from inside it test dlg_ and would otherwise
    // skip their work.
    dlg_ = &dlg;
    if (dlg.Initialize(window_)) {
        while (!ending_)
            PumpOne();
    }
    // A run that ends in mid-download never reached kStateComplete, so its end is stamped here,
    // before Shutdown can add its own time to the summary. A default time_point means not yet
    // stamped.
    if (downloadStarted_ && downloadEnded_ == Clock::time_point{})
        downloadEnded_ = Clock::now();
    dlg.Shutdown();
    reader_.Stop();
    terminal_.Restore();
    // The last status line stays on the screen; the newline keeps the shell's prompt off it.
    if (lineShown_) {
        std::fputs("\n", stdout);
        lineShown_ = false;
    }

    // Only a completed download changes this, and an installer that failed then overrides the
    // success. An exit status of 0 or below leaves kExitCompleted.
    int status = kExitNotCompleted;
    if (dlg.DownloadCompleted()) {
        status = kExitCompleted;
        if (dlg.State() == kStateInstalling) {
            CTorvaLauncherDlg::InstallerOutcome outcome = dlg.InstallerResult();
            int exitStatus = dlg.InstallerExitStatus();
            if (outcome == CTorvaLauncherDlg::InstallerOutcome::kStartFailed) {
                PrintError("the installer " + dlg.InstallerPath() + " could not be started");
                status = kExitInstallerFailed;
            } else if (outcome != CTorvaLauncherDlg::InstallerOutcome::kStarted) {
                status = kExitInstallerFailed; // its box said why
            } else if (exitStatus > 128) {
                // The shell's convention of 128 plus the signal number: status 143 is signal 15.
                PrintError("the installer " + dlg.InstallerPath() + " was ended by signal " +
                           std::to_string(exitStatus - 128) + " (status " + std::to_string(exitStatus) + ")");
                status = kExitInstallerFailed;
            } else if (exitStatus > 0) {
                PrintError("the installer " + dlg.InstallerPath() + " failed with exit status " +
                           std::to_string(exitStatus));
                status = kExitInstallerFailed;
            }
        }
    }
    // The summary reads the file list and folder through dlg_, so it comes before the pointer is
    // cleared. The host outlives the local dialog, and a null dlg_ turns later callbacks away.
    PrintSummary();
    dlg_ = nullptr;
    std::fflush(stdout);
    return status;
}

// Splits progress into segments, to tell bytes fetched in this run from bytes found on disk. An
// engine job that first reports 300 and reaches 500 has fetched 200. If a resumed job then starts
// at 500 and reaches 700, the first 200 move to fetchedBefore_ and FetchedBytes gives 200 + 200 =
// 400.
void CCliHost::CountSegment(int64_t done)
{
    DownloadLibJob job = dlg_->Job();
    // A new job (a resume), or a count that falls (the job went on the direct way, from byte 0): the
    // segment before it is closed.
    if (job != segmentJob_ || (segmentFirst_ && done < segmentLast_)) {
        if (segmentFirst_)
            fetchedBefore_ += std::max<int64_t>(segmentLast_ - *segmentFirst_, 0);
        segmentJob_ = job;
        segmentFirst_.reset();
        segmentLast_ = 0;
    }
    // A zero does not open the segment: an engine job opened at 0 would count its data on disk as
    // fetched.
    if (!segmentFirst_ && done > 0) {
        // The engine's first figure of a job is what it credits from disk; the direct way starts at 0.
        DownloadLibEngineInfo info{};
        // When there is no job or the query fails, the job is taken as a direct one and counted
        // from 0.
        bool engine = job && DownloadLibGetEngineInfo(job, &info) == DLR_OK && info.route == DLJ_ROUTE_ENGINE;
        segmentFirst_ = engine ? done : 0;
    }
    segmentLast_ = std::max(segmentLast_, done);
}

int64_t CCliHost::FetchedBytes() const
{
    // The closed segments plus the open one, if a first figure has been seen.
    return fetchedBefore_ + (segmentFirst_ ? std::max<int64_t>(segmentLast_ - *segmentFirst_, 0) : 0);
}

void CCliHost::PrintSummary()
{
    if (!downloadStarted_ || !dlg_)
        return;
    const std::vector<FileListEntry>& list = dlg_->FileList();
    double seconds = std::chrono::duration<double>(downloadEnded_ - *downloadStarted_).count();
    std::string folder = dlg_->SaveFolder();
    if (dlg_->DownloadCompleted()) {
        // The larger of the two, so that a run whose total was never sampled still has the
        // required size.
        int64_t total = std::max(lastTotalBytes_, dlg_->RequiredSize());
        // Capped so that the part already here cannot go below zero: with a total of 1000 and 1040
        // counted, 1000 are fetched and 0 were here.
        int64_t fetched = std::min(FetchedBytes(), total);
        int64_t here = total - fetched;
        std::string average = seconds > 0 ? CStatusLine::SizeWithUnit(int64_t(double(fetched) / seconds)) + "/s" : "-";
        Print("Downloaded " + std::to_string(list.size()) + (list.size() == 1 ? " file, " : " files, ") +
                  CStatusLine::SizeWithUnit(total) + ": " + CStatusLine::SizeWithUnit(here) + " already here, " +
                  CStatusLine::SizeWithUnit(fetched) + " fetched, in " + CStatusLine::Duration(std::llround(seconds)) +
                  " (" + average + " on average) to " + folder,
              false);
        return;
    }
    // An entry is unfinished when its saved name was never reported to FileDownloaded.
    std::vector<std::string> unfinished;
    for (const FileListEntry& entry : list) {
        std::string name = SavedName(entry.relativePath);
        if (!finishedNames_.count(name))
            unfinished.push_back(name);
    }
    // At most five names are listed: seven unfinished files give five names "and 2 more".
    std::string names;
    for (size_t i = 0; i < unfinished.size() && i < 5; ++i)
        names += (i ? ", " : "") + unfinished[i];
    if (unfinished.size() > 5)
        names += " and " + std::to_string(unfinished.size() - 5) + " more";
    Print("Not finished after " + CStatusLine::Duration(std::llround(seconds)) + ": " +
              std::to_string(finished_.size()) + " of " + std::to_string(list.size()) + " files (" +
              CStatusLine::SizeWithUnit(lastDoneBytes_) + " of " +
              CStatusLine::SizeWithUnit(std::max(lastTotalBytes_, dlg_->RequiredSize())) + ") are in " + folder +
              (names.empty() ? std::string() : "; left unfinished: " + names),
          false);
}

// Runs inside DispatchMessage, called from PumpOne, and so also while a question is waiting in
// ShowMessage.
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
        // The report takes the event first, with the job read before the dialog handles the event
        // and can change it.
        if (host->dlg_ && message.msg == WM_DOWNLOADLIB_EVENT)
            host->engineReport_.OnLibraryEvent(int(message.wparam), host->dlg_->Job());
        if (host->dlg_)
            host->dlg_->OnWindowMessage(message.msg, message.wparam, message.lparam);
        break;
    }
    return 0;
}

// The user pointer is the timer's slot in timers_, which leads back to both the host and the
// timer's id.
void CCliHost::TimerProc(void* user)
{
    auto* slot = static_cast<TimerSlot*>(user);
    if (slot->host->dlg_)
        slot->host->dlg_->OnTimer(slot->id);
}

// Handles one message and returns, so that Run and ShowMessage can test their own end conditions
// after each. A quit message ends the run just as EndApplication does.
void CCliHost::PumpOne()
{
    qm::platform::Message message;
    if (qm::platform::WaitMessage(message, -1) == qm::platform::MessageWait::kQuit) {
        ending_ = true;
        return;
    }
    qm::platform::DispatchMessage(message);
}

// True when the user wants no installer or none was found. Without a dialog it is false, and the
// path is not asked for.
bool CCliHost::CompletionWithoutQuestion(const MessageBoxRequest& box) const
{
    return box.id == LauncherMessage::kCompletionQuestion && dlg_ &&
           (options_.noInstall || dlg_->InstallerPath().empty());
}

// An OK box is printed and answered at once, some questions are answered without asking, and the
// rest wait in a nested message loop. The calling dialog method stays on the stack meanwhile, so
// timers and library events can enter the dialog again before it gets its answer.
MessageAnswer CCliHost::ShowMessage(const MessageBoxRequest& box)
{
    if (box.buttons == MessageButtons::kOk) {
        bool failure = IsLauncherFailureBox(box);
        // A failure is not marked as information, so it is printed in quiet mode too.
        Print(BoxText(box.text), !failure);
        if (failure)
            ReportCause(box);
        if (box.id == LauncherMessage::kDownloadFailed || box.id == LauncherMessage::kStartFailed) {
            // Nobody is there to try again: the run ends here.
            if (options_.yes || inputClosed_)
                EndApplication();
            else if (box.id == LauncherMessage::kDownloadFailed)
                Print("Press p and then r to try again, q to quit.", false);
            else
                Print("Press s to try again, q to quit.", false);
        }
        return MessageAnswer::kOk;
    }
    // Has to come before AutomaticAnswer, which under the yes option would answer kYes and so ask
    // for an installer that is unwanted or absent.
    if (CompletionWithoutQuestion(box)) {
        // Nothing to ask: the download is complete, and no installer will be started.
        Print(BoxText(FirstLine(box.text)));
        if (!options_.noInstall && !noInstallerSaid_) {
            noInstallerSaid_ = true;
            Print("No installer among the downloaded files: there is nothing to start.");
        }
        return MessageAnswer::kNo;
    }
    const bool diskFull = box.id == LauncherMessage::kDiskSpace;
    if (std::optional<MessageAnswer> answer = AutomaticAnswer(box)) {
        // A question nobody answers is only news, unless it ends the run.
        Print(BoxText(box.text) + "\n         → " + AnswerName(*answer), !diskFull);
        if (diskFull)
            ReportCause(box);
        return *answer;
    }
    Print(BoxText(box.text) + " " + ChoiceGloss(box), false);
    if (diskFull)
        ReportCause(box);
    // Lives in this stack frame while boxes_ holds its address, so it must be taken out of boxes_
    // before the method returns.
    OpenBox open{&box, std::nullopt};
    boxes_.push_back(&open);
    Render(true); // the status line says a question waits
    while (!open.answer && !ending_) {
        // Input can end during the wait, after AutomaticAnswer found it open. No key can come any
        // more, so the cautious answer is taken.
        if (inputClosed_ && !options_.yes) {
            open.answer = NegativeAnswer(box);
            break;
        }
        PumpOne();
    }
    // The run ended while the question was open.
    if (!open.answer)
        open.answer = MessageAnswer::kClosed;
    ShowAnswer(open);
    boxes_.erase(std::find(boxes_.begin(), boxes_.end(), &open));
    MessageAnswer answer = *open.answer;
    // The download is complete but the installer was declined: only a key can start it now, so
    // without input the run ends.
    if (box.id == LauncherMessage::kCompletionQuestion && answer == MessageAnswer::kNo && !ending_) {
        if (inputClosed_)
            EndApplication();
        else
            Print("Press i to start the installer, q to quit.", false);
    }
    return answer;
}

// A box stays in boxes_ after its answer until its loop unwinds, so the answers are tested and not
// whether the list is empty.
bool CCliHost::QuestionOpen() const
{
    return std::any_of(boxes_.begin(), boxes_.end(), [](const OpenBox* box) { return !box->answer; });
}

// May be called twice for one box: CloseOpenMessage shows the answer early, and ShowMessage calls
// again when its loop ends. answerShown makes the second call do nothing.
void CCliHost::ShowAnswer(OpenBox& box)
{
    if (box.answerShown)
        return;
    box.answerShown = true;
    Print(std::string("         → ") + AnswerName(box.answer.value_or(MessageAnswer::kClosed)), false);
    // What happened meanwhile comes after the answer, once.
    if (QuestionOpen())
        return;
    std::vector<std::string> held;
    held.swap(heldLines_);
    for (const std::string& line : held)
        Print(line);
    forceRender_ = true;
}

// The letters offered must be those OnKey accepts for the box's buttons: y and n, or r and c.
std::string CCliHost::ChoiceGloss(const MessageBoxRequest& box)
{
    switch (box.id) {
    case LauncherMessage::kPauseQuestion:
        return "[y] stop and keep what is saved, [n] go on";
    case LauncherMessage::kResumeQuestion:
        return "[y] resume, keeping the data already saved, [n] start over, discarding it";
    case LauncherMessage::kCompletionQuestion:
        return "[y] start the installer now, [n] not now";
    case LauncherMessage::kCloseDownloadQuestion:
        return "[y] stop the download and quit, [n] go on";
    case LauncherMessage::kCloseQuestion:
        return "[y] stop the installation and quit, [n] go on";
    case LauncherMessage::kDiskSpace:
        return "[r] try again once there is room, [c] cancel the download";
    default:
        return box.buttons == MessageButtons::kYesNo ? "[y/n]" : "[r] try again, [c] cancel";
    }
}

void CCliHost::ReportCause(const MessageBoxRequest& box)
{
    std::string cause = CServiceLogCauses::Combine(causes_.TakeNew());
    LauncherFailureContext context;
    context.fileListUrl = fileListUrl_;
    context.saveFolder = dlg_ ? dlg_->SaveFolder() : std::string();
    // The folder as given on the command line, or the dialog's own when none was given.
    context.chosenFolder = options_.saveFolder.value_or(context.saveFolder);
    context.installerPath = dlg_ ? dlg_->InstallerPath() : std::string();
    std::string text = LauncherFailureText(box.id, cause, context);
    if (!text.empty())
        PrintError(text);
}

// Closes only the topmost question. Its loop in ShowMessage sees the answer once the current
// handler has returned.
void CCliHost::CloseOpenMessage()
{
    if (!boxes_.empty() && !boxes_.back()->answer) {
        // Said now: the box that closes it (a finished download's) is printed before this one unwinds.
        boxes_.back()->answer = MessageAnswer::kClosed;
        ShowAnswer(*boxes_.back());
    }
}

std::optional<std::string> CCliHost::PickFolder(const std::string&, const std::string&,
                                                const std::function<std::string(const std::string&)>&)
{
    return std::nullopt; // the folder is chosen on the command line
}

// Not forced, so calls in quick succession are held to the redraw interval.
void CCliHost::Repaint()
{
    Render(false);
}

void CCliHost::StateEntered(int state)
{
    forceRender_ = true;
    if (state == kStateDownloading) {
        // Only the first entry sets the start, so the summary's duration runs on through pauses
        // and resumes.
        if (!downloadStarted_)
            downloadStarted_ = Clock::now();
        statusLine_.Reset(); // a resumed download is a new job, counted from its own start
    } else if (state == kStateComplete) {
        downloadEnded_ = Clock::now();
    } else if (state == kStateInstalling) {
        // The installer may read the terminal: no key may be taken from it any more.
        reader_.StopInput();
        terminal_.Restore();
    }
    // Posted, not called: OnStateSettled may press the dialog's buttons or end the run, which has
    // to wait until the dialog has finished changing state.
    qm::platform::PostWindowMessage(window_, kStateMessage, uintptr_t(state), 0);
}

// Restarts a timer that is already running. The slot's address goes to the timer, so timers_ must
// not move its elements while one runs.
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
    // The slot stays in the map with no timer in it, so that a later StartTimer or the destructor
    // does not kill the same timer twice.
    it->second.timer = 0;
}

// Only sets a flag, so it may be called from inside a dialog callback. Waiting questions unwind
// with kClosed unless they were answered, and then Run leaves its loop.
void CCliHost::EndApplication()
{
    ending_ = true;
}

void CCliHost::DebugOutput(const std::string& text)
{
    // A developer's line: the English error line that follows names the failure for everybody else.
    if (options_.quiet)
        return;
    // The status line is in the way only when stderr is a terminal too. The erasing is flushed,
    // since stdout is buffered and could otherwise come after the text.
    if (lineShown_ && ::isatty(STDERR_FILENO)) {
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
        lineShown_ = false;
        forceRender_ = true;
    }
    // No newline is added: the text has to bring its own.
    std::fprintf(stderr, "[debug] %s", text.c_str());
}

void CCliHost::FileDownloaded(const std::string& path)
{
    std::string name = BaseName(path);
    // A name reported again is not counted a second time.
    if (finishedNames_.insert(name).second)
        finished_.push_back(path);
    // A terminal shows the count in its status line; a log gets a line per file.
    if (!stdoutIsTerminal_ && dlg_) {
        std::string line = "Downloaded " + path + " (" + std::to_string(finished_.size()) + "/" +
                           std::to_string(dlg_->FileList().size()) + ")";
        // Not under an open question: printed once it is answered.
        if (!QuestionOpen())
            Print(line);
        else
            heldLines_.push_back(line);
    }
}

void CCliHost::OnKey(unsigned char key)
{
    // The parameter is unsigned, which keeps bytes above 127 within the range tolower accepts.
    char c = char(std::tolower(key));
    // While a question is on the stack, keys go to the topmost one only and no other command is
    // taken. A box already answered swallows further keys until it has unwound.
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
    // An open question needs no more than this flag: its loop tests it as soon as this handler
    // returns.
    inputClosed_ = true;
    if (!dlg_ || ending_)
        return;
    // Waiting for a key that can no longer come would wait for ever.
    int state = dlg_->State();
    // In these states only a key leads on. Under the yes option the folder state is left out,
    // because the download starts by itself there.
    if ((state == kStateChoosingFolder && !options_.yes) || state == kStatePaused || state == kStateComplete) {
        Print("Standard input has ended: nothing more can be started.", false);
        EndApplication();
    }
}

// Called from the message loop and not from a signal handler, so it may print and call the dialog.
void CCliHost::OnSignal(int signal)
{
    if (signal == SIGWINCH) {
        // The old line may no longer fit: clear it and draw it anew at the new width.
        if (lineShown_ && !installLineShown_) {
            std::fputs("\r\033[K", stdout);
            std::fflush(stdout);
            lineShown_ = false;
            Render(true);
        }
        return;
    }
    if (!dlg_ || ending_)
        return;
    // Signals other than SIGINT end the run at once; an interrupt goes through the dialog, which
    // can ask first.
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
    // The message was posted earlier, and the dialog may have moved on since. Acting on an old
    // state could start a download or end the run at the wrong time.
    if (!dlg_ || ending_ || dlg_->State() != state)
        return;
    switch (state) {
    case kStateChoosingFolder:
        // Without a folder on the command line the dialog keeps its own; a folder it refuses ends
        // the run.
        if (options_.saveFolder && !dlg_->ApplySaveFolder(*options_.saveFolder)) {
            EndApplication();
            return;
        }
        Print(dlg_->Screen().saveFolderLabel);
        Print(dlg_->PickerStatusText(dlg_->SaveFolder()));
        if (options_.yes) {
            dlg_->OnStartButton();
        } else if (inputClosed_) {
            Print("Standard input has ended: nothing more can be started.", false);
            EndApplication();
        } else {
            Print("Press s to start the download, q to quit.", false);
        }
        break;
    case kStateDownloading:
        // Said once per run, not again after a resume, and not when no key is expected.
        if (!hintShown_ && !inputClosed_ && !options_.yes) {
            hintShown_ = true;
            Print("Press p to pause, q to quit.");
        }
        break;
    case kStatePaused:
        if (inputClosed_) {
            Print("Standard input has ended: the download cannot be resumed.", false);
            EndApplication();
        } else {
            Print("Paused. Press r to resume, q to quit.", false);
        }
        break;
    case kStateComplete:
        // With an installer at hand the run goes on, so that i or q can still be pressed.
        if (options_.noInstall || dlg_->InstallerPath().empty())
            EndApplication();
        break;
    default:
        break;
    }
}

std::optional<MessageAnswer> CCliHost::AutomaticAnswer(const MessageBoxRequest& box) const
{
    // The yes option comes before ended input, so an unattended run goes on and does not get the
    // cautious answers. A full disk is answered with cancel: retrying with nobody there to make
    // room could repeat for ever.
    if (options_.yes)
        return box.buttons == MessageButtons::kYesNo ? MessageAnswer::kYes : MessageAnswer::kCancel;
    if (inputClosed_)
        return NegativeAnswer(box);
    return std::nullopt;
}

void CCliHost::Print(const std::string& text, bool info)
{
    if (info && options_.quiet)
        return;
    // The status line goes and comes back below the message: no stale copy stays above it.
    if (lineShown_) {
        // Returns to the first column and clears to the end of the row, so the message takes the
        // status line's place.
        std::fputs("\r\033[K", stdout);
        lineShown_ = false;
    }
    std::fputs(text.c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    // The status line has just been erased, so the next Render must draw it even if its text is
    // unchanged or the interval has not passed.
    forceRender_ = true;
}

// Printed in quiet mode too. The status line is erased on stdout and flushed first, so that the
// error on stderr starts on a clear row.
void CCliHost::PrintError(const std::string& text)
{
    if (lineShown_) {
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
        lineShown_ = false;
        forceRender_ = true;
    }
    std::string prefix = colourErr_ ? "\033[1;31mquillmark-cli: error:\033[0m " : "quillmark-cli: error: ";
    std::fputs((prefix + text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// Reads through dlg_ without a test, so the caller must have made one, as Render does.
void CCliHost::SampleProgress()
{
    const LauncherScreen& screen = dlg_->Screen();
    if (screen.state == kStateDownloading)
        CountSegment(screen.sizeDoneBytes);
    lastDoneBytes_ = screen.sizeDoneBytes;
    // Keeps the largest total seen, so a later screen showing 0 does not lose it.
    lastTotalBytes_ = std::max(lastTotalBytes_, screen.sizeTotalBytes);
    statusLine_.Sample(screen, Clock::now());
}

void CCliHost::Render(bool force)
{
    if (!dlg_)
        return;
    // Comes before the quiet and open-question returns, because the summary needs the figures even
    // when nothing is drawn.
    SampleProgress();
    force = force || forceRender_;
    forceRender_ = false;
    if (options_.quiet)
        return;
    // Nothing is drawn under an open question; the line comes back after the answer.
    if (QuestionOpen()) {
        // The flag was cleared above; putting the request back keeps a forced redraw from being
        // lost while the question is open.
        forceRender_ = force;
        return;
    }
    Clock::time_point now = Clock::now();
    const LauncherScreen& screen = dlg_->Screen();
    if (stdoutIsTerminal_) {
        if (screen.state == kStateInstalling) {
            // The installer writes to this terminal next: one whole line, then the terminal is its own.
            if (!installLineShown_) {
                Print(CStatusLine::WithoutTrailingDots(screen.statusText));
                installLineShown_ = true;
            }
            return;
        }
        if (!force && now - lastRender_ < kTerminalRedraw)
            return;
        lastRender_ = now;
        std::string line = StatusLine(true);
        // The line is compared before it is fitted and coloured, and an unchanged one is not
        // written again.
        if (!force && line == terminalLine_)
            return;
        terminalLine_ = line;
        // With nothing to say, the old line is erased and the row left free.
        if (line.empty()) {
            if (lineShown_)
                std::fputs("\r\033[K", stdout);
            lineShown_ = false;
        } else {
            // Leaves the last column free: on 80 columns the line gets 79. Colour is added after
            // the fitting, since its escape codes take no columns but would be measured as text.
            std::string fitted = CStatusLine::FitColumns(line, TerminalColumns() - 1);
            // The bar in colour; the line never wraps, so a narrower terminal leaves nothing behind.
            if (colourOut_)
                fitted = CStatusLine::ColourBar(fitted, "32");
            // Automatic wrapping is switched off for this write and on again after it, so a line
            // wider than expected is cut at the edge and does not spill onto a second row.
            std::fputs(("\r\033[?7l\033[K" + fitted + "\033[?7h").c_str(), stdout);
            lineShown_ = true;
        }
        std::fflush(stdout);
        return;
    }
    bool downloading = screen.state == kStateDownloading;
    bool changed = screen.state != plainState_;
    // A log gets a line when the state changes, and while downloading one more after five seconds
    // or longer.
    if (!changed && !(downloading && now - lastPlainProgress_ >= kPlainPeriod))
        return;
    std::string line = StatusLine(false);
    // Stored before the test for an empty line, so a state with no text is not taken for a change
    // again at the next call.
    plainState_ = screen.state;
    // After a change of state a line is printed even if it equals the last one; a progress line
    // only if its text differs.
    if (line.empty() || (!changed && line == plainLine_))
        return;
    lastPlainProgress_ = now;
    plainLine_ = line;
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Needs dlg_ to be set; Render has tested it by then.
std::string CCliHost::StatusLine(bool terminal) const
{
    return statusLine_.Line(dlg_->Screen(), terminal, Clock::now(), !boxes_.empty());
}
