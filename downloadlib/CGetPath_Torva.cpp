/*
 * Builds the program's paths step by step, each longer path starting from the shorter one above
 * it. The base is the application-data folder, or the running program's own folder when there is
 * none.
 */
#include "downloadlib/CGetPath_Torva.h"

#include "platform/FileSystem.h"
#include "settings/Places.h"

#include <new>

namespace {

void EndWithSeparator(std::string& folder)
{
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
}

} // namespace

std::string GetAppDataFolder()
{
    return qm::places::AppDataFolder();
}

std::string GetBaseFolder()
{
    std::string folder = GetAppDataFolder();
    if (folder.empty()) {
        folder = qm::platform::ExecutablePath();
        // Cuts off the program's name: "/opt/app/run" becomes "/opt/app", then "/opt/app/".
        std::string::size_type slash = folder.rfind('/');
        if (slash != std::string::npos)
            folder.erase(slash);
        EndWithSeparator(folder);
    }
    return folder;
}

void CGetPath_Torva::GetRootPath(kmCString& out)
{
    out.Assign(qm::places::RootFolderIn(GetBaseFolder()).c_str());
}

void CGetPath_Torva::GetDownloaderPath(kmCString& out)
{
    // Through GetRootPath, so that a moved root moves every path below it.
    GetRootPath(out);
    out.Append(qm::places::kDownloaderFolderName);
}

void CGetPath_Torva::GetEnginePath(kmCString& out)
{
    GetDownloaderPath(out);
    out.Append(qm::places::kEngineProgramFileName);
}

CGetPath_Torva& CGetPath_Torva::Global()
{
    // Raw static storage registers no destructor for process exit; the static pointer below makes
    // construction happen just once, even with several threads arriving.
    alignas(CGetPath_Torva) static unsigned char storage[sizeof(CGetPath_Torva)];
    static CGetPath_Torva* instance = new (storage) CGetPath_Torva();
    return *instance;
}
