// quillmark-release: the publisher's engine release tool. See Usage() below.

#include "engine-client/PackageSignature.h"
#include "engine-client/SignedProductList.h"
#include "launcher/FileListFormat.h"
#include "platform/File.h"
#include "tools/release/ReleaseWriter.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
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

// The first file of a release gets this name in the packages and the manifest, whatever it is
// called on disk.
constexpr const char* kEngineName = "tvDownload.exe";
// Used both below the output folder and after the base URL, so the two stay in step. Its leading
// and trailing slashes matter: names are appended to it directly.
constexpr const char* kUpdatePath = "/ActiveX/update/";
constexpr const char* kManifestName = "VKR_updater.xml";
constexpr const char* kListName = "pellam_list.txt";
// What the updater's fixed buffers take, in the manifest's written form.
constexpr size_t kMaxUrl = 255;
// Applied to the version text both as typed and in its escaped form.
constexpr size_t kMaxVersion = 127;

// The arguments at the end must follow the order of the %s marks in the text; adding a mark means
// adding its argument at the same place. Help that was asked for goes to stdout with exit code 0,
// wrong usage to stderr with 2.
void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage:\n"
                 "  quillmark-release keygen KEYFILE\n"
                 "      Writes a new Ed25519 key pair: KEYFILE (the private key, PEM, readable by you only; keep it\n"
                 "      secret) and KEYFILE.pub (the public key as 64 hex digits, the form the library takes).\n"
                 "\n"
                 "  quillmark-release publish --key KEYFILE --version TEXT --base-url URL --out DIR\n"
                 "                            [--serial N] [--expires YYYY-MM-DD] [--format 7z|zip] [--no-hash]\n"
                 "                            ENGINE [FILE...]\n"
                 "      Makes an engine release in DIR%s: for ENGINE (stored as %s) and every other FILE\n"
                 "      a package of its own, one package of all files (all/all), each as 7z and ZIP with the\n"
                 "      files' executable bits kept, each with its MD4 block hash file (.md4) and its signature\n"
                 "      (.sig), and the manifest %s naming the packages of --format (default 7z) under\n"
                 "      URL%s. TEXT must be the engine program's own version text: the library fetches the\n"
                 "      release whenever the two differ. Every signature carries the release's serial N (default: one\n"
                 "      more than the last number in TEXT, so 1.0.3 gets 4): the library refuses a package whose\n"
                 "      serial is lower than the highest it installed, so give each release a higher one. With\n"
                 "      --expires the packages are refused after that day (UTC).\n"
                 "\n"
                 "  quillmark-release sign-list --key KEYFILE --serial N [--expires YYYY-MM-DD] PRODUCT_FOLDER\n"
                 "      Reads PRODUCT_FOLDER/%s and every file its entries name there (the first path of an\n"
                 "      \"a|b|c\" entry), and writes PRODUCT_FOLDER/%s%s: the list's SHA-256, each entry's\n"
                 "      size, SHA-256 and pieces digest (the SHA-256 over the SHA-256 of each 8 MiB piece, which the\n"
                 "      engine leaves on a file it finished), the serial N and the expiry, signed with the key.\n"
                 "      Publish it beside the list, at the list's URL followed by %s, and sign again whenever the\n"
                 "      list or a file changes, with a higher N: the library refuses a serial lower than one it\n"
                 "      accepted. Hosts verify every file once the product key is set:\n"
                 "        QUILLMARK_PRODUCT_PUBKEY=$(cat KEYFILE.pub)  (or build with -DQM_PRODUCT_PUBKEY=...)\n"
                 "\n"
                 "Serving a release: make DIR the document root of a web server that answers URL, for instance\n"
                 "an nginx server block with \"listen 127.0.0.1:8080; root DIR;\" for --base-url\n"
                 "http://127.0.0.1:8080 (the files must be readable by the server's user). Then point the library\n"
                 "at it and at your key:\n"
                 "  QUILLMARK_ENGINE_MANIFEST_URL=URL%s%s\n"
                 "  QUILLMARK_ENGINE_PUBKEY=$(cat KEYFILE.pub)\n"
                 "(or build the library with -DQM_ENGINE_PUBKEY=... to make that key the built-in one).\n",
                 kUpdatePath, kEngineName, kManifestName, kUpdatePath, kListName, kListName,
                 qm::engine::kSignedListSuffix, qm::engine::kSignedListSuffix, kUpdatePath, kManifestName);
}

// Fills bytes and mode only on success. Links are followed, and whatever is not a regular file,
// such as a folder, is refused.
bool ReadFile(const std::string& path, std::string& bytes, unsigned& mode)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Copying through rdbuf() leaves its failure flags on the string stream, so a bad state here
    // comes from opening the file. An empty file therefore counts as read, with no bytes.
    if (!in && !in.eof())
        return false;
    bytes = text.str();
    mode = info.st_mode & 0777;
    return true;
}

// Creates or truncates the file and writes it in place. open() applies the mode only to a new file
// and less the umask, so fchmod sets it again once the bytes are written. Callers read errno after
// a false result.
bool WriteFile(const std::string& path, const std::string& bytes, mode_t mode)
{
    // The mode is given here already, so that a new private key file does not start out readable
    // by others.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // write() may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at
        // offset 4 with 6 left. A call interrupted by a signal is simply repeated.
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
    // Some file systems report a failed write only on close, so its result decides too.
    return ::close(fd) == 0;
}

// Returns the exit code 1, so that commands can end with "return Fail(...)"; wrong usage gives 2
// instead.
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
    // Replacing a private key would lose it, and with it the means to sign for hosts that hold its
    // public half.
    if (std::filesystem::exists(path))
        return Fail(path + " exists; not overwritten");
    // The private key goes first; if that fails, no .pub file is written for it.
    if (!WriteFile(path, privatePem, 0600) || !WriteFile(path + ".pub", publicHex + "\n", 0644))
        return Fail("cannot write " + path + ": " + std::strerror(errno));
    std::printf("%s\n", publicHex.c_str());
    return 0;
}

// A file name the manifest can carry as an element name and the library can save as one file.
bool UsableName(const std::string& name)
{
    // The two dot names would pass the character test below, but they name folders.
    if (name.empty() || name == "." || name == "..")
        return false;
    // With no slash or backslash allowed, the name stays one path component: "codec-1.dll" passes,
    // "my codec.dll" fails on its space. The cast is needed because isalnum is undefined for
    // negative char values.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// One more than the last number in the version text ("1.0.3" -> 4); 1 without any.
uint64_t DefaultSerial(const std::string& version)
{
    size_t end = version.find_last_of("0123456789");
    if (end == std::string::npos)
        return 1;
    // Walks back from the last digit to the start of its run. In "2.10b" end is 3 and start stops
    // at 2, so "10" is parsed and the serial is 11.
    size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(version[start - 1])))
        --start;
    std::optional<uint64_t> last = qm::engine::ParseSerial(version.substr(start, end - start + 1));
    return last ? *last + 1 : 1; // "0" and numbers too long to be serials start again at 1
}

// The addresses that the manifest gives for one package. An empty url marks a failed package;
// hashUrl is also empty when hash files are turned off.
struct Published {
    std::string url;
    std::string hashUrl;
};

// Holds what all packages of one release share: key, version, serial, expiry and target. Publish
// calls Package once for each file and once more for all of them together. The folder must exist
// by then, since Package only creates files in it.
class Publisher {
public:
    Publisher(std::string folder, std::string baseUrl, std::string privatePem, std::string version, uint64_t serial,
              std::string expires, bool hashes)
        : folder_(std::move(folder)), baseUrl_(std::move(baseUrl)), key_(std::move(privatePem)),
          version_(std::move(version)), serial_(serial), expires_(std::move(expires)), hashes_(hashes)
    {
    }

    // Writes one package in both formats with its hash and signature files; the URLs of the one in
    // `format`. Empty url on failure (error set).
    Published Package(const std::string& stem, const std::vector<PackageEntry>& entries, PackageFormat format,
                      std::string& error)
    {
        Published chosen;
        // Both formats are written on each call; the chosen format only decides whose URLs are
        // returned.
        for (PackageFormat each : {PackageFormat::k7z, PackageFormat::kZip}) {
            // The extension is added to the full stem, so the engine's 7z package is
            // "tvDownload.exe.7z".
            std::string name = stem + (each == PackageFormat::k7z ? ".7z" : ".zip");
            std::string bytes = qm::release::WritePackage(each, entries, error);
            // Even a package of empty files has headers, so no bytes can only mean failure.
            if (bytes.empty()) {
                error = name + ": " + error;
                return {};
            }
            std::string signature;
            // The signature is made from the package name with its extension, the version, serial
            // and expiry as well as the bytes. The name must therefore be the one the file is
            // written under below.
            if (!qm::engine::SignPackage(key_, name, version_, serial_, expires_, bytes, signature)) {
                error = name + ": cannot sign (is the key an Ed25519 private key?)";
                return {};
            }
            // The signature and hash files sit beside the package, under its full name plus a
            // suffix. With hashes off, the .md4 write is skipped and does not count as a failure.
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
        // The manifest holds the escaped form, so that is what gets measured, with the ".md4"
        // suffix even when no hash file is written. A plain URL of 251 bytes makes 255 and passes,
        // one of 252 fails; each "&" costs four bytes more.
        if (chosen.url.size() > kMaxUrl || qm::release::EscapeAttribute(chosen.url + ".md4").size() > kMaxUrl) {
            error = chosen.url + ": too long for the manifest (at most 255 bytes)";
            return {};
        }
        return chosen;
    }

private:
    // Must end with a slash, as file names are appended directly.
    std::string folder_;
    // Must not end with a slash, as kUpdatePath begins with one.
    std::string baseUrl_;
    std::string key_;
    std::string version_;
    uint64_t serial_;
    std::string expires_;
    bool hashes_;
};

// What the publish command line says, before any check of the values. Publish unpacks the members
// by position, so a change of their order or number must be made there too.
struct PublishOptions {
    std::string keyFile, version, baseUrl, out, serialText, expires;
    // Tells an empty version text, which gets its own message, from a missing --version, which
    // gets the usage text.
    bool versionGiven = false;
    bool hashes = true;
    PackageFormat format = PackageFormat::k7z;
    std::vector<std::string> files;
};

// False on an option it does not know or one without its value.
bool ParsePublishOptions(const std::vector<std::string>& args, PublishOptions& o)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as the value and moves i past it, even if that argument starts
        // with "--". When an option is repeated, the last value stays.
        auto value = [&](std::string& target) {
            if (i + 1 >= args.size())
                return false;
            target = args[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--key")
            ok = value(o.keyFile);
        else if (arg == "--version")
            ok = o.versionGiven = value(o.version);
        else if (arg == "--base-url")
            ok = value(o.baseUrl);
        else if (arg == "--out")
            ok = value(o.out);
        else if (arg == "--serial")
            ok = value(o.serialText);
        else if (arg == "--expires")
            ok = value(o.expires);
        else if (arg == "--no-hash")
            o.hashes = false;
        else if (arg == "--format") {
            std::string text;
            ok = value(text) && (text == "7z" || text == "zip");
            // Any other text lands on 7z here, but ok is already false then and the parse fails
            // below.
            o.format = text == "zip" ? PackageFormat::kZip : PackageFormat::k7z;
        } else if (arg.rfind("--", 0) == 0)
            ok = false;
        else
            o.files.push_back(arg);
        if (!ok)
            return false;
    }
    return true;
}

// Checks the options and loads the key and all files before it creates anything. Then it makes the
// folder, the packages and, last, the manifest, so the manifest is written only after each package
// it names. Returns 0 when done, 1 on a failure and 2 on wrong usage.
int Publish(const std::vector<std::string>& args)
{
    PublishOptions options;
    if (!ParsePublishOptions(args, options))
        return Usage(stderr), 2;
    // These names are references bound by position, so trimming baseUrl below changes the option
    // itself.
    auto& [keyFile, version, baseUrl, out, serialText, expires, versionGiven, hashes, format, files] = options;
    if (keyFile.empty() || !versionGiven || baseUrl.empty() || out.empty() || files.empty())
        return Usage(stderr), 2;
    // Escaping can push a short text over the limit: each quote mark grows from 1 byte to 6.
    if (version.empty() || version.size() > kMaxVersion || qm::release::EscapeAttribute(version).size() > kMaxVersion)
        return Fail("the version text must have 1 to 127 bytes");
    // A --serial that does not parse becomes 0. DefaultSerial gives at least 1, so 0 below can
    // only stem from a bad --serial.
    uint64_t serial = serialText.empty() ? DefaultSerial(version) : qm::engine::ParseSerial(serialText).value_or(0);
    if (serial == 0)
        return Fail("--serial must be a whole number from 1 to 18 digits");
    if (!expires.empty() && !qm::engine::ParseExpiry(expires))
        return Fail("--expires must be a date YYYY-MM-DD");
    // kUpdatePath brings its own leading slash, so trailing ones would double it. A URL made of
    // slashes alone ends up empty and fails the next test.
    while (!baseUrl.empty() && baseUrl.back() == '/')
        baseUrl.pop_back();
    if (baseUrl.rfind("http://", 0) != 0 && baseUrl.rfind("https://", 0) != 0)
        return Fail("--base-url must be an http:// or https:// URL");

    std::string key;
    unsigned ignoredMode = 0;
    // Deriving the public key here finds an unusable key before any file is written.
    if (!ReadFile(keyFile, key, ignoredMode) || qm::engine::PublicKeyOf(key).empty())
        return Fail(keyFile + ": not an Ed25519 private key");

    std::vector<PackageEntry> entries;
    for (size_t i = 0; i < files.size(); ++i) {
        PackageEntry entry;
        // The first file becomes the engine whatever its own name; the others keep the last part
        // of their path, so "build/codec.dll" is stored as "codec.dll".
        entry.name = i == 0 ? kEngineName : std::filesystem::path(files[i]).filename().string();
        // The file's own permission bits go into the entry, which is how the executable bit gets
        // into the packages.
        if (!ReadFile(files[i], entry.bytes, entry.mode))
            return Fail(files[i] + ": cannot read it");
        if (!UsableName(entry.name))
            return Fail(files[i] + ": a name of letters, digits, '.', '_' and '-' only");
        // Compared without regard to case, because "Codec.dll" and "codec.DLL" would be one file
        // on a system that ignores case. The engine's fixed name is in the list too, so no later
        // file can take it.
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
        // Adds the bits and removes none. The first step up only drops the trailing slash: with
        // --out rel the walk goes through rel/ActiveX/update and rel/ActiveX to rel. A folder
        // whose mode cannot be changed does not stop the release, as error is not looked at again.
        std::filesystem::permissions(p,
                                     std::filesystem::perms::others_read | std::filesystem::perms::others_exec |
                                         std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                                     std::filesystem::perm_options::add, error);
        // The output folder is the last one changed; those above it are not part of the release.
        if (p == std::filesystem::path(out))
            break;
    }

    Publisher publisher(folder, baseUrl, key, version, serial, expires, hashes);
    std::string problem;
    std::vector<ManifestFile> manifestFiles;
    for (const PackageEntry& entry : entries) {
        Published one = publisher.Package(entry.name, {entry}, format, problem);
        if (one.url.empty())
            return Fail(problem);
        // Keeps the order of the command line, so the engine stays first and gets the version
        // attribute in WriteManifest.
        manifestFiles.push_back({entry.name, one.url, one.hashUrl});
    }
    // The same entries once more, now all in one package for the manifest's "all" element.
    Published all = publisher.Package("tvDownload-all", entries, format, problem);
    if (all.url.empty())
        return Fail(problem);

    std::string manifest = qm::release::WriteManifest(version, manifestFiles, all.url, all.hashUrl);
    if (!WriteFile(folder + kManifestName, manifest, 0644))
        return Fail(folder + kManifestName + ": " + std::strerror(errno));
    // Prints the manifest's full URL, the value that QUILLMARK_ENGINE_MANIFEST_URL needs.
    std::printf("%s%s%s\n", baseUrl.c_str(), kUpdatePath, kManifestName);
    return 0;
}

// The entry's file in the product folder: its first path, "\\" read as "/".
std::string EntryFile(const std::string& folder, std::string entry)
{
    // Without a "|" find gives npos and the whole entry is kept. "bin\a.dll|x|y" in the folder "p"
    // gives "p/bin/a.dll".
    entry = entry.substr(0, entry.find('|'));
    for (char& c : entry)
        if (c == '\\')
            c = '/';
    return folder + "/" + entry;
}

// Signs a product list in three steps: check the options and key, digest the list and each file it
// names, then sign the resulting document and write it beside the list. One unreadable file ends
// the run before anything is written, so no partial document appears.
int SignList(const std::vector<std::string>& args)
{
    std::string keyFile, serialText, expires, folder;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option that comes last without a value matches none of the branches below and ends in
        // the usage text, as does a second folder.
        bool hasValue = i + 1 < args.size();
        if (arg == "--key" && hasValue)
            keyFile = args[++i];
        else if (arg == "--serial" && hasValue)
            serialText = args[++i];
        else if (arg == "--expires" && hasValue)
            expires = args[++i];
        else if (arg.rfind("--", 0) != 0 && folder.empty())
            folder = arg;
        else
            return Usage(stderr), 2;
    }
    // Unlike publish, this command has no version text to derive a serial from, so one must be
    // given.
    if (keyFile.empty() || serialText.empty() || folder.empty())
        return Usage(stderr), 2;
    std::optional<uint64_t> serial = qm::engine::ParseSerial(serialText);
    if (!serial)
        return Fail("--serial must be a whole number from 1 to 18 digits");
    if (!expires.empty() && !qm::engine::ParseExpiry(expires))
        return Fail("--expires must be a date YYYY-MM-DD");
    std::string key;
    unsigned ignoredMode = 0;
    if (!ReadFile(keyFile, key, ignoredMode) || qm::engine::PublicKeyOf(key).empty())
        return Fail(keyFile + ": not an Ed25519 private key");

    std::string listPath = folder + "/" + kListName;
    std::string listBytes;
    if (!ReadFile(listPath, listBytes, ignoredMode))
        return Fail(listPath + ": cannot read it");
    // The entries exactly as a host reads them, so every file a host fetches is in the document.
    FileListParse parse = ParseFileListBytes(listBytes, "");
    if (parse.status == FileListStatus::kLineTooLong)
        return Fail(listPath + ": a line longer than " + std::to_string(kMaxFileListLine) + " bytes");
    if (parse.status != FileListStatus::kOk)
        return Fail(listPath + ": no entry (or neither UTF-8 nor CP949)");
    // Dereferenced without a test, so it relies on the kOk check above, made on the same bytes.
    std::string text = *FileListText(listBytes);

    qm::engine::SignedProductList list;
    list.listName = kListName;
    // Taken over the raw bytes of the list file, while the entries below come from its decoded
    // text.
    list.listSha256 = qm::engine::Sha256Of(listBytes);
    list.serial = *serial;
    list.expires = expires;
    const char* space = " \t\r\n\v\f";
    // Goes line by line, and a last line without a line feed counts too. For "a\r\n\r\nb" the
    // starts are 0, 3 and 5; the middle line holds only "\r" and is skipped.
    for (size_t start = 0; start < text.size();) {
        size_t feed = text.find('\n', start);
        std::string line = text.substr(start, feed == std::string::npos ? std::string::npos : feed - start);
        start = feed == std::string::npos ? text.size() : feed + 1;
        size_t first = line.find_first_not_of(space);
        if (first == std::string::npos)
            continue;
        // Cuts blanks at both ends but keeps those inside: for "  x y\r" first is 2 and the last
        // kept position is 4, so 3 characters remain.
        std::string entry = line.substr(first, line.find_last_not_of(space) - first + 1);
        std::string path = EntryFile(folder, entry);
        // The publisher's own folder: a link there is followed, as the web server serving it would.
        qm::platform::File file = qm::platform::File::Open(path, qm::platform::FileMode::Read);
        // kBoth asks for the SHA-256 and the pieces digest together; the document needs both, and
        // sha256 is dereferenced below. A file that did not open gives the same empty result as
        // one that could not be digested.
        std::optional<qm::engine::FileDigests> digests =
            file.IsOpen() ? qm::engine::DigestsOfDescriptor(file.Descriptor(), qm::engine::DigestKind::kBoth)
                          : std::nullopt;
        if (!digests)
            return Fail(path + ": cannot read the file entry \"" + entry + "\" names");
        // The entry is stored whole, with its "|" parts and backslashes; the path made from it
        // serves only to read the file here.
        list.files.push_back({entry, digests->size, *digests->sha256, digests->pieces});
    }
    std::string body = qm::engine::ProductListBody(list);
    // An empty body is passed on as an empty document, so one test covers a failure in either
    // step.
    std::string document = body.empty() ? std::string() : qm::engine::SignDocument(key, body);
    if (document.empty())
        return Fail("cannot make the signed list");
    std::string out = listPath + qm::engine::kSignedListSuffix;
    if (!WriteFile(out, document, 0644))
        return Fail(out + ": " + std::strerror(errno));
    std::printf("%s\n", out.c_str());
    return 0;
}

} // namespace

// Takes the first argument as the command and hands the rest to it; the command's return value
// becomes the exit code. A missing or unknown command prints the usage to stderr and gives 2.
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
    if (command == "sign-list")
        return SignList(args);
    Usage(stderr);
    return 2;
}
