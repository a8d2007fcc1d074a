/*
 * Places archive entries below one folder and can take the whole extraction back. For each entry,
 * RelativePath turns the name into a path, MakeFolders prepares the way, and Begin hands out a
 * File that is filled by Write and put in place by Commit. Commit and MakeFolders record what they
 * change in written_ and madeFolders_, and the destructor works through those lists backwards
 * unless Keep was called first. A File points back to its target for the shared byte total and the
 * record, so the target must outlive it.
 */
#include "engine-client/ExtractionTarget.h"

#include "platform/TextConversion.h"
#include "settings/Places.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// Restarts from the first test after each cut, because a cut can expose a new drive or separator.
// "C:\a\..\b.txt" becomes "\a\..\b.txt", then "a\..\b.txt", then "b.txt". Each step shortens the
// name, so the loop ends. A trailing ".." as in "a/.." has no separator after it and stays;
// RelativePath refuses it.
std::string ReduceEntryName(std::string_view name)
{
    static constexpr std::string_view kClimbs[] = {"\\..\\", "\\../", "/../", "/..\\"};
    std::string reduced(name);
    for (;;) {
        if (reduced.size() >= 2 && reduced[1] == ':') {
            reduced.erase(0, 2);
            continue;
        }
        if (!reduced.empty() && (reduced[0] == '\\' || reduced[0] == '/')) {
            reduced.erase(0, 1);
            continue;
        }
        bool cut = false;
        for (std::string_view climb : kClimbs) {
            std::string::size_type at = reduced.find(climb);
            if (at != std::string::npos) {
                reduced.erase(0, at + climb.size());
                cut = true;
                break;
            }
        }
        if (cut)
            continue;
        if (reduced.size() >= 3 && reduced[0] == '.' && reduced[1] == '.' &&
            (reduced[2] == '\\' || reduced[2] == '/')) {
            reduced.erase(0, 3);
            continue;
        }
        return reduced;
    }
}

ExtractionTarget::ExtractionTarget(std::string folder) : folder_(std::move(folder))
{
    // The empty test comes first because back() needs at least one character.
    if (folder_.empty() || folder_.back() != '/')
        folder_ += '/';
}

ExtractionTarget::~ExtractionTarget()
{
    std::error_code ignored;
    if (kept_) {
        for (const Written& written : written_)
            if (!written.oldCopy.empty())
                fs::remove(written.oldCopy, ignored);
        return;
    }
    // Newest first, so a path written twice ends as it was before the first write.
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
        if (!it->oldCopy.empty())
            fs::rename(it->oldCopy, it->path, ignored);
        else if (!it->replaced)
            fs::remove(it->path, ignored);
    }
    // Only folders left empty go (remove takes an empty folder only).
    for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it)
        fs::remove(*it, ignored);
}

void ExtractionTarget::Keep()
{
    kept_ = true;
}

// Must run before the rename, while path still leads to the old file. The type is read without
// following links, so a symbolic link counts as replaced but gets no old copy. The list size in
// the copy's name keeps two writes of one path apart: ".qmold-0", then ".qmold-1".
void ExtractionTarget::NoteWriting(const std::string& path)
{
    Written written{path, {}, false};
    std::error_code error;
    fs::file_type type = fs::symlink_status(path, error).type();
    written.replaced = type != fs::file_type::not_found;
    if (type == fs::file_type::regular) {
        // A second name for the old file: it survives the rename over it and can be put back.
        std::string copy = path + ".qmold-" + std::to_string(written_.size());
        // A hard link cannot be created over an existing name, so a leftover copy is removed
        // first.
        fs::remove(copy, error);
        fs::create_hard_link(path, copy, error);
        if (!error)
            written.oldCopy = copy;
    }
    written_.push_back(std::move(written));
}

std::optional<std::string> ExtractionTarget::RelativePath(std::string_view utf8Name)
{
    std::string reduced = ReduceEntryName(utf8Name);
    std::string relative;
    std::string::size_type at = 0;
    // Splits at either separator and drops empty and "." parts: "a\.\b//c" becomes "a/b/c". The
    // last part sets at to size + 1, which ends the loop.
    while (at <= reduced.size()) {
        std::string::size_type end = reduced.find_first_of("/\\", at);
        if (end == std::string::npos)
            end = reduced.size();
        std::string_view part = std::string_view(reduced).substr(at, end - at);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!relative.empty())
                relative += '/';
            relative += part;
        }
        at = end + 1;
    }
    // A zero byte would end the path early once it reaches the system as a C string.
    if (relative.empty() || relative.find('\0') != std::string::npos)
        return std::nullopt;
    return qm::platform::Utf8ToLocale(relative);
}

// For "a/b/c.txt" without whole, this checks "a", then "a/b", and stops when no slash is left.
// With whole, the final round takes the entire string, since substr accepts npos as its length.
bool ExtractionTarget::MakeFolders(const std::string& relative, bool whole)
{
    std::string::size_type slash = relative.find('/');
    for (;;) {
        if (slash == std::string::npos && !whole)
            return true;
        std::string folder = folder_ + relative.substr(0, slash);
        std::error_code error;
        fs::file_status status = fs::symlink_status(folder, error);
        if (status.type() == fs::file_type::not_found) {
            // The engine program's place is a file's: a folder there would break every later update.
            if (relative.substr(0, relative.find('/')) == qm::places::kEngineProgramFileName)
                return false;
            // Only folders created here are recorded, parents before children, so undoing in
            // reverse empties a parent before trying to remove it.
            if (fs::create_directory(folder, error))
                madeFolders_.push_back(folder);
            status = fs::symlink_status(folder, error); // someone else may have made it meanwhile
        }
        if (status.type() != fs::file_type::directory)
            return false;
        if (slash == std::string::npos)
            return true;
        slash = relative.find('/', slash + 1);
    }
}

ExtractionTarget::File ExtractionTarget::Begin(const std::string& relative, unsigned mode)
{
    File file;
    file.path_ = folder_ + relative;
    std::error_code error;
    // The File returned here has no target, so its Write refuses everything.
    if (fs::symlink_status(file.path_, error).type() == fs::file_type::directory)
        return file;
    file.file_ = qm::platform::ReplacingFile::Begin(file.path_, mode);
    file.target_ = this;
    return file;
}

bool ExtractionTarget::File::Write(const void* data, size_t size)
{
    // Subtracting from the cap avoids overflow in the sum, and neither counter can pass kMaxBytes,
    // so the difference never wraps. With 10 bytes left, a size of 11 is refused and 10 is
    // accepted.
    if (!target_ || size > kMaxBytes - written_ || size > kMaxBytes - target_->total_)
        return false;
    written_ += size;
    target_->total_ += size;
    return file_.Write(data, size);
}

bool ExtractionTarget::File::Commit(std::optional<int64_t> modified)
{
    if (!file_.IsOpen())
        return false;
    target_->NoteWriting(path_);
    if (!file_.Commit())
        return false;
    if (modified) {
        // The time is the entry's; failing to set it leaves a complete file, so it is not an error.
        std::error_code ignored;
        auto when = std::chrono::file_clock::from_sys(
            std::chrono::sys_time<std::chrono::seconds>(std::chrono::seconds(*modified)));
        fs::last_write_time(path_, when, ignored);
    }
    return true;
}

unsigned ExtractionTarget::MaskMode(unsigned mode, bool readOnly)
{
    // Octal 04777 becomes 0775, and 0555 when readOnly is set.
    unsigned masked = mode & 0775u;
    if (readOnly)
        masked &= ~0222u;
    return masked;
}
