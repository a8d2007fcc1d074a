#pragma once
// What the launcher's workflow asks of the system besides the download library: folders, disk space and
// starting the installer. CLauncherSystem answers from the platform layer; tests script their own.
//
// FileExists and StartInstaller are called on the installer runner's thread, everything else on the
// host's thread.

#include <cstdint>
#include <optional>
#include <string>

enum class InstallerStart { kStarted, kFailed };

class ILauncherSystem {
public:
    virtual ~ILauncherSystem() = default;

    // Where files go unless the user chooses another folder; ends in "/".
    virtual std::string DefaultSaveFolder() = 0;
    // The running program's file name without folder and extension.
    virtual std::string ExecutableBaseName() = 0;
    // The bytes this user can still write where the path is (or would be); nullopt when unknown.
    virtual std::optional<uint64_t> FreeDiskBytes(const std::string& path) = 0;
    // The mount point of the file system that holds the path; nullopt when unknown.
    virtual std::optional<std::string> MountPointOf(const std::string& path) = 0;
    // The path with its existing part's symbolic links, "." and ".." resolved, for the folder rules.
    virtual std::string ResolvedPath(const std::string& path) = 0;

    virtual bool FileExists(const std::string& path) = 0;
    // Runs the installer: a native executable is made executable for the user and started, anything else
    // is opened with the desktop's handler. waitForExit: return only once a started program has ended,
    // with its status in exitStatus (the exit code, 128 + the signal that ended it, -1 when unknown).
    virtual InstallerStart StartInstaller(const std::string& path, bool waitForExit, int* exitStatus) = 0;

protected:
    ILauncherSystem() = default;
};
