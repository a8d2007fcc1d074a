/*
 * Answers the launcher's questions about folders, disks and files and starts the installer, mostly
 * by passing them on to the platform layer and std::filesystem. It keeps no state between calls.
 * Failures come back as values (an empty optional, the unchanged path, false, kFailed), and the
 * filesystem calls that take an error code do not throw for a file system error.
 */
#include "launcher/CLauncherSystem.h"

#include "platform/FileSystem.h"
#include "platform/Process.h"

#include <filesystem>
#include <system_error>

std::string CLauncherSystem::DefaultSaveFolder()
{
    std::string downloads = qm::platform::DownloadFolder();
    if (downloads.empty()) {
        // No home folder at all: the current folder is the only place this user surely knows.
        std::error_code error;
        downloads = std::filesystem::current_path(error).string();
    }
    // Either source may lack the closing slash; "/home/u/Downloads" becomes "/home/u/Downloads/"
    // before the subfolder is added.
    if (downloads.empty() || downloads.back() != '/')
        downloads += '/';
    return downloads + "Quillmark/";
}

std::string CLauncherSystem::ExecutableBaseName()
{
    std::filesystem::path self(qm::platform::ExecutablePath());
    return self.stem().string();
}

std::optional<uint64_t> CLauncherSystem::FreeDiskBytes(const std::string& path)
{
    return qm::platform::FreeDiskBytes(path);
}

std::optional<std::string> CLauncherSystem::MountPointOf(const std::string& path)
{
    return qm::platform::MountPointOf(path);
}

std::string CLauncherSystem::ResolvedPath(const std::string& path)
{
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    // weakly_canonical resolves the part of the path that exists and keeps the rest, so a folder
    // not created yet still has its links followed.
    return error ? path : resolved.string();
}

bool CLauncherSystem::FileExists(const std::string& path)
{
    std::error_code error;
    // A directory or an unreadable path gives false, like a missing file.
    return std::filesystem::is_regular_file(path, error);
}

InstallerStart CLauncherSystem::StartInstaller(const std::string& path, bool waitForExit, int* exitStatus)
{
    // Set first, so -1 remains when nothing was waited for: a failed start, a desktop handler, or
    // waitForExit being false.
    if (exitStatus)
        *exitStatus = -1;
    // A file that is not a native program goes to the desktop's handler, where waitForExit has no
    // effect.
    if (!qm::platform::IsNativeExecutable(path))
        return qm::platform::OpenWithDesktopHandler(path) ? InstallerStart::kStarted : InstallerStart::kFailed;
    // A downloaded file carries no execute bit; starting fails by itself if this does.
    qm::platform::MakeExecutableForUser(path);
    qm::platform::ProcessId pid = qm::platform::StartProgram(path);
    if (pid < 0)
        return InstallerStart::kFailed;
    // A started process is either waited for or released here, since its id is not handed to the
    // caller.
    if (waitForExit) {
        int status = qm::platform::WaitForProgram(pid);
        if (exitStatus)
            *exitStatus = status;
    } else
        qm::platform::ReleaseProgram(pid);
    return InstallerStart::kStarted;
}
