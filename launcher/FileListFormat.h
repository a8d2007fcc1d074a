#pragma once
// The product's file list: plain text, one path relative to the list's own folder per line. Lists made on
// Korean Windows are in CP949; everything else is expected in UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct FileListEntry {
    std::string relativePath; // the line with "\" turned into "/"
    std::string url; // the base URL followed by the line with "\" turned into "/"
};

enum class FileListStatus {
    kOk,
    kEmpty, // no line named a file
    kLineTooLong, // a line of kMaxFileListLine + 1 bytes or more
};

struct FileListParse {
    FileListStatus status = FileListStatus::kEmpty;
    std::vector<FileListEntry> entries; // in the order of the lines
    std::vector<std::string> debugLines; // one per empty line between two line feeds
};

// The longest line accepted, in bytes, line feed not counted (a carriage return is).
inline constexpr size_t kMaxFileListLine = 259;

// The list as UTF-8: as it is when it already is valid UTF-8, else converted from CP949. nullopt when it
// is neither.
std::optional<std::string> FileListText(std::string_view bytes);

// The list URL up to and including its last "/"; nullopt when it has none.
std::optional<std::string> BaseUrlOf(const std::string& listUrl);

// The name an entry's file is saved under: the URL's text after its last "/" (as the download library
// takes it).
std::string SavedNameOf(const FileListEntry& entry);

// Whether every entry can be saved as a file of its own in one folder. An entry whose name is empty, "."
// or "..", or whose line holds a control byte (NUL included, as in a UTF-16 list read as text), cannot;
// neither can two entries whose names are equal ignoring ASCII case (as the library's file map compares
// them). nullopt when all can, else an English line naming the entry (or both entries).
std::optional<std::string> UnsaveableEntry(const std::vector<FileListEntry>& entries);

// Splits the list at every line feed (the text after the last one is the last line) and makes an entry of
// every line that is not empty once white space is trimmed from both ends. Stops at the first line longer
// than maxLine bytes.
FileListParse ParseFileList(std::string_view text, const std::string& baseUrl, size_t maxLine = kMaxFileListLine);

// The list as it came: the line rule counts the list's own bytes (a CP949 line grows in UTF-8), then the
// text is parsed as UTF-8 (FileListText). A list in neither set has no entry.
FileListParse ParseFileListBytes(std::string_view bytes, const std::string& baseUrl);
