// quillmark-release: the publisher's engine release tool. See Usage() below.

#include "engine-client/PackageSignature.h"
#include "tools/release/ReleaseWriter.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using qm::release::ManifestFile;
using qm::release::PackageEntry;
using qm::release::PackageFormat;

constexpr const char* kEngineName = "tvDownload.exe";
constexpr const char* kUpdatePath = "/ActiveX/update/";
constexpr const char* kManifestName = "VKR_updater.xml";
// What the updater's fixed buffers take, in the manifest's written form.
constexpr size_t kMaxUrl = 255;
constexpr size_t kMaxVersion = 127;

void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage:\n"
                 "  quillmark-release keygen KEYFILE\n"
                 "      Writes a new Ed25519 key pair: KEYFILE (the private key, PEM, readable by you only; keep it\n"
                 "      secret) and KEYFILE.pub (the public key as 64 hex digits, the form the library takes).\n"
                 "\n"
                 "  quillmark-release publish --key KEYFILE --version TEXT --base-url URL --out DIR\n"
                 "                            [--format 7z|zip] [--no-hash] ENGINE [FILE...]\n"
                 "      Makes an engine release in DIR%s: for ENGINE (stored as %s) and every other FILE\n"
                 "      a package of its own, one package of all files (all/all), each as 7z and ZIP with the\n"
                 "      files' executable bits kept, each with its MD4 block hash file (.md4) and its signature\n"
                 "      (.sig), and the manifest %s naming the packages of --format (default 7z) under\n"
                 "      URL%s. TEXT must be the engine program's own version text: the library fetches the\n"
                 "      release whenever the two differ.\n"
                 "\n"
                 "Serving a release: make DIR the document root of a web server that answers URL, for instance\n"
                 "an nginx server block with \"listen 127.0.0.1:8080; root DIR;\" for --base-url\n"
                 "http://127.0.0.1:8080 (the files must be readable by the server's user). Then point the library\n"
                 "at it and at your key:\n"
                 "  QUILLMARK_ENGINE_MANIFEST_URL=URL%s%s\n"
                 "  QUILLMARK_ENGINE_PUBKEY=$(cat KEYFILE.pub)\n"
                 "(or build the library with -DQM_ENGINE_PUBKEY=... to make that key the built-in one).\n",
                 kUpdatePath, kEngineName, kManifestName, kUpdatePath, kUpdatePath, kManifestName);
}

bool ReadFile(const std::string& path, std::string& bytes, unsigned& mode)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof())
        return false;
    bytes = text.str();
    mode = info.st_mode & 0777;
    return true;
}

bool WriteFile(const std::string& path, const std::string& bytes, mode_t mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += size_t(n);
    }
    ::fchmod(fd, mode);
    return ::close(fd) == 0;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "quillmark-release: %s\n", message.c_str());
    return 1;
}

int Keygen(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return Usage(stderr), 2;
    std::string privatePem;
    std::string publicHex;
    if (!qm::engine::GenerateSigningKey(privatePem, publicHex))
        return Fail("cannot make a key pair");
    const std::string& path = args[0];
    if (std::filesystem::exists(path))
        return Fail(path + " exists; not overwritten");
    if (!WriteFile(path, privatePem, 0600) || !WriteFile(path + ".pub", publicHex + "\n", 0644))
        return Fail("cannot write " + path + ": " + std::strerror(errno));
    std::printf("%s\n", publicHex.c_str());
    return 0;
}

// A file name the manifest can carry as an element name and the library can save as one file.
bool UsableName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

struct Published {
    std::string url;
    std::string hashUrl;
};

class Publisher {
public:
    Publisher(std::string folder, std::string baseUrl, std::string privatePem, std::string version, bool hashes)
        : folder_(std::move(folder)), baseUrl_(std::move(baseUrl)), key_(std::move(privatePem)),
          version_(std::move(version)), hashes_(hashes)
    {
    }

    // Writes one package in both formats with its hash and signature files; the URLs of the one in
    // `format`. Empty url on failure (error set).
    Published Package(const std::string& stem, const std::vector<PackageEntry>& entries, PackageFormat format,
                      std::string& error)
    {
        Published chosen;
        for (PackageFormat each : {PackageFormat::k7z, PackageFormat::kZip}) {
            std::string name = stem + (each == PackageFormat::k7z ? ".7z" : ".zip");
            std::string bytes = qm::release::WritePackage(each, entries, error);
            if (bytes.empty()) {
                error = name + ": " + error;
                return {};
            }
            std::string signature;
            if (!qm::engine::SignPackage(key_, name, version_, bytes, signature)) {
                error = name + ": cannot sign (is the key an Ed25519 private key?)";
                return {};
            }
            if (!WriteFile(folder_ + name, bytes, 0644) || !WriteFile(folder_ + name + ".sig", signature, 0644) ||
                (hashes_ && !WriteFile(folder_ + name + ".md4", qm::release::BlockHashFile(bytes), 0644))) {
                error = name + ": " + std::strerror(errno);
                return {};
            }
            if (each == format) {
                chosen.url = baseUrl_ + kUpdatePath + name;
                chosen.hashUrl = hashes_ ? chosen.url + ".md4" : std::string();
            }
        }
        if (chosen.url.size() > kMaxUrl || qm::release::EscapeAttribute(chosen.url + ".md4").size() > kMaxUrl) {
            error = chosen.url + ": too long for the manifest (at most 255 bytes)";
            return {};
        }
        return chosen;
    }

private:
    std::string folder_;
    std::string baseUrl_;
    std::string key_;
    std::string version_;
    bool hashes_;
};

int Publish(const std::vector<std::string>& args)
{
    std::string keyFile, version, baseUrl, out;
    bool versionGiven = false;
    bool hashes = true;
    PackageFormat format = PackageFormat::k7z;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& target) {
            if (i + 1 >= args.size())
                return false;
            target = args[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--key")
            ok = value(keyFile);
        else if (arg == "--version")
            ok = versionGiven = value(version);
        else if (arg == "--base-url")
            ok = value(baseUrl);
        else if (arg == "--out")
            ok = value(out);
        else if (arg == "--no-hash")
            hashes = false;
        else if (arg == "--format") {
            std::string text;
            ok = value(text) && (text == "7z" || text == "zip");
            format = text == "zip" ? PackageFormat::kZip : PackageFormat::k7z;
        } else if (arg.rfind("--", 0) == 0)
            ok = false;
        else
            files.push_back(arg);
        if (!ok)
            return Usage(stderr), 2;
    }
    if (keyFile.empty() || !versionGiven || baseUrl.empty() || out.empty() || files.empty())
        return Usage(stderr), 2;
    if (version.empty() || version.size() > kMaxVersion || qm::release::EscapeAttribute(version).size() > kMaxVersion)
        return Fail("the version text must have 1 to 127 bytes");
    while (!baseUrl.empty() && baseUrl.back() == '/')
        baseUrl.pop_back();
    if (baseUrl.rfind("http://", 0) != 0 && baseUrl.rfind("https://", 0) != 0)
        return Fail("--base-url must be an http:// or https:// URL");

    std::string key;
    unsigned ignoredMode = 0;
    if (!ReadFile(keyFile, key, ignoredMode) || qm::engine::PublicKeyOf(key).empty())
        return Fail(keyFile + ": not an Ed25519 private key");

    std::vector<PackageEntry> entries;
    for (size_t i = 0; i < files.size(); ++i) {
        PackageEntry entry;
        entry.name = i == 0 ? kEngineName : std::filesystem::path(files[i]).filename().string();
        if (!ReadFile(files[i], entry.bytes, entry.mode))
            return Fail(files[i] + ": cannot read it");
        if (!UsableName(entry.name))
            return Fail(files[i] + ": a name of letters, digits, '.', '_' and '-' only");
        for (const PackageEntry& earlier : entries)
            if (strcasecmp(earlier.name.c_str(), entry.name.c_str()) == 0)
                return Fail(files[i] + ": a second file named " + entry.name);
        entries.push_back(std::move(entry));
    }

    std::string folder = out + kUpdatePath;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return Fail(folder + ": " + error.message());
    // Served by a web server running as another user.
    for (std::filesystem::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        std::filesystem::permissions(p,
                                     std::filesystem::perms::others_read | std::filesystem::perms::others_exec |
                                         std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                                     std::filesystem::perm_options::add, error);
        if (p == std::filesystem::path(out))
            break;
    }

    Publisher publisher(folder, baseUrl, key, version, hashes);
    std::string problem;
    std::vector<ManifestFile> manifestFiles;
    for (const PackageEntry& entry : entries) {
        Published one = publisher.Package(entry.name, {entry}, format, problem);
        if (one.url.empty())
            return Fail(problem);
        manifestFiles.push_back({entry.name, one.url, one.hashUrl});
    }
    Published all = publisher.Package("tvDownload-all", entries, format, problem);
    if (all.url.empty())
        return Fail(problem);

    std::string manifest = qm::release::WriteManifest(version, manifestFiles, all.url, all.hashUrl);
    if (!WriteFile(folder + kManifestName, manifest, 0644))
        return Fail(folder + kManifestName + ": " + std::strerror(errno));
    std::printf("%s%s%s\n", baseUrl.c_str(), kUpdatePath, kManifestName);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return Usage(stderr), 2;
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help")
        return Usage(stdout), 0;
    if (command == "keygen")
        return Keygen(args);
    if (command == "publish")
        return Publish(args);
    Usage(stderr);
    return 2;
}
