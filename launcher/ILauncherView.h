#pragma once
// What the launcher's workflow (CTorvaLauncherDlg) asks of the host that shows it: message boxes, the
// folder picker, drawing, timers and ending the application. The GTK window and the terminal host each
// implement it; the workflow itself is written once, in the controller.
//
// Every operation is called on the host's user-interface thread, the thread that runs the host window's
// loop. Texts are UTF-8.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

enum class MessageButtons { kOk, kYesNo, kRetryCancel };
enum class MessageIcon { kNone, kError, kWarning, kInformation, kQuestion };
// kClosed: the box was ended without a choice (another box replaced it, or the application is ending).
enum class MessageAnswer { kOk, kYes, kNo, kRetry, kCancel, kClosed };

// Which message a box shows, so that a host can tell them apart without comparing texts.
enum class LauncherMessage {
    kBaseUrlError,
    kInitializeFailed,
    kFileListRequestFailed,
    kFileListFailed, // the list could not be fetched
    kFileListEmpty, // the list holds no entry (or could not be read)
    kFileNameTooLong,
    kSizeCheckAddFailed,
    kSizeCheckStartFailed,
    kSizeCheckFailed,
    kStartFailed,
    kPauseQuestion,
    kResumeQuestion,
    kCompletionQuestion,
    kNetworkLost,
    kNetworkBack,
    kDownloadFailed,
    kDiskSpace, // Retry / Cancel
    kFolderTooLong,
    kFolderUnusable,
    kInstallerRunning, // a close request while the installer starts
    kCloseDownloadQuestion,
    kCloseQuestion,
    kInstallerPathEmpty,
    kInstallerMissing,
    kFileListUnsaveable, // an entry cannot be saved as a file of its own
};

struct MessageBoxRequest {
    LauncherMessage id;
    std::string text;
    MessageButtons buttons = MessageButtons::kOk;
    MessageIcon icon = MessageIcon::kNone;
    bool owned = true; // false: a box of the installer runner, shown without an owner window
};

enum class LauncherTimer { kRedraw = 0, kDots = 1 };

class ILauncherView {
public:
    virtual ~ILauncherView() = default;

    // A modal box titled "퀼마크" with the request's text, buttons and icon; returns the answer. The host
    // runs its loop meanwhile, so events keep arriving and may show a box of their own (the controller
    // first ends the open one with CloseOpenMessage). A box whose application is ending answers kClosed.
    virtual MessageAnswer ShowMessage(const MessageBoxRequest& box) = 0;

    // Ends the innermost open box with kClosed; its ShowMessage returns once control comes back to it.
    virtual void CloseOpenMessage() = 0;

    // The folder picker: title, the folder selected at first, and the text to show under the picker for
    // a selected folder (the two sizes). The chosen folder, or nullopt when the user cancelled.
    virtual std::optional<std::string> PickFolder(const std::string& title, const std::string& current,
                                                  const std::function<std::string(const std::string&)>& statusFor) = 0;

    // The screen model changed: draw it again.
    virtual void Repaint() = 0;

    // A new screen state was entered (after the screen model was updated).
    virtual void StateEntered(int state) = 0;

    // A periodic timer; each expiry calls CTorvaLauncherDlg::OnTimer with the id. Starting a running timer
    // restarts it.
    virtual void StartTimer(LauncherTimer id, uint32_t periodMs) = 0;
    virtual void StopTimer(LauncherTimer id) = 0;

    // Ends the application: the host leaves its loop (every open box answers kClosed on the way out) and
    // then calls CTorvaLauncherDlg::Shutdown.
    virtual void EndApplication() = 0;

    // A diagnostic line for developers (one text, ending in a line feed).
    virtual void DebugOutput(const std::string& text) = 0;

    // A file of the running job has arrived whole at this path. Hosts that list files may show it.
    virtual void FileDownloaded(const std::string& path) { (void)path; }

protected:
    ILauncherView() = default;
};
