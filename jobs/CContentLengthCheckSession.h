#pragma once
// One content-length probe: a GET whose response header gives the file's length, after which the
// connection is closed without reading the body. Up to three attempts per URL, redirects included;
// a text "a|b|c" names alternatives that are tried in order, each with three attempts of its own,
// when the one before has used up its attempts or names a host that cannot be reached.
//
// Reference counted so that the checker can let go of it from inside one of its callbacks: the
// collector releases it later, after its owner has been cleared. Worker thread, under the library lock.

#include "core/kmCString.h"
#include "core/kmIUnknown.h"
#include "core/kmSmartPtr.h"
#include "net/nwIHttpClientExEventListener.h"

#include <cstdint>
#include <string>
#include <vector>

class IContentLengthCheckSessionEventListener;
class kmIHttpClientExLayer;
class kmIQoSContext;

class CContentLengthCheckSession : public nwIHttpClientExEventListener, public kmTRefCounted<kmIUnknown> {
public:
    static constexpr int32_t kAttemptsPerUrl = 3;
    static constexpr int32_t kIdleLimitSeconds = 3;

    // A new probe in a holder. owner: not owned, cleared with SetOwner(nullptr) before the owner goes.
    // lock: the library lock.
    static kmSmartPtr New(IContentLengthCheckSessionEventListener* owner, int32_t fileIndex, const kmSmartPtr& lock);

    // The URL is the text before the first "|"; the parts after it are its alternatives, in order (empty
    // ones are skipped).
    void SetUrl(const char* text);
    // Starts the next attempt, unless one is running; with the attempts of every alternative used up,
    // reports the failure to the owner instead.
    void TryNext();
    // Ends the running attempt, if any. The closed connection is kept (we may be inside its callback) until
    // ReleaseSpent, or the collector when another attempt closes first.
    void CloseAttempt();
    // Lets go of the last closed connection. Only when none of its calls can be running: the owner calls
    // it from another probe's report, a turn of the loop later.
    void ReleaseSpent() { m_spent.Reset(); }
    // Hands the last closed connection to the collector.
    void DeferSpent();
    void SetOwner(IContentLengthCheckSessionEventListener* owner) { m_owner = owner; }

    int32_t Tries() const { return m_tries; }
    int32_t FileIndex() const { return m_fileIndex; }
    int64_t ContentLength() const { return m_contentLength; }
    // The Content-Length the 200 answer gave; -1 when it gave none (counted as empty, but not measured).
    int64_t MeasuredLength() const { return m_measuredLength; }
    const char* Url() const { return m_url.c_str(); }
    const char* RedirectUrl() const { return m_redirectUrl.c_str(); }
    const char* Reason() const { return m_reason.c_str(); }
    std::string m_cause; // the last attempt's failure, for the service log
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
    CContentLengthCheckSession(IContentLengthCheckSessionEventListener* owner, int32_t fileIndex,
                               const kmSmartPtr& lock);
    ~CContentLengthCheckSession() override;

    // Opens a connection to the redirect URL or the URL; false when that URL cannot be opened.
    bool OpenAttempt();
    // Moves on to the next alternative with fresh attempts; false when there is none.
    bool NextAlternative();
    // The host cannot be reached: the next alternative, or the report.
    void Unreachable();
    kmIQoSContext* Connection() const;
    kmIHttpClientExLayer* Layer() const;

    int32_t m_tries = 0;
    int32_t m_fileIndex = -1;
    int64_t m_contentLength = 0;
    int64_t m_measuredLength = -1;
    kmCString m_url;
    kmCString m_redirectUrl;
    kmCString m_reason;
    std::vector<kmCString> m_alternatives;
    size_t m_alternative = 0;
    kmSmartPtr m_connection;
    kmSmartPtr m_spent; // the last closed connection
    kmSmartPtr m_lock;
    IContentLengthCheckSessionEventListener* m_owner = nullptr; // not owned
};
