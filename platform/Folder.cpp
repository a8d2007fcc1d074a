/*
 * Works on the files of one directory through its open descriptor, so names keep resolving there
 * even if the directory's path is later renamed. Open or OpenParentOf yields the descriptor, which
 * a Folder solely owns and closes. The methods that take a name check that it is a single
 * component, then pass it to a system call relative to that descriptor.
 */
#include "platform/Folder.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace qm::platform {

namespace {

bool IsOneComponent(const std::string& name)
{
    // An embedded NUL is refused because c_str() would end there and the kernel would act on a
    // shorter name than the one checked.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

FileIdentity FromStat(const struct stat& info)
{
    FileIdentity identity;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    // Widened before multiplying so the product is computed in 64 bits; 2 s and 5 ns give
    // 2000000005.
    identity.modifiedNs = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    identity.regular = S_ISREG(info.st_mode);
    return identity;
}

// openat2 refuses a link anywhere in the name and anything outside the folder; kernels before 5.6 lack
// it, and O_NOFOLLOW on a single component gives the same guarantee there.
int OpenBeneath(int folder, const std::string& name, int flags, unsigned permissions)
{
    open_how how{};
    how.flags = uint64_t(flags | O_NOFOLLOW);
    // openat2 rejects a nonzero mode when O_CREAT is absent, whereas openat simply ignores it.
    how.mode = (flags & O_CREAT) ? permissions : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
        if (fd >= 0)
            return int(fd);
        if (errno == EINTR)
            continue;
        // Other errors, such as ELOOP for a link, are final; only a call that is missing or
        // forbidden goes on to openat.
        if (errno != ENOSYS && errno != EPERM)
            return -1;
        break; // no openat2 here (or a filter forbids it)
    }
    int fd;
    do {
        fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(permissions));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

std::optional<FileIdentity> IdentityOf(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return FromStat(info);
}

Folder::~Folder()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept
{
    // Self-assignment would otherwise close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Folder Folder::Open(const std::string& path)
{
    Folder folder;
    do {
        // An empty path means the current directory, and O_DIRECTORY makes anything but a
        // directory fail. On failure fd_ stays -1, with which the relative calls fail instead of
        // using the current directory.
        folder.fd_ = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (folder.fd_ < 0 && errno == EINTR);
    return folder;
}

Folder Folder::OpenParentOf(const std::string& path, std::string* name)
{
    std::string::size_type slash = path.rfind('/');
    // "c.bin" gives "." and "c.bin"; "/c.bin" gives "/" and "c.bin"; "a/b/" gives "a/b" and an
    // empty name, which OpenFile, Rename and Remove refuse with EINVAL.
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (name)
        *name = slash == std::string::npos ? path : path.substr(slash + 1);
    return Open(parent);
}

File Folder::OpenFile(const std::string& name, FileMode mode, unsigned permissions) const
{
    if (!IsOneComponent(name)) {
        errno = EINVAL;
        return File();
    }
    int fd = OpenBeneath(fd_, name, OpenFlags(mode), permissions);
    // A link opened with O_NOFOLLOW and O_CREAT without O_EXCL answers EEXIST on some kernels.
    if (fd < 0 && errno == EEXIST && mode != FileMode::CreateNew) {
        // Looks at the entry itself to tell a link from other causes. EEXIST is put back
        // otherwise, since fstatat may have changed errno.
        struct stat info {};
        if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
            errno = kErrorIsLink;
        else
            errno = EEXIST;
    }
    return File(fd);
}

bool Folder::Rename(const std::string& from, const std::string& to) const
{
    if (!IsOneComponent(from) || !IsOneComponent(to)) {
        errno = EINVAL;
        return false;
    }
    return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0;
}

bool Folder::Remove(const std::string& name) const
{
    if (!IsOneComponent(name)) {
        errno = EINVAL;
        return false;
    }
    // With flags 0 unlinkat removes no directory.
    return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

std::optional<FileIdentity> Folder::Identity(const std::string& name) const
{
    struct stat info {};
    if (!IsOneComponent(name) || ::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return FromStat(info);
}

} // namespace qm::platform
