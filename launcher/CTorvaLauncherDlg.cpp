/*
 * Drives the launcher from file list to installer as a state machine: fetch the list, check the
 * sizes, choose a folder, download or pause, complete, install. Library events and the installer
 * thread's result arrive through OnWindowMessage, button handlers come from the view, and SetState
 * updates screen_, which the view is then told to repaint. At most one download job exists at a
 * time, in job_. Message boxes can let other events run while they are open, so code after Ask
 * must check again whatever it relies on. Initialize comes first and Shutdown last.
 */
#include "launcher/CTorvaLauncherDlg.h"

#include "launcher/Translation.h"
#include "platform/TextConversion.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

using qm::i18n::Tr;

constexpr int64_t kMegabyte = 1048576;
constexpr uint32_t kRedrawPeriodMs = 41;
constexpr uint32_t kDotsPeriodMs = 1000;
// The longest file path the save folder may lead to, in bytes.
constexpr size_t kMaxFilePath = 240;
// Far above the library's own cap on the list; only keeps a broken answer from exhausting memory.
constexpr int64_t kMaxFileListBytes = 256 * kMegabyte;

// Matched as whole leading path parts by IsUsableFolder, so their subfolders are refused too.
const char* const kSystemFolders[] = {"/bin",   "/boot", "/dev", "/etc",  "/lib", "/lib32",
                                      "/lib64", "/proc", "/run", "/sbin", "/sys", "/usr"};

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The first vsnprintf call uses up its argument list, so measuring needs a copy and args stays
    // fresh for the real output.
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (length > 0) {
        // Room for the terminator vsnprintf writes, trimmed off again below. A zero or negative
        // length skips this and gives an empty string.
        text.resize(size_t(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(size_t(length));
    }
    va_end(args);
    return text;
}

// The host's texts are UTF-8, the library's narrow strings are in the locale's set; where a text cannot
// be converted it is handed on as it is (both are the same set in a UTF-8 locale).
std::string ToNarrow(const std::string& text)
{
    std::optional<std::string> narrow = qm::platform::Utf8ToLocale(text);
    return narrow ? *narrow : text;
}

std::string FromNarrow(const std::string& text)
{
    std::optional<std::string> utf8 = qm::platform::LocaleToUtf8(text);
    return utf8 ? *utf8 : text;
}

std::string WithTrailingSlash(std::string folder)
{
    // An empty folder becomes "/", which IsUsableFolder refuses.
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// A file the installer rule accepts among several downloaded files, by its extension in any letter case.
bool HasInstallerExtension(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string::size_type dot = name.rfind('.');
    // Only the name after the last slash is searched, so the dot in "/home/u/v1.run/readme" does
    // not count as an extension.
    if (dot == std::string::npos)
        return false;
    std::string extension = name.substr(dot);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return extension == ".exe" || extension == ".run" || extension == ".sh" || extension == ".appimage";
}

// Decides more than the look of the window: the start, pause, resume and install handlers act only
// while their control is in this mask, so leaving a button out also disables its action.
uint32_t ControlsOfState(int state)
{
    constexpr uint32_t kDownload = kControlProgressBar | kControlPercentText | kControlStatusLine | kControlSizeText;
    constexpr uint32_t kComplete = kControlCompletionImage | kControlStatusLine | kControlProgressBar;
    switch (state) {
    case kStateFetchingList:
    case kStateCheckingSizes:
        return kControlStatusLine;
    case kStateChoosingFolder:
        return kControlSaveFolderLabel | kControlChangeFolderButton | kControlStartButton;
    case kStateDownloading:
        return kDownload | kControlPauseButton;
    case kStatePaused:
        return kDownload | kControlResumeButton;
    case kStateComplete:
        return kComplete | kControlInstallButton;
    case kStateInstalling:
        return kComplete;
    default:
        return 0;
    }
}

// The texts end without dots where StateHasDots is true, because OnTimer appends and removes them.
const char* StatusTextOfState(int state)
{
    switch (state) {
    case kStateFetchingList:
        return Tr("파일목록 확인중");
    case kStateCheckingSizes:
        return Tr("파일크기 확인중");
    case kStateDownloading:
        return Tr("다운로드 중");
    case kStatePaused:
        return Tr("일시정지 중");
    case kStateComplete:
        return Tr("다운로드 완료! 게임설치를 시작하세요.");
    case kStateInstalling:
        return Tr("설치를 시작합니다.");
    default:
        return "";
    }
}

bool StateHasDots(int state)
{
    return state == kStateFetchingList || state == kStateCheckingSizes || state == kStateDownloading ||
           state == kStatePaused || state == kStateInstalling;
}

} // namespace

CTorvaLauncherDlg::CTorvaLauncherDlg(ILauncherView& view, ILauncherLibrary& library, ILauncherSystem& system,
                                     LauncherOptions options)
    : view_(view), library_(library), system_(system), options_(std::move(options)),
      saveFolder_(WithTrailingSlash(system.DefaultSaveFolder()))
{
}

// Covers an owner that did not call Shutdown itself; a second call returns at once.
CTorvaLauncherDlg::~CTorvaLauncherDlg()
{
    Shutdown();
}

bool CTorvaLauncherDlg::Initialize(qm::platform::WindowHandle window)
{
    // Initialization is tried once. The flag stays set after a failure, so a later call returns
    // false without doing anything.
    if (initialized_)
        return false;
    initialized_ = true;
    window_ = window;

    // The base URL is needed later to parse the list, so an unusable list URL ends the application
    // before the library is touched.
    std::optional<std::string> base = BaseUrlOf(options_.fileListUrl);
    if (!base) {
        Ask(LauncherMessage::kBaseUrlError, "Error BaseURL", MessageButtons::kOk, MessageIcon::kNone);
        EndApplication();
        return false;
    }
    baseUrl_ = WithTrailingSlash(*base);

    libraryStarted_ = true; // the library is ended at shutdown even when it did not start
    if (library_.Initialize(window) != DLR_OK) {
        Ask(LauncherMessage::kInitializeFailed, Format(Tr("%s 초기화 실패."), system_.ExecutableBaseName().c_str()),
            MessageButtons::kOk, MessageIcon::kError);
        EndApplication();
        return false;
    }
    if (library_.RequestFileList() != DLR_OK) {
        Ask(LauncherMessage::kFileListRequestFailed, Tr("파일목록 다운로드 실패"), MessageButtons::kOk,
            MessageIcon::kError);
        EndApplication();
        return false;
    }
    // Entered only after the request was accepted; OnLibraryEvent takes the list's result in this
    // state alone.
    SetState(kStateFetchingList);
    view_.StartTimer(LauncherTimer::kRedraw, kRedrawPeriodMs);
    return true;
}

void CTorvaLauncherDlg::Shutdown()
{
    if (shutDown_)
        return;
    shutDown_ = true;
    // Set before anything is torn down, so that library events and button presses arriving
    // meanwhile are ignored and an open Ask returns kClosed.
    ending_ = true;
    view_.StopTimer(LauncherTimer::kRedraw);
    view_.StopTimer(LauncherTimer::kDots);
    // The job goes before Finalize, while the library that owns it is still running.
    DropJob();
    if (libraryStarted_)
        library_.Finalize();
    // The thread uses system_ through a plain pointer, so it must end before this object's
    // surroundings do. In wait mode this can block until the installer exits.
    if (installerRunner_) {
        while (!installerRunner_->JoinFor(60000)) {}
        installerRunner_.reset();
    }
}

// Returns true for the two messages handled here; the host keeps responsibility for others.
bool CTorvaLauncherDlg::OnWindowMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    if (msg == WM_DOWNLOADLIB_EVENT) {
        // wparam carries the event code and lparam the job handle, which is null for events that
        // belong to no job.
        OnLibraryEvent(int(wparam), reinterpret_cast<DownloadLibJob>(lparam));
        return true;
    }
    if (msg == kInstallerRunnerMessage) {
        OnInstallerOutcome(InstallerOutcome(wparam), int(lparam));
        return true;
    }
    return false;
}

void CTorvaLauncherDlg::OnLibraryEvent(int code, DownloadLibJob job)
{
    if (ending_)
        return;
    // Job events of a job the window no longer has (a message still queued when it was deleted) are
    // history: acting on them would report another download's end or ask another download's question.
    bool currentJob = job != nullptr && job == job_;
    switch (code) {
    case DLE_JOB_SIZE:
        if (currentJob)
            OnSizeNotice(job);
        break;
    case DLE_JOB_PROGRESS:
        if (currentJob)
            OnProgress(job);
        break;
    case DLE_FILE_DONE:
        if (currentJob)
            OnFileDone(job);
        break;
    case DLE_JOB_DONE:
        if (currentJob)
            OnJobDone(job);
        break;
    case DLE_JOB_MESSAGE:
        if (currentJob)
            OnJobMessage(job);
        break;
    case DLE_RESUME_QUERY:
        if (currentJob)
            OnResumeQuery(job);
        break;
    // List and size-check events are tied to no job, so the state stands in for that test: a
    // repeated or late one finds another state and does nothing.
    case DLE_FILE_LIST_READY:
        if (State() == kStateFetchingList)
            OnFileListReady();
        break;
    case DLE_FILE_LIST_FAILED:
        if (State() == kStateFetchingList) {
            Ask(LauncherMessage::kFileListFailed, Tr("파일목록 다운로드에 실패하였습니다(1)."), MessageButtons::kOk,
                MessageIcon::kError);
            EndApplication();
        }
        break;
    case DLE_SIZE_CHECK_DONE:
        if (State() == kStateCheckingSizes)
            OnSizeCheckDone();
        break;
    case DLE_SIZE_CHECK_FAILED:
        if (State() == kStateCheckingSizes) {
            Ask(LauncherMessage::kSizeCheckFailed, Tr("파일크기 확인이 실패하였습니다."), MessageButtons::kOk,
                MessageIcon::kError);
            EndApplication();
        }
        break;
    default:
        break; // engine progress and state, path denials, the list's heartbeat
    }
}

void CTorvaLauncherDlg::OnTimer(LauncherTimer timer)
{
    // Only the dots timer changes text; the redraw timer falls through to the repaint.
    if (timer == LauncherTimer::kDots && screen_.Shows(kControlStatusLine)) {
        std::string& text = screen_.statusText;
        size_t dots = 0;
        while (dots < text.size() && text[text.size() - 1 - dots] == '.')
            ++dots;
        // A cycle of four ticks: none, one, two, three dots, then all of them are removed.
        if (dots < 3)
            text += '.';
        else
            text.resize(text.size() - dots);
    }
    view_.Repaint();
}

void CTorvaLauncherDlg::OnStartButton()
{
    if (ending_ || !screen_.Shows(kControlStartButton))
        return;
    // The default folder was never chosen, so never checked: a long home folder breaks the rule too.
    if (options_.checkDefaultFolderLength && !FitsEveryFile(saveFolder_)) {
        Ask(LauncherMessage::kFolderTooLong, Tr("선택하신 경로의 길이가 너무 길어 사용하실 수 없습니다."),
            MessageButtons::kOk, MessageIcon::kError);
        return;
    }
    StartDownload();
}

bool CTorvaLauncherDlg::FitsEveryFile(const std::string& folder) const
{
    // Measured in bytes of the locale's encoding, the form handed to the library, not in
    // characters. A folder of 40 bytes with the slash and a relative path of 200 just fit the
    // limit of 240; 201 would not.
    size_t folderBytes = ToNarrow(WithTrailingSlash(folder)).size();
    for (const FileListEntry& entry : fileList_)
        if (folderBytes + ToNarrow(entry.relativePath).size() > kMaxFilePath)
            return false;
    return true;
}

void CTorvaLauncherDlg::OnResumeButton()
{
    // Pausing deleted the job, so resuming builds a new one; OnResumeQuery then continues the
    // saved data without asking.
    if (!ending_ && screen_.Shows(kControlResumeButton))
        StartDownload();
}

void CTorvaLauncherDlg::OnPauseButton()
{
    if (ending_ || !screen_.Shows(kControlPauseButton))
        return;
    MessageAnswer answer = Ask(LauncherMessage::kPauseQuestion, Tr("다운로드를 중지하겠습니까?"),
                               MessageButtons::kYesNo, MessageIcon::kQuestion);
    // The download may have ended while the question was open.
    if (answer != MessageAnswer::kYes || State() != kStateDownloading || !job_)
        return;
    // The job is dropped before the state changes, so progress events still queued fail the
    // current-job test and cannot alter the paused screen.
    DropJob();
    SetState(kStatePaused);
}

void CTorvaLauncherDlg::OnInstallButton()
{
    if (!ending_ && screen_.Shows(kControlInstallButton))
        StartInstaller();
}

void CTorvaLauncherDlg::OnChangeFolderButton()
{
    // The folder is fixed once a download has started, because a resumed job must find its partial
    // files there.
    if (ending_ || State() != kStateChoosingFolder)
        return;
    // The picker calls back for each folder's status text while it is open, and other events may
    // run meanwhile, hence the second look at ending_ below.
    std::optional<std::string> chosen = view_.PickFolder(
        PickerTitle(), saveFolder_, [this](const std::string& folder) { return PickerStatusText(folder); });
    if (!chosen || chosen->empty() || ending_)
        return;
    ApplySaveFolder(*chosen);
}

void CTorvaLauncherDlg::RequestClose()
{
    if (ending_)
        return;
    // Closing is refused in this state; the application ends by itself when the installer thread
    // reports.
    if (State() == kStateInstalling) {
        Ask(LauncherMessage::kInstallerRunning,
            Tr("현재 실행파일을 검사 중입니다.\n설치 용량에 따라 수 분의 시간이 소요될 수 있으니 기다려 주시기 "
               "바랍니다."),
            MessageButtons::kOk, MessageIcon::kInformation);
        return;
    }
    MessageAnswer answer = State() == kStateDownloading
                               ? Ask(LauncherMessage::kCloseDownloadQuestion,
                                     Tr("창을 닫으시면 다운로드가 중지됩니다.\n지금 창을 닫으시겠습니까?"),
                                     MessageButtons::kYesNo, MessageIcon::kQuestion)
                               : Ask(LauncherMessage::kCloseQuestion,
                                     Tr("지금 창을 닫으시면 게임 설치가 중지됩니다.\n게임 설치를 끝내겠습니까?"),
                                     MessageButtons::kYesNo, MessageIcon::kQuestion);
    // The state is read again because a download may have completed, and its installer started,
    // while the question was open.
    if (answer == MessageAnswer::kYes && State() != kStateInstalling)
        EndApplication();
}

// The checks run from length to usability, and saveFolder_ changes only after all have passed, so
// a refused folder leaves the earlier choice in place.
bool CTorvaLauncherDlg::ApplySaveFolder(const std::string& folder)
{
    if (ending_ || State() != kStateChoosingFolder || folder.empty())
        return false;
    std::string path = WithTrailingSlash(folder);
    if (!FitsEveryFile(path)) {
        Ask(LauncherMessage::kFolderTooLong, Tr("선택하신 경로의 길이가 너무 길어 사용하실 수 없습니다."),
            MessageButtons::kOk, MessageIcon::kError);
        return false;
    }
    // A link to a system folder is that folder.
    std::string resolved = WithTrailingSlash(system_.ResolvedPath(ToNarrow(path)));
    // Both spellings must pass: "/home/u/link/" pointing into /usr fails by its resolved form, and
    // "/usr/../home/u/" already fails as typed.
    if (!IsUsableFolder(path) || !IsUsableFolder(FromNarrow(resolved))) {
        Ask(LauncherMessage::kFolderUnusable, Tr("선택하신 경로는 사용하실 수 없습니다."), MessageButtons::kOk,
            MessageIcon::kError);
        return false;
    }
    if (ending_ || State() != kStateChoosingFolder)
        return false;
    saveFolder_ = path;
    screen_.saveFolderLabel = Format(Tr("저장위치 | %s"), saveFolder_.c_str());
    view_.Repaint();
    return true;
}

std::string CTorvaLauncherDlg::PickerTitle() const
{
    // Whole megabytes, rounded down: 5000000 bytes show as 4MB.
    return Format(Tr("필요용량 : %lldMB"), static_cast<long long>(requiredSize_ / kMegabyte));
}

std::string CTorvaLauncherDlg::PickerStatusText(const std::string& folder)
{
    // An unknown amount of free space is shown as 0MB.
    uint64_t free = system_.FreeDiskBytes(ToNarrow(folder)).value_or(0);
    return Format(Tr("필요용량 : %lldMB\n남은용량 : %lldMB"), static_cast<long long>(requiredSize_ / kMegabyte),
                  static_cast<long long>(free / uint64_t(kMegabyte)));
}

std::string CTorvaLauncherDlg::SizeText(int64_t doneBytes, int64_t totalBytes)
{
    return Format("%lldMB | %lldMB", static_cast<long long>(doneBytes / kMegabyte),
                  static_cast<long long>(totalBytes / kMegabyte));
}

bool CTorvaLauncherDlg::IsUsableFolder(const std::string& folder)
{
    std::string path = WithTrailingSlash(folder);
    if (path == "/")
        return false;
    for (const char* systemFolder : kSystemFolders) {
        // The slash keeps the match to whole names: "/usr/local/" is refused, while "/usrdata/" is
        // not caught by "/usr".
        std::string inside = std::string(systemFolder) + "/";
        if (path.compare(0, inside.size(), inside) == 0)
            return false;
    }
    return true;
}

MessageAnswer CTorvaLauncherDlg::Ask(LauncherMessage id, std::string text, MessageButtons buttons, MessageIcon icon,
                                     bool owned)
{
    // At most one box at a time: a new one ends the one still open.
    if (openBoxes_ > 0)
        view_.CloseOpenMessage();
    // A counter and not a flag, because an earlier ShowMessage call can still be on the stack
    // while this one runs inside it.
    ++openBoxes_;
    MessageAnswer answer = view_.ShowMessage(MessageBoxRequest{id, std::move(text), buttons, icon, owned});
    --openBoxes_;
    // Once the application is ending, no caller sees a Yes or Retry, whatever was clicked.
    return ending_ ? MessageAnswer::kClosed : answer;
}

void CTorvaLauncherDlg::EndApplication()
{
    if (ending_)
        return;
    // Set before the view is told, so events that its reaction sets off are ignored. The job and
    // the library are released later, in Shutdown.
    ending_ = true;
    view_.EndApplication();
}

void CTorvaLauncherDlg::SetState(int state)
{
    // Entering the current state again changes nothing, which keeps the dots and their timer
    // running undisturbed.
    if (state == screen_.state)
        return;
    screen_.state = state;
    // Stopped for every change and started again below where needed, so the first dot comes a full
    // period after the new text.
    view_.StopTimer(LauncherTimer::kDots);
    screen_.visible = ControlsOfState(state);
    screen_.statusText = StatusTextOfState(state);
    screen_.progressHighlight = state == kStateDownloading || state == kStatePaused;
    if (state == kStateChoosingFolder)
        screen_.saveFolderLabel = Format(Tr("저장위치 | %s"), saveFolder_.c_str());
    if (StateHasDots(state))
        view_.StartTimer(LauncherTimer::kDots, kDotsPeriodMs);
    // Called when screen_ is complete, so the view already finds the new controls and texts.
    view_.StateEntered(state);
    view_.Repaint();
}

// Shared by the start button, the resume button and the retry after a full disk. On failure the
// job is deleted and the state stays as it was, so the user can press the same button again.
void CTorvaLauncherDlg::StartDownload()
{
    if (job_) {
        view_.DebugOutput("Exist Job!!!\n");
        return;
    }
    library_.ApplyServiceName();
    library_.CreateJob(&job_);
    ++startCount_;
    // Only the first job of this run is marked, and only if firstStart_ has not been cleared.
    if (startCount_ == 1 && firstStart_)
        library_.MarkFirstStart(job_);
    std::string folder = ToNarrow(saveFolder_);
    int result = DLR_OK;
    // The job's URLs as the library has them, for matching its file-done records.
    jobUrls_.clear();
    jobUrls_.reserve(fileList_.size());
    // A file the job refuses would be missing from it: no start then.
    for (const FileListEntry& entry : fileList_) {
        std::string url = ToNarrow(entry.url);
        result = library_.AddFile(job_, url.c_str(), folder.c_str());
        if (result != DLR_OK) {
            view_.DebugOutput("AddFile failed (" + std::to_string(result) + "): " + entry.url + "\n");
            break;
        }
        // Stored after AddFile has used the string, since the move empties it. The set holds the
        // narrow form, the one the file-done records are compared with.
        jobUrls_.insert(std::move(url));
    }
    if (result == DLR_OK)
        result = library_.StartJob(job_);
    if (result == DLR_OK) {
        SetState(kStateDownloading);
        return;
    }
    // The job did not start, so there is nothing to stop. It is cleared before the box opens,
    // because events running meanwhile must not find a deleted handle in job_.
    library_.DeleteJob(job_);
    job_ = nullptr;
    Ask(LauncherMessage::kStartFailed, Format(Tr("다운로드 시작이 실패하였습니다(0x%x)"), unsigned(result)),
        MessageButtons::kOk, MessageIcon::kNone);
}

void CTorvaLauncherDlg::DropJob()
{
    if (!job_)
        return;
    // Stopped before deletion. Clearing job_ then makes OnLibraryEvent discard this job's messages
    // that are still queued.
    library_.StopJob(job_);
    library_.DeleteJob(job_);
    job_ = nullptr;
}

void CTorvaLauncherDlg::StartInstaller()
{
    // The state comes first: a host hands its terminal or display over on entering it, before the
    // installer can start.
    SetState(kStateInstalling);
    // The thread is created once, so a second request, such as the install button used while the
    // completion question is open, starts no second installer.
    if (!installerRunner_) {
        // Kept apart from installerPath_, so that a later message names the path the thread was
        // really given.
        runnerPath_ = installerPath_;
        installerRunner_ = std::make_unique<qm::platform::Thread>();
        // Pointer, handle, flag and path are copied into locals for the lambda, which therefore
        // does not capture this.
        ILauncherSystem* host = &system_;
        qm::platform::WindowHandle window = window_;
        bool wait = options_.waitForInstaller;
        std::string path = runnerPath_;
        // The runner touches nothing of the window: it reports by posting, and Shutdown waits for it.
        bool started = installerRunner_->Start([host, window, wait, path] {
            InstallerOutcome outcome = InstallerOutcome::kStarted;
            // Stays -1 when the path is empty or the file is missing, as no program was run.
            int status = -1;
            if (path.empty())
                outcome = InstallerOutcome::kPathEmpty;
            else if (!host->FileExists(ToNarrow(path)))
                outcome = InstallerOutcome::kMissing;
            else if (host->StartInstaller(ToNarrow(path), wait, &status) != InstallerStart::kStarted)
                outcome = InstallerOutcome::kStartFailed;
            qm::platform::PostWindowMessage(window, kInstallerRunnerMessage, uintptr_t(outcome), intptr_t(status));
        });
        // A thread that cannot start reports through the same message, so OnInstallerOutcome is
        // the single place where this state ends.
        if (!started)
            qm::platform::PostWindowMessage(window_, kInstallerRunnerMessage, uintptr_t(InstallerOutcome::kStartFailed),
                                            -1);
    }
}

void CTorvaLauncherDlg::OnSizeNotice(DownloadLibJob job)
{
    // An empty read leaves the record as it is: keep what the window shows.
    DownloadLibSizeNotice notice{0, screen_.sizeTotalBytes};
    if (library_.GetSizeNotice(job, &notice) != DLR_OK)
        return;
    // Only the total is taken over; the done bytes come from progress events.
    screen_.sizeTotalBytes = notice.totalBytes;
    view_.Repaint();
}

void CTorvaLauncherDlg::OnProgress(DownloadLibJob job)
{
    DownloadLibJobProgress progress{};
    if (library_.GetJobProgress(job, &progress) != DLR_OK)
        return;
    // A total of zero shows 0 instead of dividing by it. The bar gets a fraction, so 1 of 3 bytes
    // is about 33.3, while the percent text uses the library's own whole number.
    screen_.progressValue =
        progress.totalBytes > 0 ? float(double(progress.doneBytes) / double(progress.totalBytes) * 100.0) : 0.0f;
    screen_.sizeDoneBytes = progress.doneBytes;
    screen_.sizeTotalBytes = progress.totalBytes;
    screen_.percentText = Format("%d%%", progress.percent);
    screen_.bytesPerSecond = progress.bytesPerSecond;
    screen_.secondsLeft = progress.secondsLeft;
    screen_.fileCount = progress.fileCount;
    screen_.filesDone = progress.filesDone;
    // strnlen stops at the end of the array, so a name that fills the field without a terminator
    // is still read within bounds.
    screen_.fileName = FromNarrow(std::string(progress.fileName, strnlen(progress.fileName, sizeof progress.fileName)));
    view_.Repaint();
}

void CTorvaLauncherDlg::OnFileDone(DownloadLibJob job)
{
    DownloadLibFileDone record{};
    if (library_.GetFileDone(job, &record) != DLR_OK)
        return;
    std::string text(record.text, strnlen(record.text, sizeof record.text));
    // The record is "URL,path". A URL may itself hold commas, so the path is what follows one of our own
    // URLs (the longest that matches), never what follows the first comma. Each comma, from the last,
    // ends a candidate: a lookup each, however many files the job has.
    std::string::size_type pathStart = 0;
    for (std::string::size_type comma = text.rfind(','); comma != std::string::npos && comma > 0;
         comma = text.rfind(',', comma - 1)) {
        ++urlLookups_;
        if (jobUrls_.count(text.substr(0, comma))) {
            pathStart = comma + 1;
            break;
        }
    }
    // Zero can stand for no match, because a match needs at least one character before its comma
    // and so gives 2 or more.
    if (pathStart == 0)
        return; // not one of the listed files
    std::string path = FromNarrow(text.substr(pathStart));
    if (path.empty())
        return;
    // A single listed file is the installer whatever its extension. Among several, the last
    // finished one with an accepted extension wins.
    if (fileList_.size() == 1 || HasInstallerExtension(path))
        installerPath_ = path;
    view_.FileDownloaded(path);
}

void CTorvaLauncherDlg::OnJobDone(DownloadLibJob job)
{
    DownloadLibJobResult result{};
    if (library_.GetJobResult(job, &result) != DLR_OK)
        return;
    // Dropped before the question, as events may run while the box is open and the finished job is
    // no longer needed.
    DropJob();
    // Set by hand, because the last progress event may have shown less than the full amount.
    screen_.progressValue = 100;
    screen_.percentText = "100%";
    downloadCompleted_ = true;
    SetState(kStateComplete);
    MessageAnswer answer =
        Ask(LauncherMessage::kCompletionQuestion, Tr("다운로드가 완료 되었습니다.\n지금 실행 하시겠습니까?"),
            MessageButtons::kYesNo, MessageIcon::kQuestion);
    // With any other answer the state stays complete and the install button remains usable.
    if (answer == MessageAnswer::kYes)
        StartInstaller();
}

void CTorvaLauncherDlg::OnJobMessage(DownloadLibJob job)
{
    int32_t length = 0;
    library_.GetMessageLength(job, &length);
    std::vector<char> text(length > 0 ? size_t(length) : 0, '\0');
    // Starts as DLM_NONE, so a read that leaves the record untouched ends in the default case. The
    // text is fetched along with the code, but only the code decides what is shown.
    DownloadLibJobMessage message{DLM_NONE, text.empty() ? nullptr : text.data()};
    library_.GetMessage(job, &message);
    switch (message.code) {
    case DLM_NO_DISK_SPACE:
        // Further disk-full messages are ignored while the dialog for the first is open.
        if (!diskDialogGuard_)
            DiskSpaceDialog(job);
        break;
    case DLM_NETWORK_LOST:
        Ask(LauncherMessage::kNetworkLost, Tr("고객님 PC의 네트워크 상태가 좋지 않습니다."), MessageButtons::kOk,
            MessageIcon::kWarning);
        break;
    case DLM_NETWORK_BACK:
        Ask(LauncherMessage::kNetworkBack, Tr("고객님 PC의 네트워크가 복구 되었습니다"), MessageButtons::kOk,
            MessageIcon::kInformation);
        break;
    case DLM_FAILED:
        Ask(LauncherMessage::kDownloadFailed, Tr("다운로드를 실패 했습니다.\n잠시 후에 다시 시도해 주십시요"),
            MessageButtons::kOk, MessageIcon::kNone);
        break;
    default:
        break;
    }
}

void CTorvaLauncherDlg::DiskSpaceDialog(DownloadLibJob job)
{
    diskDialogGuard_ = 1;
    int64_t needed = 0;
    // Must be read before DropJob, which deletes the job that knows the amount. On failure it
    // counts as 0, and HasFreeSpace then lets the retry through.
    if (library_.GetRemainingSize(job, &needed) != DLR_OK)
        needed = 0;
    DropJob();
    std::string narrowFolder = ToNarrow(saveFolder_);
    std::optional<std::string> disk = system_.MountPointOf(narrowFolder);
    // Without a known mount point the message names the save folder instead.
    std::string diskName = disk ? FromNarrow(*disk) : saveFolder_;
    for (;;) {
        MessageAnswer answer = Ask(LauncherMessage::kDiskSpace,
                                   Format(Tr("%s 디스크의 공간이 부족 합니다.\n필요공간 : %lldMB"), diskName.c_str(),
                                          static_cast<long long>(needed / kMegabyte)),
                                   MessageButtons::kRetryCancel, MessageIcon::kNone);
        if (answer == MessageAnswer::kRetry && !ending_) {
            // Still too little room: the same question is asked again, without creating a job that
            // would fill the disk once more.
            if (!HasFreeSpace(needed))
                continue;
            // Released before the new start, so that the new job can report a full disk in its
            // turn.
            diskDialogGuard_ = 0;
            firstStart_ = 0;
            StartDownload();
            return;
        }
        // Cancel and a closed box both end the application.
        diskDialogGuard_ = 0;
        EndApplication();
        return;
    }
}

bool CTorvaLauncherDlg::HasFreeSpace(int64_t needed)
{
    // Nothing left to store needs no room, so the disk is not asked.
    if (needed <= 0)
        return true;
    uint64_t free = system_.FreeDiskBytes(ToNarrow(saveFolder_)).value_or(0);
    // Strictly more is required: 100 bytes free for 100 needed is refused. Unknown free space
    // counts as 0 and is refused as well.
    return free > uint64_t(needed);
}

void CTorvaLauncherDlg::OnFileListReady()
{
    int64_t size = 0;
    library_.GetFileListSize(&size);
    std::string data;
    // A size that is zero, negative or above the cap leaves data empty, and the parser gets that
    // empty text.
    if (size > 0 && size <= kMaxFileListBytes) {
        data.assign(size_t(size), '\0');
        DownloadLibFileListData record{data.data(), size};
        // Data that cannot be read is no list at all, not a list of zero bytes.
        if (library_.GetFileListData(&record) != DLR_OK)
            data.clear();
    }
    FileListParse parse = ParseFileListBytes(data, baseUrl_);
    for (const std::string& line : parse.debugLines)
        view_.DebugOutput(line);
    // Checked before the entries are used, so one overlong line rejects the whole list and not
    // just its own entry.
    if (parse.status == FileListStatus::kLineTooLong) {
        Ask(LauncherMessage::kFileNameTooLong, Tr("너무 긴 파일명입니다."), MessageButtons::kOk, MessageIcon::kNone);
        EndApplication();
        return;
    }
    fileList_ = std::move(parse.entries);
    if (fileList_.empty()) {
        Ask(LauncherMessage::kFileListEmpty, Tr("파일목록 다운로드에 실패하였습니다(2)."), MessageButtons::kOk,
            MessageIcon::kError);
        EndApplication();
        return;
    }
    // Every entry must land in a file of its own: refused before anything starts, not skipped later.
    if (std::optional<std::string> refused = UnsaveableEntry(fileList_)) {
        // The refused entry's text is added below the message, so the user can see which one
        // caused it.
        Ask(LauncherMessage::kFileListUnsaveable, Tr("파일목록 다운로드에 실패하였습니다(2).\n") + *refused,
            MessageButtons::kOk, MessageIcon::kError);
        EndApplication();
        return;
    }
    for (const FileListEntry& entry : fileList_) {
        int result = library_.AddSizeCheckUrl(ToNarrow(entry.url).c_str());
        // One refused URL ends the whole start, since the required size would otherwise be missing
        // a file.
        if (result != DLR_OK) {
            Ask(LauncherMessage::kSizeCheckAddFailed, Format(Tr("파일크기 확인 실패(1)(0x%x)"), unsigned(result)),
                MessageButtons::kOk, MessageIcon::kError);
            EndApplication();
            return;
        }
    }
    int result = library_.StartSizeCheck();
    if (result != DLR_OK) {
        Ask(LauncherMessage::kSizeCheckStartFailed, Format(Tr("파일크기 확인 실패(2)(0x%x)"), unsigned(result)),
            MessageButtons::kOk, MessageIcon::kError);
        EndApplication();
        return;
    }
    // Entered only when the check is running; its done and failed events are accepted in this
    // state alone.
    SetState(kStateCheckingSizes);
}

void CTorvaLauncherDlg::OnResumeQuery(DownloadLibJob job)
{
    firstStart_ = 0;
    // On a later start, after a pause or a disk retry, the data on disk is continued without
    // asking; the user is asked on the first start only.
    if (startCount_ != 1) {
        library_.SetResume(job, 1);
        return;
    }
    MessageAnswer answer = Ask(LauncherMessage::kResumeQuestion, Tr("기존파일이 존재합니다.\n이어받기 하시겠습니까?"),
                               MessageButtons::kYesNo, MessageIcon::kQuestion);
    // No answer is given to the library once the application is ending; Shutdown removes the job.
    if (ending_)
        return;
    // The saved data is thrown away only on an explicit No: Escape or a closed box keeps it.
    library_.SetResume(job, answer == MessageAnswer::kNo ? 0 : 1);
}

void CTorvaLauncherDlg::OnSizeCheckDone()
{
    // Kept for the folder picker, which shows it as the space needed, and used as the total until
    // a job reports its own.
    requiredSize_ = library_.GetCheckedTotalSize();
    screen_.sizeDoneBytes = 0;
    screen_.sizeTotalBytes = requiredSize_;
    SetState(kStateChoosingFolder);
    view_.Repaint();
}

void CTorvaLauncherDlg::OnInstallerOutcome(InstallerOutcome outcome, int exitStatus)
{
    // A result without a thread, or one still queued after Shutdown, is ignored.
    if (!installerRunner_ || shutDown_)
        return;
    installerOutcome_ = outcome;
    installerExitStatus_ = exitStatus;
    // These boxes are the ones shown with owned set to false; the others in this dialog leave that
    // argument at its default.
    if (outcome == InstallerOutcome::kPathEmpty)
        Ask(LauncherMessage::kInstallerPathEmpty, Tr("실행파일 경로가 비어있습니다."), MessageButtons::kOk,
            MessageIcon::kNone, false);
    else if (outcome == InstallerOutcome::kMissing)
        Ask(LauncherMessage::kInstallerMissing,
            Format(Tr("해당 경로(%s)에 파일이 존재 하지 않습니다."), runnerPath_.c_str()), MessageButtons::kOk,
            MessageIcon::kNone, false);
    // Each outcome ends the application, after its box has closed if it had one. The outcome and
    // exit status are stored first, so they are in place when the view is told.
    EndApplication();
}
