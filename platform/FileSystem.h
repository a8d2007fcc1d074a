#pragma once
// Files, folders and disk space in the system's own terms. Paths are narrow strings with "/" separators.
// Functions that can fail leave the system's error number for LastError().

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qm::platform {

// The error numbers callers test for.
inline constexpr int kErrorNotFound = ENOENT;
inline constexpr int kErrorAlreadyExists = EEXIST;
inline constexpr int kErrorDiskFull = ENOSPC;

// The error of the calling thread's last failed call.
int LastError();

// True when anything exists at the path (a file or a folder; links are followed).
bool PathExists(const std::string& path);

// Removes a file (not a folder). A missing file fails with kErrorNotFound.
bool RemoveFile(const std::string& path);

// Creates one folder; its parent must exist. An existing entry fails with kErrorAlreadyExists.
bool MakeDirectory(const std::string& path, unsigned permissions = 0755);

// Creates every folder the path names that is missing, outermost first (the umask applies). A name that
// exists already counts as done, whatever it is (a folder made by someone else at the same moment is as
// good): callers that need a folder check the end themselves. False when a folder could not be made. A
// doubled "/" names no folder of its own; a trailing "/" is allowed.
bool MakeDirectories(const std::string& path, unsigned permissions = 0755);

// A whole file, at most maxBytes of it; nullopt when it cannot be read.
std::optional<std::string> ReadFileContents(const std::string& path, size_t maxBytes);

// The bytes this user can still write on the file system that holds the path, or would hold it: a path
// that does not exist yet is measured at its nearest existing ancestor. nullopt when even that fails.
std::optional<uint64_t> FreeDiskBytes(const std::string& path);

// The mount point of that same file system ("/", "/home", ...), for telling the user which disk is
// full. nullopt when it cannot be found.
std::optional<std::string> MountPointOf(const std::string& path);

// The user's application-data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. No trailing "/". Empty when there is no home folder.
std::string AppDataFolder();

// The user's download folder: XDG_DOWNLOAD_DIR from user-dirs.dirs in $XDG_CONFIG_HOME (when absolute)
// or $HOME/.config, else $HOME/Download. No trailing "/". Empty when there is no home folder.
std::string DownloadFolder();

// The absolute path of the running program; empty when it cannot be read.
std::string ExecutablePath();

} // namespace qm::platform
