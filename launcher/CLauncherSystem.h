/*
 * Declares the launcher's system services without any fields of its own, which matters because the
 * dialog calls the same object from its window code and from the thread that starts the installer.
 */
#pragma once
// The launcher's system services on this machine, from the platform layer.

#include "launcher/ILauncherSystem.h"

class CLauncherSystem final : public ILauncherSystem {
public:
    std::string DefaultSaveFolder() override;
    std::string ExecutableBaseName() override;
    std::optional<uint64_t> FreeDiskBytes(const std::string& path) override;
    std::optional<std::string> MountPointOf(const std::string& path) override;
    std::string ResolvedPath(const std::string& path) override;
    bool FileExists(const std::string& path) override;
    InstallerStart StartInstaller(const std::string& path, bool waitForExit, int* exitStatus) override;
};
