#include "downloadlib/CGetPath_Torva.h"

#include "platform/FileSystem.h"

#include <new>

const char* const kEngineProgramFileName = "tvDownload.exe";

namespace {

void EndWithSeparator(std::string& folder)
{
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
}

} // namespace

std::string GetAppDataFolder()
{
    std::string folder = qm::platform::AppDataFolder();
    EndWithSeparator(folder);
    return folder;
}

std::string GetBaseFolder()
{
    std::string folder = GetAppDataFolder();
    if (folder.empty()) {
        folder = qm::platform::ExecutablePath();
        std::string::size_type slash = folder.rfind('/');
        if (slash != std::string::npos)
            folder.erase(slash);
        EndWithSeparator(folder);
    }
    return folder;
}

void CGetPath_Torva::GetRootPath(kmCString& out)
{
    std::string root = GetBaseFolder() + "Torva/";
    out.Assign(root.c_str());
}

void CGetPath_Torva::GetDownloaderPath(kmCString& out)
{
    GetRootPath(out);
    out.Append("tvDownloader/");
}

void CGetPath_Torva::GetEnginePath(kmCString& out)
{
    GetDownloaderPath(out);
    out.Append(kEngineProgramFileName);
}

CGetPath_Torva& CGetPath_Torva::Global()
{
    alignas(CGetPath_Torva) static unsigned char storage[sizeof(CGetPath_Torva)];
    static CGetPath_Torva* instance = new (storage) CGetPath_Torva();
    return *instance;
}
