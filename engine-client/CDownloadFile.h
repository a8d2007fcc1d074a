#pragma once
// One thing the updater fetches: the manifest (a URL only), or an engine package with its optional
// hash file and its signature ("<URL>.sig", always fetched, before the package).
//
// Per fetch attempt: hash file (state 1 once it arrived), signature (state 1), package (state 3; the
// manifest: state 2). Tries: 3, taken one per attempt unless the unlimited flag is set.

#include "core/kmCString.h"
#include "engine-client/IDownloadFileEventListener.h"
#include "engine-client/IProgressFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CDownloadFile : public IProgressFile {
public:
    enum State : int32_t { kStateNew = 0, kStateHashReceived = 1, kStateManifestHandled = 2, kStateFileHandled = 3 };
    enum UrlKind : int32_t { kKindNone = 0, kKindHash = 1, kKindManifest = 2, kKindFile = 3, kKindSignature = 4 };
    static constexpr int32_t kTries = 3;

    // owner: not owned, outlives the file. An empty name and folder make the manifest.
    CDownloadFile(IDownloadFileEventListener* owner, const char* url, const char* hashUrl, const char* name,
                  const char* folder);
    CDownloadFile(const CDownloadFile&) = delete;
    CDownloadFile& operator=(const CDownloadFile&) = delete;

    int32_t GetNextUrl(kmCString& out) override;
    bool IsFinished() override;
    int32_t OnDownloaded(const char* url, const uint8_t* data, int64_t size, int32_t* state) override;
    int32_t GetUrlKind(const char* url) override;
    ~CDownloadFile() override = default;

    bool IsManifest() const { return !m_expectedHash && m_folder.empty() && m_name.empty(); }
    const std::string& Url() const { return m_url; }
    const std::string& Folder() const { return m_folder; }
    const std::string& Name() const { return m_name; }
    const std::string& HashUrl() const { return m_hashUrl; }
    // The signature once fetched; nullopt before.
    const std::optional<std::string>& Signature() const { return m_signature; }

    // A failed hash fetch: the package is fetched without the block check from now on.
    void DropHash();
    // A failed signature fetch: this attempt goes on to the package (which then fails its check), and
    // the next attempt asks for the signature again.
    void SkipSignatureThisTime() { m_signatureUrl.clear(); }
    void AskForSignatureAgain();

    bool busy = false;
    bool unlimited = false;
    int32_t triesLeft = kTries;

private:
    IDownloadFileEventListener* m_owner; // outlives the file
    std::string m_url;
    std::string m_hashUrl;
    std::string m_signatureUrl;
    std::string m_folder;
    std::string m_name;
    std::optional<std::vector<uint8_t>> m_expectedHash;
    std::optional<std::string> m_signature;
    int32_t m_state = kStateNew;
};
