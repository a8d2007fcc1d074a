#include "platform/FileSystem.h"

#include "platform/File.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace qm::platform {
namespace {

// The folder that lexically holds the path; nullopt for "/" and for a single relative name's ".".
std::optional<std::string> ParentOf(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path == "/" || path == "." || path.empty())
        return std::nullopt;
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string(".");
    if (slash == 0)
        return std::string("/");
    path.resize(slash);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The path itself when it exists, else its nearest existing ancestor. Only a missing component moves the
// search up; any other failure (no permission, a loop) is an answer of its own.
std::optional<std::string> NearestExisting(const std::string& path)
{
    if (path.empty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    std::string probe = path;
    for (;;) {
        struct stat info {};
        if (::stat(probe.c_str(), &info) == 0)
            return probe;
        if (errno != ENOENT && errno != ENOTDIR)
            return std::nullopt;
        std::optional<std::string> parent = ParentOf(probe);
        if (!parent)
            return std::nullopt;
        probe = std::move(*parent);
    }
}

std::string EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Environment folders count only when absolute; a relative one is to be ignored.
std::string AbsoluteEnvironmentFolder(const char* name)
{
    std::string value = EnvironmentValue(name);
    return !value.empty() && value.front() == '/' ? value : std::string();
}

std::string HomeFolder()
{
    std::string home = AbsoluteEnvironmentFolder("HOME");
    if (!home.empty())
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

// The mount point field of /proc/self/mountinfo writes space, tab, newline and backslash as \ooo.
std::string UnescapeMountField(std::string_view field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = field[i + k];
                octal = octal && c >= '0' && c <= '7';
                value = value * 8 + (c - '0');
            }
            if (octal) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// True when mount is path or one of its ancestors, compared by whole components.
bool IsMountPrefix(const std::string& mount, const std::string& path)
{
    if (mount == "/")
        return true;
    return path.compare(0, mount.size(), mount) == 0 && (path.size() == mount.size() || path[mount.size()] == '/');
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: "$HOME/..." or an absolute path in double
// quotes, with backslash escapes; the last assignment counts. Anything else is skipped.
std::string ParseDownloadDir(std::string_view text, const std::string& home)
{
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
    std::string result;
    while (!text.empty()) {
        std::string_view::size_type end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        auto skipBlanks = [&line] {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
        };
        skipBlanks();
        if (line.substr(0, kKey.size()) != kKey)
            continue;
        line.remove_prefix(kKey.size());
        skipBlanks();
        if (line.empty() || line.front() != '=')
            continue;
        line.remove_prefix(1);
        skipBlanks();
        if (line.empty() || line.front() != '"')
            continue;
        line.remove_prefix(1);

        std::string value;
        if (line.substr(0, 5) == "$HOME" && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
            if (home.empty())
                continue;
            value = home;
            line.remove_prefix(5);
        } else if (line.empty() || line.front() != '/') {
            continue;
        }
        for (size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value.push_back(line[i]);
        }
        result = std::move(value);
    }
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

} // namespace

int LastError()
{
    return errno;
}

bool PathExists(const std::string& path)
{
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool RemoveFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

bool MakeDirectory(const std::string& path, unsigned permissions)
{
    return ::mkdir(path.c_str(), static_cast<mode_t>(permissions)) == 0;
}

bool MakeDirectories(const std::string& path, unsigned permissions)
{
    if (path.empty())
        return false;
    // The leading "/" of an absolute path names the root, which always exists.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), static_cast<mode_t>(permissions)) != 0 &&
            errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    return true;
}

std::optional<std::string> ReadFileContents(const std::string& path, size_t maxBytes)
{
    File file = File::Open(path, FileMode::Read);
    if (!file.IsOpen())
        return std::nullopt;
    // Sizes under /proc read as 0, so read to the end rather than trust the size.
    std::string contents;
    char chunk[8192];
    while (contents.size() < maxBytes) {
        size_t want = std::min(sizeof chunk, maxBytes - contents.size());
        long got = file.Read(chunk, want);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        contents.append(chunk, static_cast<size_t>(got));
    }
    return contents;
}

std::optional<uint64_t> FreeDiskBytes(const std::string& path)
{
    std::optional<std::string> existing = NearestExisting(path);
    if (!existing)
        return std::nullopt;
    struct statvfs info {};
    if (::statvfs(existing->c_str(), &info) != 0)
        return std::nullopt;
    // f_bavail, not f_bfree: blocks reserved for root are no room for this user.
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

std::optional<std::string> MountPointOf(const std::string& path)
{
    std::optional<std::string> existing = NearestExisting(path);
    if (!existing)
        return std::nullopt;
    char* resolved = ::realpath(existing->c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string real(resolved);
    std::free(resolved);

    // The calling thread's view: a thread may have a mount namespace of its own.
    constexpr size_t kMaxTable = 16 * 1024 * 1024;
    std::optional<std::string> table = ReadFileContents("/proc/thread-self/mountinfo", kMaxTable);
    if (!table)
        table = ReadFileContents("/proc/self/mountinfo", kMaxTable);
    if (!table)
        return std::nullopt;
    // The mount point is the fifth field. The longest one that holds the path wins; of equal ones, the
    // later line (mounted over the earlier one).
    std::optional<std::string> best;
    std::string_view rest(*table);
    while (!rest.empty()) {
        std::string_view::size_type end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::string_view field;
        for (int i = 0; i < 5 && !line.empty(); ++i) {
            std::string_view::size_type space = line.find(' ');
            field = line.substr(0, space);
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        }
        std::string mount = UnescapeMountField(field);
        if (mount.empty() || mount.front() != '/' || !IsMountPrefix(mount, real))
            continue;
        if (!best || mount.size() >= best->size())
            best = std::move(mount);
    }
    if (!best)
        errno = ENOENT;
    return best;
}

std::string AppDataFolder()
{
    std::string data = AbsoluteEnvironmentFolder("XDG_DATA_HOME");
    if (!data.empty())
        return data;
    std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.local/share";
}

std::string DownloadFolder()
{
    std::string home = HomeFolder();
    std::string config = AbsoluteEnvironmentFolder("XDG_CONFIG_HOME");
    if (config.empty() && !home.empty())
        config = home + "/.config";
    if (!config.empty()) {
        std::optional<std::string> dirs = ReadFileContents(config + "/user-dirs.dirs", 1024 * 1024);
        if (dirs) {
            std::string folder = ParseDownloadDir(*dirs, home);
            if (!folder.empty())
                return folder;
        }
    }
    return home.empty() ? std::string() : home + "/Downloads";
}

std::string ExecutablePath()
{
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return std::string();
        if (static_cast<size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace qm::platform
