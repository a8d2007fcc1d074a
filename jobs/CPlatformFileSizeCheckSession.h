#pragma once
// One probe of the direct size check: learns the size of one file from the Content-Length of a GET's
// response header (the body is never read). Each alternative URL of the file gets three attempts; a
// 302 or 303 is followed within them.
//
// Answers (the response header of one attempt):
//   200 with a Content-Length of N: the file's size is N when the folder's file system has more than N
//       free bytes (an empty file needs none); fewer free bytes fail with 513, exactly N with 517. The
//       bytes of the file's own partial and finished copies count as free (they are replaced).
//   200 without a Content-Length, and any status but 200, 302 and 303: 517 at once.
//   302 or 303: the next attempt goes to the Location (an https probe never follows one to http).
// A connect failure, a close before the header and an idle connection (3 s) end the attempt; after the
// last attempt of the last URL the probe fails with 517.
//
// Owned by its checker; worker thread, library lock held. The owner is called as the probe's last act.

#include "core/kmSmartPtr.h"
#include "jobs/CPlatformFileSizeChecker.h"
#include "net/nwIHttpClientExEventListener.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IPlatformFileSizeCheckSessionEventListener;
class kmIHttpClientExLayer;
struct JobFileRecord;

class CPlatformFileSizeCheckSession : public nwIHttpClientExEventListener {
public:
    static constexpr int32_t kAttemptsPerUrl = 3;
    static constexpr int32_t kTimeoutSeconds = 3;

    // file: the pending copy whose size this probe finds (not owned); freeBytes must be callable.
    CPlatformFileSizeCheckSession(IPlatformFileSizeCheckSessionEventListener* owner, JobFileRecord* file,
                                  const kmSmartPtr& lock, CPlatformFileSizeChecker::FreeBytesSource freeBytes);
    CPlatformFileSizeCheckSession(const CPlatformFileSizeCheckSession&) = delete;
    CPlatformFileSizeCheckSession& operator=(const CPlatformFileSizeCheckSession&) = delete;
    // Closes a running attempt without a word to the owner.
    ~CPlatformFileSizeCheckSession() override;

    // The file's alternative URLs: the text split at every "|", empty pieces dropped.
    void SetUrls(const std::string& urlText);
    // Starts the next attempt (moving on to the next URL after three); fails the probe when none is left.
    void StartAttempt();

    JobFileRecord* File() const { return m_file; }
    const std::vector<std::string>& Urls() const { return m_urls; }
    int32_t Tries() const { return m_tries; }
    int32_t UrlIndex() const { return m_urlIndex; }
    const std::string& CurrentUrl() const { return m_currentUrl; }
    bool IsAttemptRunning() const { return static_cast<bool>(m_connection); }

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
    // Opens one connection for the current (or redirect) URL; false when it could not even be opened.
    bool OpenAttempt();
    // Clears the layer's listener, closes the connection and hands it to the collector.
    void CloseAttempt();
    void Fail(int32_t code);
    void Succeed(int64_t size);
    kmIHttpClientExLayer* HttpLayer() const;

    IPlatformFileSizeCheckSessionEventListener* m_owner; // not owned
    JobFileRecord* m_file; // not owned
    kmSmartPtr m_lock;
    CPlatformFileSizeChecker::FreeBytesSource m_freeBytes;

    kmSmartPtr m_connection;
    int32_t m_tries = 0;
    int32_t m_urlIndex = 0;
    std::string m_currentUrl;
    std::string m_redirectUrl;
    std::string m_cause; // the last attempt's failure, for the service log
    bool m_connectFailed = false; // m_cause already says why the coming close happens
    std::vector<std::string> m_urls;
    bool m_finished = false;
};
