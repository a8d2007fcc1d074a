/*
 * Turns the raw bytes of a file list into entries with a relative path and a URL, and tells
 * whether those entries can share one folder. ParseFileListBytes measures the lines in the raw
 * bytes, has FileListText settle the encoding, then passes the UTF-8 text to ParseFileList for
 * splitting. UnsaveableEntry is a separate step on the finished entries and compares the names
 * SavedNameOf cuts from their URLs. The functions keep no state between calls.
 */
#include "launcher/FileListFormat.h"

#include "launcher/Translation.h"
#include "platform/TextConversion.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// Compares plain characters because std::isspace depends on the locale and is undefined for
// negative char values, which UTF-8 bytes can be.
bool IsListSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsListSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsListSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string WithForwardSlashes(std::string_view text)
{
    std::string result(text);
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

// The entry as it can be shown on one line: control bytes and backslashes escaped.
std::string Shown(std::string_view text)
{
    std::string shown = "\"";
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test below
        // 0x20, so Korean text would be escaped.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown + "\"";
}

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters remain intact.
std::string AsciiLowerCased(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

std::string SavedNameOf(const FileListEntry& entry)
{
    std::string::size_type slash = entry.url.rfind('/');
    return slash == std::string::npos ? std::string() : entry.url.substr(slash + 1);
}

std::optional<std::string> UnsaveableEntry(const std::vector<FileListEntry>& entries)
{
    std::map<std::string, size_t> seen; // lower-cased name -> entry index
    for (size_t i = 0; i < entries.size(); ++i) {
        const FileListEntry& entry = entries[i];
        const std::string name = SavedNameOf(entry);
        const std::string where = "List entry " + std::to_string(i + 1) + " " + Shown(entry.relativePath);
        // Scans the whole path, not just the saved name. Trimming has already removed white space
        // at the ends, so a tab found here sits inside the line.
        for (char c : entry.relativePath) {
            auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f)
                return where + " cannot be saved: it holds a control character.";
        }
        if (name.empty() || name == "." || name == "..")
            return where + " cannot be saved: it names a folder, not a file.";
        // When the name is already present, emplace keeps the first index: "a/Data.pak" and
        // "b/data.PAK" both become "data.pak", and the message names entries 1 and 2.
        auto [found, added] = seen.emplace(AsciiLowerCased(name), i);
        if (!added)
            return "List entries " + std::to_string(found->second + 1) + " " +
                   Shown(entries[found->second].relativePath) + " and " + std::to_string(i + 1) + " " +
                   Shown(entry.relativePath) + " would be saved as the same file " + Shown(name) + ".";
    }
    return std::nullopt;
}

std::optional<std::string> FileListText(std::string_view bytes)
{
    if (qm::platform::IsValidUtf8(bytes))
        return std::string(bytes);
    return qm::platform::Cp949ToUtf8(bytes);
}

std::optional<std::string> BaseUrlOf(const std::string& listUrl)
{
    std::string::size_type slash = listUrl.rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    return listUrl.substr(0, slash + 1);
}

FileListParse ParseFileList(std::string_view text, const std::string& baseUrl, size_t maxLine)
{
    FileListParse parse;
    while (!text.empty()) {
        std::string_view::size_type feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
        // Only a truly empty line is logged; a lone carriage return gets past this and is skipped
        // after trimming.
        if (line.empty()) {
            parse.debugLines.push_back(qm::i18n::Tr("파일 URL 길이 오류 = 0\n"));
            continue;
        }
        if (line.size() > maxLine) {
            parse.status = FileListStatus::kLineTooLong;
            // Entries read so far are dropped, so a caller never gets a partial list.
            parse.entries.clear();
            return parse;
        }
        std::string_view name = Trimmed(line);
        if (name.empty())
            continue;
        std::string path = WithForwardSlashes(name);
        parse.entries.push_back(FileListEntry{path, baseUrl + path});
    }
    parse.status = parse.entries.empty() ? FileListStatus::kEmpty : FileListStatus::kOk;
    return parse;
}

FileListParse ParseFileListBytes(std::string_view bytes, const std::string& baseUrl)
{
    for (std::string_view rest = bytes; !rest.empty();) {
        std::string_view::size_type feed = rest.find('\n');
        // Without a line feed, find returns npos, and min then gives the length of the last line.
        if (std::min(feed, rest.size()) > kMaxFileListLine) {
            FileListParse parse;
            parse.status = FileListStatus::kLineTooLong;
            return parse;
        }
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    }
    std::optional<std::string> text = FileListText(bytes);
    if (!text)
        return FileListParse{};
    // The limit is off here because 100 Hangul syllables take 200 bytes in CP949 but 300 in UTF-8,
    // and would wrongly exceed 259.
    return ParseFileList(*text, baseUrl, std::string_view::npos);
}
