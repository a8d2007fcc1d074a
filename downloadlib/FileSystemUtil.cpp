#include "downloadlib/FileSystemUtil.h"

#include "platform/FileSystem.h"
#include "platform/Folder.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The folders a path's prefixes name, up to its last "/"; empty when it has none below the root.
std::string PrefixFolders(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash + 1);
}

} // namespace

int EnsureDirectoryPath(const std::string& path)
{
    if (path.empty())
        return 0;
    if (qm::platform::PathExists(path))
        return 1;
    std::string folders = PrefixFolders(path);
    return folders.empty() || qm::platform::MakeDirectories(folders) ? 1 : 0;
}

void CreatePrefixFolders(const std::string& path)
{
    std::string folders = PrefixFolders(path);
    if (!folders.empty())
        qm::platform::MakeDirectories(folders);
}

int GetDiskFreeBytes(const std::string& path, uint64_t& out)
{
    if (std::optional<uint64_t> free = qm::platform::FreeDiskBytes(path))
        out = *free;
    return 0;
}

int HasFreeDiskSpace(const std::string& path, int64_t needed)
{
    if (needed <= 0)
        return 1;
    uint64_t free = qm::platform::FreeDiskBytes(path).value_or(0);
    return free > static_cast<uint64_t>(needed) ? 1 : 0;
}

namespace {

// What a regular file holds on the disk: its allocated blocks, never more than its length (a sparse
// file's unwritten holes free nothing).
uint64_t BytesOnDisk(const qm::platform::Folder& folder, const std::string& name)
{
    struct stat info {};
    if (name.empty() || name.find('/') != std::string::npos ||
        ::fstatat(folder.Descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return 0;
    uint64_t allocated = uint64_t(info.st_blocks) * 512u;
    return std::min<uint64_t>(allocated, uint64_t(std::max<off_t>(info.st_size, 0)));
}

} // namespace

uint64_t ReplaceableBytes(const qm::platform::Folder& folder, const std::string& name)
{
    if (!folder.IsOpen() || name.empty())
        return 0;
    return BytesOnDisk(folder, name) + BytesOnDisk(folder, name + kPartialSuffix);
}

uint64_t ReplaceableBytes(const std::string& folder, const std::string& name)
{
    return ReplaceableBytes(qm::platform::Folder::Open(folder), name);
}
