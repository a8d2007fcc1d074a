#pragma once
// Small file-system helpers of the library. Paths use "/"; a folder path ends in "/".

#include <cstdint>
#include <string>

namespace qm::platform {
class Folder;
}

// Beside a file NAME in its save folder, both download paths keep the bytes in transfer in NAME.qmpart
// (NAME itself appears only by a rename once every byte is written and flushed); the engine keeps its
// resume record in NAME.qmresume.
inline constexpr const char* kPartialSuffix = ".qmpart";
inline constexpr const char* kResumeRecordSuffix = ".qmresume";

// 1 when the path exists, or when every folder named by its prefixes up to its last "/" exists or could
// be created; 0 for an empty path or a folder that could not be created. The text after the last "/" is
// never created: a file path gets its folders, a folder path must end in "/" to be created whole.
int EnsureDirectoryPath(const std::string& path);

// Creates what it can of the path's prefix folders, as EnsureDirectoryPath does, ignoring failures.
void CreatePrefixFolders(const std::string& path);

// The bytes this user can still write on the file system that holds (or would hold) the path, into out;
// out is left alone when that cannot be measured. Always 0.
int GetDiskFreeBytes(const std::string& path, uint64_t& out);

// 1 when needed <= 0, or when strictly more than needed bytes are free there; equal is not enough.
int HasFreeDiskSpace(const std::string& path, int64_t needed);

// The disk bytes a download of NAME gives back when it replaces what is there: the partial file's and the
// finished file's blocks (regular files only; a link or a folder under those names gives nothing).
// Counted as free for that file, so a rerun after a full disk is not refused for its own bytes.
uint64_t ReplaceableBytes(const qm::platform::Folder& folder, const std::string& name);
// The same for a file given by its folder path (ending in "/") and name.
uint64_t ReplaceableBytes(const std::string& folder, const std::string& name);
