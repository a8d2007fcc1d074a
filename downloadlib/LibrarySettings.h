#pragma once
// The library's built-in settings. Each can be overridden by an environment variable (for tests, demos
// and mirrors); the variable is read on every call.

#include <string>

namespace LibrarySettings {

// The variable that replaces the file-list URL.
inline constexpr const char* kFileListUrlVariable = "QUILLMARK_FILE_LIST_URL";

// The remote file list of the product.
std::string FileListUrl();

} // namespace LibrarySettings
