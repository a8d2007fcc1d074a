#pragma once
// Small file-system helpers of the library. Paths use "/"; a folder path ends in "/".

#include <cstdint>
#include <string>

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
