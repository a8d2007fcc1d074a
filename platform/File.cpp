/*
 * Wraps one POSIX descriptor with a single owner: Open obtains it, a move hands it over and leaves
 * -1 behind, and Close or the destructor gives it up. Read, Write and Sync fail with EBADF on a
 * file that is not open, and they repeat a call that a signal interrupted.
 */
#include "platform/File.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace qm::platform {

File::~File()
{
    // The result is dropped here, so a caller that must know of a late write error calls Close
    // itself first.
    Close();
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept
{
    // Without this test, moving a file onto itself would close its descriptor and leave it not
    // open.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int OpenFlags(FileMode mode)
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case FileMode::Read:
        flags |= O_RDONLY;
        break;
    case FileMode::Write:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case FileMode::Append:
        flags |= O_WRONLY | O_CREAT | O_APPEND;
        break;
    case FileMode::CreateNew:
        // O_EXCL joins the existence check and the creation in one step, so two processes cannot
        // both create the path.
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        break;
    case FileMode::Update:
        flags |= O_RDWR | O_CREAT;
        break;
    }
    return flags;
}

File File::Open(const std::string& path, FileMode mode, unsigned permissions)
{
    int flags = OpenFlags(mode);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    } while (fd < 0 && errno == EINTR);
    return File(fd);
}

bool File::Sync()
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    int result;
    do {
        result = ::fdatasync(fd_);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool File::Write(const void* data, size_t size)
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // A write may take fewer bytes than asked: if 4 of 10 are taken, next moves on by 4 and 6
        // remain.
        ssize_t written = ::write(fd_, next, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            // A regular file never does this; treat it as the disk having no room rather than spin.
            errno = ENOSPC;
            return false;
        }
        next += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

long File::Read(void* data, size_t size)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t got;
    do {
        // One successful read is enough, so a count below size is passed on as it is and does not
        // by itself mean the end.
        got = ::read(fd_, data, size);
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

bool File::Close()
{
    if (fd_ < 0)
        return true;
    // Linux releases the descriptor even when close fails, EINTR included: never retry it.
    int result = ::close(std::exchange(fd_, -1));
    return result == 0;
}

} // namespace qm::platform
