#pragma once
// Fetches one small document (the remote file list) into memory: one GET on a connection of its own,
// following 302/303, with a heartbeat once a second while the fetch runs. The outcome reaches the
// listener once per fetch: OnDataDownloaded with the data, or OnDataDownloadFailed with a reason.
//
// - A body must have a Content-Length above 0 and at most kMaxContentLength bytes; the buffer is
//   sized from it and kept after completion until the next usable response replaces it.
// - At most kMaxRedirectsPerFetch redirects per Start; an https fetch never goes down to http.
// - Start while a fetch runs ends that fetch first (without a report).
//
// Worker thread, under the library lock (Start is also called from a library entry on the host's
// thread, which holds the lock). The listener must outlive the session.

#include "core/kmCString.h"
#include "core/kmSmartPtr.h"
#include "downloadlib/IDataDownloadSessionEventListener.h"
#include "downloadlib/IFileListSession.h"
#include "net/nwIHttpClientExEventListener.h"

#include <cstdint>
#include <memory>
#include <string>

class kmIHttpClientExLayer;
class kmIQoSContext;

class CDataDownloadSession : public nwIHttpClientExEventListener, public IFileListSession {
public:
    // Reasons given to OnDataDownloadFailed.
    enum Reason : int32_t {
        kReasonConnectFailed = 3, // refused, unreachable, connect timer, or the URL could not be opened
        kReasonBadResponse = 4, // status, length, or redirect not usable
        kReasonReceiveTimeout = 5, // nothing received for the idle limit
        kReasonClosedEarly = 6, // the connection closed before the body was complete
        kReasonHostUnreachable = 7,
    };

    static constexpr int64_t kMaxContentLength = 16 * 1024 * 1024;
    static constexpr uint32_t kTickMs = 1000;
    static constexpr int32_t kConnectTimeoutSeconds = 4;
    static constexpr int32_t kIdleLimitSeconds = 4;

    // listener: not owned. lock: the library lock.
    CDataDownloadSession(IDataDownloadSessionEventListener& listener, const kmSmartPtr& lock);
    CDataDownloadSession(const CDataDownloadSession&) = delete;
    CDataDownloadSession& operator=(const CDataDownloadSession&) = delete;
    // Ends a running fetch without a report.
    ~CDataDownloadSession() override;

    // IFileListSession
    void SetUrl(const char* url) override;
    void Start() override;
    // The length of the data once a fetch has completed; 0 while there is no complete document.
    int64_t ContentLength() const override;
    const char* Data() const override;

    // Ends the current fetch: stops the heartbeat, detaches from the HTTP layer, closes the connection
    // and hands it to the collector. markFailed: the server's address is marked failed in the host cache.
    void Close(bool markFailed);

    const char* Url() const { return m_url.c_str(); }
    bool IsFetching() const { return static_cast<bool>(m_connection); }
    int32_t RedirectsFollowed() const { return m_redirects; }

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
    static void TickCallback(void* user);
    // Opens a new connection to the current URL; false when the URL could not be opened.
    bool Fetch();
    // cause: why, for the service log's failure line.
    void Fail(bool markFailed, int32_t reason, const std::string& cause);
    kmIQoSContext* Connection() const;
    kmIHttpClientExLayer* Layer() const;

    IDataDownloadSessionEventListener& m_listener; // the owner, outlives the session
    kmSmartPtr m_lock;
    kmCString m_url;
    std::unique_ptr<char[]> m_buffer;
    int64_t m_received = 0;
    int64_t m_contentLength = 0;
    kmSmartPtr m_tickTimer;
    kmSmartPtr m_connection;
    int32_t m_redirects = 0;
};
