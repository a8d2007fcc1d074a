/*
 * Fills a temporary file beside the target and renames it into place on Commit. A non-empty
 * temporary_ means this object still has a file to remove; a move hands that duty over, and Commit
 * or Discard ends it. Destruction and move assignment both go through Discard.
 */
#include "platform/ReplacingFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::platform {

ReplacingFile::~ReplacingFile()
{
    Discard();
}

// A plain move may leave text in the source string, and the source's destructor would then unlink
// the file now owned here.
ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : file_(std::move(other.file_)), target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, std::string())), permissions_(other.permissions_)
{
}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept
{
    if (this != &other) {
        Discard();
        file_ = std::move(other.file_);
        target_ = std::move(other.target_);
        temporary_ = std::exchange(other.temporary_, std::string());
        permissions_ = other.permissions_;
    }
    return *this;
}

ReplacingFile ReplacingFile::Begin(const std::string& target, unsigned permissions)
{
    ReplacingFile result;
    if (target.empty() || target.back() == '/') {
        errno = EISDIR;
        return result;
    }
    // Same folder, so the rename stays on one file system and is atomic. A short fixed name keeps
    // within the name length limit whatever the target is called.
    std::string::size_type slash = target.rfind('/');
    // "/etc/a.conf" gives "/etc/", while a bare "a.conf" gives an empty folder and so a relative
    // temporary name.
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string pattern = folder + ".qm-new-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return result;
    result.file_ = File(fd);
    result.temporary_.assign(name.data());
    result.target_ = target;
    result.permissions_ = permissions;
    return result;
}

bool ReplacingFile::Commit()
{
    if (!file_.IsOpen()) {
        errno = EBADF;
        return false;
    }
    int fd = file_.Descriptor();
    // The data is synced and the close checked before the rename, so a failed write-back cannot
    // replace the good target.
    bool ok = ::fchmod(fd, static_cast<mode_t>(permissions_)) == 0 && ::fsync(fd) == 0 && file_.Close() &&
              ::rename(temporary_.c_str(), target_.c_str()) == 0;
    if (!ok) {
        // Discard's own calls may overwrite errno.
        int error = errno;
        Discard();
        errno = error;
        return false;
    }
    temporary_.clear();
    return true;
}

void ReplacingFile::Discard()
{
    file_.Close();
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

} // namespace qm::platform
