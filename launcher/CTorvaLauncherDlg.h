#pragma once
// The launcher's workflow, independent of how it is shown: it starts the download library, fetches the
// file list, has every file's size checked, lets the user choose the save folder, runs the download with
// pause and resume, reacts to every library event, and finally runs the installer that came down.
//
// A host owns one controller and one window (a platform window handle) whose messages it hands to
// OnWindowMessage; it implements ILauncherView for boxes, drawing and timers, turns its input into the
// button operations below, and reads Screen() to draw. Everything runs on the host's thread except the
// installer runner, which talks to the controller only by posting to the window.
//
// Message boxes run the host's loop, so any operation may be re-entered while one is open. Every
// operation re-checks the state after a box returned, and does nothing more once the application is
// ending.

#include "launcher/FileListFormat.h"
#include "launcher/ILauncherLibrary.h"
#include "launcher/ILauncherSystem.h"
#include "launcher/ILauncherView.h"
#include "launcher/LauncherScreen.h"
#include "platform/MessageLoop.h"
#include "platform/Thread.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

struct LauncherOptions {
    std::string fileListUrl;
    // The installer runner returns only once the installer it started has ended (a terminal host that
    // shares its terminal with the installer); otherwise it returns as soon as it has started it.
    bool waitForInstaller = false;
    // The 240-byte rule holds for the default folder too, checked at the start (the window: a long
    // home folder would make paths the engine's records cannot carry). The terminal host keeps it for
    // the folder given on its command line.
    bool checkDefaultFolderLength = false;
};

class CTorvaLauncherDlg {
public:
    // Posted by the installer runner to the window; wparam is an InstallerOutcome, lparam the status a
    // waited-for installer ended with (-1 when it was not waited for or cannot be known).
    static constexpr uint32_t kInstallerRunnerMessage = WM_DOWNLOADLIB_EVENT + 1;

    enum class InstallerOutcome : uintptr_t { kStarted, kPathEmpty, kMissing, kStartFailed };

    // The three interfaces outlive the controller.
    CTorvaLauncherDlg(ILauncherView& view, ILauncherLibrary& library, ILauncherSystem& system, LauncherOptions options);
    ~CTorvaLauncherDlg(); // Shutdown()
    CTorvaLauncherDlg(const CTorvaLauncherDlg&) = delete;
    CTorvaLauncherDlg& operator=(const CTorvaLauncherDlg&) = delete;

    // Starts the library with the window and asks for the file list. On failure it shows why and ends
    // the application (false).
    bool Initialize(qm::platform::WindowHandle window);
    // The window is closing, for whatever reason: stops the job, ends the library, waits for the
    // installer runner. Idempotent.
    void Shutdown();

    // The window's messages; false for a message that is not the controller's.
    bool OnWindowMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);
    void OnLibraryEvent(int code, DownloadLibJob job);
    void OnTimer(LauncherTimer timer);

    // The buttons; each does nothing unless it is shown in the current state.
    void OnStartButton();
    void OnPauseButton();
    void OnResumeButton();
    void OnInstallButton();
    void OnChangeFolderButton();
    // The close button, or the window manager's close: asks first (and refuses while installing).
    void RequestClose();

    // The save-folder rules for a folder the user chose: false, after showing why, when the folder is
    // refused (or the state is not the folder choice). Accepted, it becomes the save folder.
    bool ApplySaveFolder(const std::string& folder);
    // The picker's title and the text under it for a selected folder.
    std::string PickerTitle() const;
    std::string PickerStatusText(const std::string& folder);

    const LauncherScreen& Screen() const { return screen_; }
    int State() const { return screen_.state; }
    const std::string& SaveFolder() const { return saveFolder_; }
    const std::string& InstallerPath() const { return installerPath_; }
    int64_t RequiredSize() const { return requiredSize_; }
    const std::vector<FileListEntry>& FileList() const { return fileList_; }
    DownloadLibJob Job() const { return job_; }
    // A download reached its end (event 516) at some point.
    bool DownloadCompleted() const { return downloadCompleted_; }
    bool Ending() const { return ending_; }
    // How the installer runner ended; kStarted until it reported.
    InstallerOutcome InstallerResult() const { return installerOutcome_; }
    // How many candidate URLs the file-done records were looked up under, over the controller's life: a
    // record costs one lookup per comma in its text, whatever the job's size.
    uint64_t UrlLookups() const { return urlLookups_; }
    // The status a waited-for installer ended with; -1 while unknown.
    int InstallerExitStatus() const { return installerExitStatus_; }

    // "%lldMB | %lldMB" of a size text, in whole megabytes.
    static std::string SizeText(int64_t doneBytes, int64_t totalBytes);
    // Whether a folder (ending in "/") may hold the files: not the root, nothing inside a system folder.
    static bool IsUsableFolder(const std::string& folder);

private:
    // Every listed file's path in the folder stays within 240 bytes.
    bool FitsEveryFile(const std::string& folder) const;
    MessageAnswer Ask(LauncherMessage id, std::string text, MessageButtons buttons, MessageIcon icon,
                      bool owned = true);
    void EndApplication();
    void SetState(int state);
    void StartDownload();
    void DropJob();
    void StartInstaller();

    void OnSizeNotice(DownloadLibJob job);
    void OnProgress(DownloadLibJob job);
    void OnFileDone(DownloadLibJob job);
    void OnJobDone(DownloadLibJob job);
    void OnJobMessage(DownloadLibJob job);
    void OnFileListReady();
    void OnResumeQuery(DownloadLibJob job);
    void OnSizeCheckDone();
    void OnInstallerOutcome(InstallerOutcome outcome, int exitStatus);
    void DiskSpaceDialog(DownloadLibJob job);
    bool HasFreeSpace(int64_t needed);

    ILauncherView& view_;
    ILauncherLibrary& library_;
    ILauncherSystem& system_;
    LauncherOptions options_;

    qm::platform::WindowHandle window_ = 0;
    LauncherScreen screen_;
    DownloadLibJob job_ = nullptr;
    int firstStart_ = 1;
    int startCount_ = 0;
    std::string saveFolder_;
    std::string installerPath_;
    int64_t requiredSize_ = 0;
    int diskDialogGuard_ = 0;
    std::string baseUrl_;
    std::vector<FileListEntry> fileList_;
    std::unordered_set<std::string> jobUrls_; // the started job's URLs in the library's text
    uint64_t urlLookups_ = 0;
    std::unique_ptr<qm::platform::Thread> installerRunner_;
    std::string runnerPath_;

    int openBoxes_ = 0;
    bool initialized_ = false;
    bool libraryStarted_ = false;
    bool shutDown_ = false;
    bool ending_ = false;
    bool downloadCompleted_ = false;
    InstallerOutcome installerOutcome_ = InstallerOutcome::kStarted;
    int installerExitStatus_ = -1;
};
