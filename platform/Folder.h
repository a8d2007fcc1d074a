#pragma once
// A folder held open by its descriptor, for creating, renaming and removing the files directly inside it
// without ever following a link in its place. A save folder may be shared with other users (a 0777 or
// sticky folder): a link planted under a file's name must never make us write through it to a file of
// the user's. The folder itself is opened as the user named it (links in its own path are theirs).
// Names are one path component: no "/", not empty, not "." or "..". Failures leave the reason in
// LastError() (FileSystem.h); a link in the way is kErrorIsLink.

#include "platform/File.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

namespace qm::platform {

inline constexpr int kErrorIsLink = ELOOP;

// What identifies a file's contents as we left them: a change of any field means someone else wrote,
// replaced or truncated it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0; // modification time, nanoseconds since the epoch
    bool regular = false; // a plain file (not a link, folder or device)

    bool operator==(const FileIdentity&) const = default;
};

// The identity of an open file.
std::optional<FileIdentity> IdentityOf(int fd);

class Folder {
public:
    Folder() = default;
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Not open on failure.
    static Folder Open(const std::string& path);
    // The folder of a path's last component, and that component: "/a/b/c.bin" → "/a/b", "c.bin".
    static Folder OpenParentOf(const std::string& path, std::string* name);

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }

    // A file directly inside the folder; a link under that name is never followed (kErrorIsLink).
    File OpenFile(const std::string& name, FileMode mode, unsigned permissions = 0644) const;
    // Renames within the folder. A link at `to` is replaced itself, its target untouched.
    bool Rename(const std::string& from, const std::string& to) const;
    // Removes a file or a link (the link itself). A missing name fails with kErrorNotFound.
    bool Remove(const std::string& name) const;
    // The entry under the name, not following a link (a link answers regular = false).
    std::optional<FileIdentity> Identity(const std::string& name) const;

private:
    int fd_ = -1;
};

} // namespace qm::platform
