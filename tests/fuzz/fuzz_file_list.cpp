// Feeds arbitrary bytes to the file-list reading: the text conversion (UTF-8 as it is, else CP949) and
// the line rules. Every entry must be a line of at most 259 bytes, trimmed, non-empty, without line
// feeds or backslashes, and its URL the base URL followed by its path.

#include "launcher/FileListFormat.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool IsListSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string base = "http://dl.test/Quillmark/Install/LocalInstaller/";
    std::optional<std::string> text = FileListText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!text)
        return 0;
    FileListParse parse = ParseFileList(*text, base);
    Check((parse.status == FileListStatus::kOk) == !parse.entries.empty());
    for (const FileListEntry& entry : parse.entries) {
        Check(!entry.relativePath.empty() && entry.relativePath.size() <= kMaxFileListLine);
        Check(!IsListSpace(entry.relativePath.front()) && !IsListSpace(entry.relativePath.back()));
        Check(entry.relativePath.find('\n') == std::string::npos);
        Check(entry.relativePath.find('\\') == std::string::npos);
        Check(entry.url == base + entry.relativePath);
        Check(text->find(entry.relativePath) != std::string::npos || text->find('\\') != std::string::npos);
    }
    return 0;
}
