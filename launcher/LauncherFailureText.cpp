/*
 * Decides whether a message box reports a failure and words the English line for it.
 * IsLauncherFailureBox judges the box by its buttons, icon and id; LauncherFailureText builds the
 * line from an id, the library's cause and the context's paths and URLs. Neither keeps state, so
 * they can be called in any order.
 */
#include "launcher/LauncherFailureText.h"

// The button set is tested first, because a box that asks something is normally no failure even
// when it carries the error icon. The disk space box is the exception. With a plain OK box, the
// listed ids count whatever their icon is.
bool IsLauncherFailureBox(const MessageBoxRequest& box)
{
    if (box.buttons != MessageButtons::kOk)
        return box.id == LauncherMessage::kDiskSpace;
    return box.icon == MessageIcon::kError || box.id == LauncherMessage::kDownloadFailed ||
           box.id == LauncherMessage::kStartFailed || box.id == LauncherMessage::kFileNameTooLong ||
           box.id == LauncherMessage::kBaseUrlError || box.id == LauncherMessage::kInstallerPathEmpty ||
           box.id == LauncherMessage::kInstallerMissing;
}

std::string LauncherFailureText(LauncherMessage id, const std::string& cause, const LauncherFailureContext& context)
{
    std::string text;
    // For most ids that use the cause, it replaces the fallback sentence whole; kInitializeFailed
    // instead appends it after a colon. Ids such as kBaseUrlError or kInstallerMissing ignore the
    // cause and speak from the context.
    switch (id) {
    case LauncherMessage::kBaseUrlError:
        text = "the file list URL " + context.fileListUrl + " has no folder part";
        break;
    case LauncherMessage::kInitializeFailed:
        text = "the download library could not start" + (cause.empty() ? std::string() : ": " + cause);
        break;
    case LauncherMessage::kFileListRequestFailed:
    case LauncherMessage::kFileListFailed:
        text = cause.empty() ? "the file list " + context.fileListUrl + " could not be fetched" : cause;
        break;
    case LauncherMessage::kFileListEmpty:
        text = "the file list " + context.fileListUrl + " names no file (or is neither UTF-8 nor CP949 text)";
        break;
    case LauncherMessage::kFileNameTooLong:
        text = "a line of the file list " + context.fileListUrl + " is longer than 259 bytes";
        break;
    case LauncherMessage::kSizeCheckAddFailed:
    case LauncherMessage::kSizeCheckStartFailed:
        text = "the size check could not start: a listed URL is not usable";
        break;
    case LauncherMessage::kSizeCheckFailed:
        text = cause.empty() ? "the size of a listed file could not be checked" : cause;
        break;
    case LauncherMessage::kStartFailed:
        text = cause.empty() ? "the download could not start in " + context.saveFolder : cause;
        break;
    case LauncherMessage::kDownloadFailed:
        text = cause.empty() ? "a file could not be downloaded to " + context.saveFolder : cause;
        break;
    case LauncherMessage::kFolderTooLong:
        text = "the save folder " + context.chosenFolder + " makes file paths longer than 240 bytes";
        break;
    case LauncherMessage::kFolderUnusable:
        text = "the save folder " + context.chosenFolder + " is the root or inside a system folder";
        break;
    case LauncherMessage::kInstallerPathEmpty:
        text = "no installer among the downloaded files";
        break;
    case LauncherMessage::kInstallerMissing:
        text = "the installer " + context.installerPath + " is not there any more";
        break;
    case LauncherMessage::kDiskSpace:
        text = cause.empty() ? "not enough free space in " + context.saveFolder : cause;
        break;
    // An id without wording of its own passes the cause through, so the result is empty when the
    // cause is.
    default:
        text = cause;
        break;
    }
    return text;
}
