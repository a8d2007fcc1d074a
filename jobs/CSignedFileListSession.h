#pragma once
// The file list when the product's files are verified: the list is fetched, then the publisher's signed
// list beside it ("<list URL>.signed"), and only a signed list that is good for exactly these list
// bytes, not expired and not older than one this user accepted before lets the list through. Until then
// the list counts as not there (ContentLength 0); a refusal is the file-list failure, with the cause in
// the service log. The serial accepted is kept per publisher key.
//
// Threads and lock as CDataDownloadSession.

#include "core/kmSmartPtr.h"
#include "downloadlib/IDataDownloadSessionEventListener.h"
#include "downloadlib/IFileListSession.h"
#include "jobs/CDataDownloadSession.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CSignedFileListSession : public IFileListSession {
public:
    // listener: the owner, outlives the session; publicKeyHex: the product key.
    CSignedFileListSession(IDataDownloadSessionEventListener& listener, const kmSmartPtr& lock,
                           std::string publicKeyHex);
    CSignedFileListSession(const CSignedFileListSession&) = delete;
    CSignedFileListSession& operator=(const CSignedFileListSession&) = delete;
    ~CSignedFileListSession() override;

    // IFileListSession
    void SetUrl(const char* url) override;
    void Start() override;
    int64_t ContentLength() const override;
    const char* Data() const override;
    const SignedFileExpectation* SignedFile(const std::string& urlText) const override;

private:
    // Both inner fetches report here; which one is told by the relay.
    class Relay final : public IDataDownloadSessionEventListener {
    public:
        Relay(CSignedFileListSession& owner, bool document) : m_owner(owner), m_document(document) {}
        void OnDataDownloaded(const char* buffer, int64_t size) override;
        void OnDataDownloadFailed(int32_t reason) override;
        void OnDataDownloadTick() override;

    private:
        CSignedFileListSession& m_owner;
        bool m_document;
    };

    void OnListDownloaded();
    void OnDocumentDownloaded(const char* buffer, int64_t size);
    void Refuse(const std::string& cause);

    IDataDownloadSessionEventListener& m_listener;
    std::string m_publicKey;
    std::string m_url;
    Relay m_listRelay;
    Relay m_documentRelay;
    CDataDownloadSession m_list;
    CDataDownloadSession m_document;
    bool m_verified = false;
    std::map<std::string, SignedFileExpectation> m_files; // by the URL text a host adds
};
