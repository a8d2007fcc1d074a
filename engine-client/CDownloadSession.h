#pragma once
// One HTTP fetch of the updater at a time: a GET on a connection of its own, the body kept in memory.
// A file's documents are fetched one after another on the same session (hash file, signature,
// package); the owner hears OnSessionCompleted once the file took its last one, or OnSessionError.
//
// Error codes: 3 connect failed (or the URL could not be opened), 4 status other than 200, no positive
// Content-Length or a body above what its kind can be (MaxBody), 5 receive timeout, 6 closed before the body was complete,
// 7 host unreachable.
//
// Worker thread, under the library lock. The owner outlives its sessions.

#include "core/kmCString.h"
#include "core/kmSmartPtr.h"
#include "engine-client/IDownloadSessionEventListener.h"
#include "net/nwIHttpClientExEventListener.h"

#include <cstdint>
#include <vector>

class IProgressFile;
class kmIHttpClientExLayer;
class kmIQoSContext;

class CDownloadSession : public nwIHttpClientExEventListener {
public:
    enum Error : int32_t {
        kErrorConnect = 3,
        kErrorResponse = 4,
        kErrorTimeout = 5,
        kErrorClosed = 6,
        kErrorUnreachable = 7,
    };
    static constexpr int32_t kConnectTimeoutSeconds = 4;
    static constexpr int32_t kIdleLimitSeconds = 4;
    // Engine packages are small; a larger answer is not one. The other documents are far smaller still:
    // a hash file of a package of kMaxBody holds 4,112 bytes, a signature 64.
    static constexpr int64_t kMaxBody = 256LL * 1024 * 1024;
    static constexpr int64_t kMaxManifest = 1024 * 1024;
    static constexpr int64_t kMaxHashFile = 64 * 1024;
    static constexpr int64_t kMaxSignature = 4 * 1024;
    // The largest body accepted for a URL of that kind (CDownloadFile::UrlKind).
    static int64_t MaxBody(int32_t urlKind);

    CDownloadSession(IDownloadSessionEventListener* owner, const kmSmartPtr& lock);
    CDownloadSession(const CDownloadSession&) = delete;
    CDownloadSession& operator=(const CDownloadSession&) = delete;
    ~CDownloadSession() override;

    // Fetches the file's next URL; an empty one starts nothing. The file is not owned.
    void Start(IProgressFile* file);
    // Detaches from the HTTP layer and hands the connection to the collector; busy is left alone.
    void Close();

    bool IsBusy() const { return m_busy; }
    IProgressFile* CurrentFile() const { return m_file; }
    void ClearCurrentFile() { m_file = nullptr; }
    const char* Url() const { return m_url.c_str(); }

    // nwIHttpClientExEventListener
    void OnConnected(void* user) override;
    void OnResponseHeader(void* user) override;
    int32_t OnReceive(void* user, const uint8_t* bytes, int32_t length) override;
    void OnResponseComplete(void* user) override;
    void OnSendReady(void* user) override;
    void OnClosed(void* user) override;
    void OnConnectFailed(void* user) override;
    void OnReceiveTimeout(void* user) override;
    void OnHostUnreachable(void* user) override;

private:
    bool Open();
    void Fail(int32_t code);
    kmIQoSContext* Connection() const;
    kmIHttpClientExLayer* Layer() const;

    IDownloadSessionEventListener* m_owner; // the updater, outlives the session
    kmSmartPtr m_lock;
    kmSmartPtr m_connection;
    kmCString m_url;
    std::vector<uint8_t> m_body;
    int64_t m_contentLength = 0;
    IProgressFile* m_file = nullptr; // not owned
    bool m_busy = false;
    int32_t m_urlKind = 0;
};
