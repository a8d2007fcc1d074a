/*
 * Keeps the updater's download queue, works out from the manifest what to fetch, and checks and
 * unpacks each package that arrives. OnManifestDownloaded compares the manifest's version with the
 * installed program's and queues packages through AddFile; PickNext then hands them out one at a
 * time. OnFileDownloaded checks the hash, then the signature, and only then unpacks. The signature
 * check uses m_newVersion, so the manifest must have been handled before a package. Both handlers
 * return 0 for success.
 */
#include "engine-client/CDownloadFileList.h"

#include "downloadlib/CGetPath_Torva.h"
#include "downloadlib/FileSystemUtil.h"
#include "downloadlib/ServiceLog.h"
#include "engine-client/CXMLParserPellam.h"
#include "engine-client/ExtractArchive.h"
#include "engine-client/PackageSignature.h"
#include "engine-client/VerifyHash.h"
#include "platform/Clock.h"
#include "platform/ElfVersion.h"
#include "platform/FileSystem.h"
#include "settings/Places.h"
#include "settings/Settings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace {

// The manifest's attribute buffers: longer values are not read.
constexpr size_t kUrlBuffer = 256;
constexpr size_t kVersionBuffer = 128;

// An attribute of group / element (names matched ignoring case); empty when any part is missing or the
// stored value does not fit the buffer.
std::string ReadAttribute(XMLElement* root, const char* group, const char* element, const char* attribute,
                          size_t bufferSize)
{
    XMLElement* parent = CXMLParserPellam::FindChildElement(root, group);
    XMLElement* child = CXMLParserPellam::FindChildElement(parent, element);
    if (!child)
        return {};
    std::vector<char> buffer(bufferSize, 0);
    int length = CXMLParserPellam::GetAttributeValue(child, attribute, buffer.data(), buffer.size());
    // A negative length, like a missing value, becomes an empty string.
    return std::string(buffer.data(), size_t(std::max(length, 0)));
}

int ChildCount(XMLElement* root, const char* group)
{
    XMLElement* parent = CXMLParserPellam::FindChildElement(root, group);
    return parent ? int(parent->children.size()) : 0;
}

std::string DownloaderFolder()
{
    kmCString folder;
    CGetPath_Torva::Global().GetDownloaderPath(folder);
    return folder.c_str();
}

std::string EnginePath()
{
    kmCString path;
    CGetPath_Torva::Global().GetEnginePath(path);
    return path.c_str();
}

} // namespace

// out is written only on success, so a caller that passes an empty string still has an empty one
// for a missing file or one without a version.
bool GetFileVersionString(const char* path, kmCString& out)
{
    if (!path || !*path || !qm::platform::PathExists(path))
        return false;
    std::optional<std::string> version = qm::platform::ReadElfVersion(path);
    if (!version || version->empty())
        return false;
    out.Assign(version->c_str());
    return true;
}

// Returns 1 when queued and 0 when refused. The duplicate test looks at the URL each queued entry
// would fetch next: the manifest's own URL, but for a package its hash or signature URL while that
// is still outstanding.
int32_t CDownloadFileList::AddFile(const char* url, const char* hashUrl, const char* name, const char* folder)
{
    if (!url || !*url || FindByNextUrl(url))
        return 0;
    m_files.push_back(std::make_unique<CDownloadFile>(this, url, hashUrl, name, folder));
    return 1;
}

// The file handed out is marked busy and is passed over until the caller clears that flag. The
// list keeps ownership.
CDownloadFile* CDownloadFileList::PickNext()
{
    for (const std::unique_ptr<CDownloadFile>& file : m_files) {
        if (file->busy)
            continue;
        // With 3 tries the count goes to 2, 1 and 0 over three picks; the fourth call takes it to
        // -1 and skips the file.
        if (!file->unlimited) {
            // A try is taken; once below 0 it stays there and the file is passed over.
            if (file->triesLeft < 0 || --file->triesLeft < 0)
                continue;
        }
        file->busy = true;
        return file.get();
    }
    return nullptr;
}

CDownloadFile* CDownloadFileList::FindByNextUrl(const char* url)
{
    if (!url || !*url)
        return nullptr;
    for (const std::unique_ptr<CDownloadFile>& file : m_files) {
        kmCString next;
        file->GetNextUrl(next);
        if (std::strcmp(next.c_str(), url) == 0)
            return file.get();
    }
    return nullptr;
}

// Destroys the file, so the caller's pointer is invalid afterwards. A pointer that is not in the
// list changes nothing.
void CDownloadFileList::Remove(CDownloadFile* file)
{
    m_files.remove_if([file](const std::unique_ptr<CDownloadFile>& each) { return each.get() == file; });
}

// Reaches only the files queued now; one added later starts with limited tries.
void CDownloadFileList::SetUnlimited(bool unlimited)
{
    for (const std::unique_ptr<CDownloadFile>& file : m_files)
        file->unlimited = unlimited;
}

int32_t CDownloadFileList::OnManifestDownloaded(void*, const uint8_t* data, int64_t size)
{
    if (!data || size <= 0)
        return 2;
    std::string text(reinterpret_cast<const char*>(data), size_t(size)); // zero-terminated by c_str
    CXMLParserPellam parser;
    parser.Load(text.c_str());
    XMLElement* root = parser.GetRoot();

    std::string folder = DownloaderFolder();
    if (!qm::platform::PathExists(folder) && !EnsureDirectoryPath(folder))
        return 7;

    std::string version = ReadAttribute(root, "file", qm::places::kEngineProgramFileName, "ver", kVersionBuffer);
    if (version.empty())
        return 3;
    // Kept even when nothing needs updating. OnFileDownloaded later requires the package's
    // signature to be for this version.
    m_newVersion = version;

    // The update list: the engine program when its version differs (or it is missing), with an empty
    // entry beside it that stands for every other engine file.
    std::string enginePath = EnginePath();
    // Stays empty when the program is missing or carries no version, which differs from the
    // manifest's non-empty version and so leads to an update.
    kmCString current;
    GetFileVersionString(enginePath.c_str(), current);
    WriteLogF("[TessloadLib] Current Version: %s / New Version: %s", current.c_str(), version.c_str());
    std::vector<std::string> updates;
    // Any difference counts, not just a higher version: with 1.2 installed, a manifest naming 1.1
    // queues a package too. Refusing an older release is left to the serial check in
    // OnFileDownloaded.
    if (std::strcmp(current.c_str(), version.c_str()) != 0) {
        updates.push_back(enginePath);
        updates.push_back(std::string());
    } else if (!qm::platform::PathExists(enginePath)) {
        updates.push_back(enginePath);
    }
    WriteLogF("[TessloadLib] Update File (Count: %d)", int(updates.size()));

    // As many manifest entries as update-list entries: the one package of every file instead.
    if (ChildCount(root, "file") == int(updates.size())) {
        // For example, differing versions give two list entries, the program and the empty one, so
        // a manifest with two file entries leads here. With three, the loop below queues the
        // program's own package instead. An empty list never matches, because the version was read
        // from a file entry and the group thus has at least one.
        std::string url = ReadAttribute(root, "all", "all", "url", kUrlBuffer);
        if (url.empty())
            return 3;
        // The hash is optional: an empty one queues the package without the block check, and the
        // signature is still required.
        std::string hash = ReadAttribute(root, "all", "all", "hash", kUrlBuffer);
        // A package that cannot be queued (its URL is the manifest's own) would end the update as a
        // success with nothing fetched.
        if (!AddFile(url.c_str(), hash.c_str(), qm::places::kEngineProgramFileName, folder.c_str()))
            return 3;
        return 0;
    }
    for (const std::string& path : updates) {
        if (path.empty())
            continue;
        // "/a/b/prog" splits into the folder "/a/b/", with its slash, and the name "prog". Without
        // a slash, npos + 1 wraps to 0, giving an empty folder and the whole text as the name.
        size_t slash = path.rfind('/');
        std::string fileFolder = path.substr(0, slash + 1);
        std::string name = path.substr(slash + 1);
        std::string url = ReadAttribute(root, "file", name.c_str(), "url", kUrlBuffer);
        if (url.empty())
            return 3;
        std::string hash = ReadAttribute(root, "file", name.c_str(), "hash", kUrlBuffer);
        if (!AddFile(url.c_str(), hash.c_str(), name.c_str(), fileFolder.c_str()))
            return 3;
    }
    // With an empty update list the loop does nothing, and this 0 means the engine is up to date.
    return 0;
}

int32_t CDownloadFileList::OnFileDownloaded(void* cookie, const std::vector<uint8_t>* expectedHash, const uint8_t* data,
                                            int64_t size)
{
    // The cookie must be the CDownloadFile that made the call; it passes its own this pointer.
    auto* file = static_cast<CDownloadFile*>(cookie);
    if (!file || !data || size <= 0)
        return 2;
    // expectedHash is null when the package has no hash or DropHash removed it; the signature
    // check below then stands alone.
    if (expectedHash && !VerifyHash(data, size, expectedHash->data(), expectedHash->size()))
        return 4;

    // Nothing is unpacked that the publisher did not sign, for this version, exactly as it arrived, and
    // nothing older than what was installed before (a genuine old release keeps its known faults).
    std::string_view package(reinterpret_cast<const char*>(data), size_t(size));
    std::string name = qm::engine::PackageFileName(file->Url());
    std::string key = qm::settings::EnginePublicKey();
    uint64_t serial = 0;
    // A missing signature is given the kMalformed result so that it is refused on the same path as
    // a bad one. serial receives the release's number for the step after unpacking.
    qm::engine::PackageCheck check =
        file->Signature() ? qm::engine::VerifyPackageSignature(key, name, m_newVersion, package, *file->Signature(),
                                                               qm::engine::AcceptedSerial("engine", key),
                                                               qm::platform::WallClockNow().seconds, &serial)
                          : qm::engine::PackageCheck::kMalformed;
    if (check != qm::engine::PackageCheck::kGood) {
        const char* why = !file->Signature()                              ? "missing"
                          : check == qm::engine::PackageCheck::kNoKey     ? "no usable public key"
                          : check == qm::engine::PackageCheck::kMalformed ? "malformed"
                          : check == qm::engine::PackageCheck::kExpired   ? "expired"
                          : check == qm::engine::PackageCheck::kOlder     ? "older than the installed release"
                                                                          : "bad";
        WriteLogF("[TessloadLib] Package signature %s (URL: %s)", why, file->Url().c_str());
        return 4;
    }
    // The archive type is taken from the URL. The accepted serial is raised only once unpacking
    // returned 0, so a failed unpack does not advance it. Failing to store the serial is logged
    // but leaves the result a success, as the files are already in place.
    int32_t result = ExtractArchive(GetArchiveType(file->Url().c_str()), data, size, file->Folder().c_str());
    if (result == 0 && !qm::engine::RaiseAcceptedSerial("engine", key, serial))
        WriteLogF("[TessloadLib] The installed release's serial could not be kept (%llu)",
                  static_cast<unsigned long long>(serial));
    return result;
}
