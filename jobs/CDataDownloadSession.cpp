/*
 * Downloads a document into a buffer owned by the session. Start clears the redirect count and
 * calls Fetch, which starts the heartbeat and opens the connection; from then on the HTTP
 * callbacks drive the work. OnResponseHeader sizes the buffer, OnReceive fills it, and
 * OnResponseComplete or Fail closes the connection before telling the listener. A redirect goes
 * through Close and Fetch again with the new URL, without clearing the count.
 */
#include "jobs/CDataDownloadSession.h"

#include "core/cpCMutex.h"
#include "core/cpCTimer.h"
#include "core/kmCGarbageCollector.h"
#include "core/kmIQoSContext.h"
#include "downloadlib/ServiceLog.h"
#include "jobs/FailureCause.h"
#include "jobs/HttpRedirect.h"
#include "net/kmIHttpClientExLayer.h"
#include "net/nwHttpAttempt.h"
#include "net/utText.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kStrategyUnlimited = 1;
constexpr int32_t kEventMask = CP_EVENT_CONNECT_FAILED | CP_EVENT_IDLE;

} // namespace

CDataDownloadSession::CDataDownloadSession(IDataDownloadSessionEventListener& listener, const kmSmartPtr& lock)
    : m_listener(listener), m_lock(lock)
{
}

CDataDownloadSession::~CDataDownloadSession()
{
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    Close(false);
}

void CDataDownloadSession::SetUrl(const char* url)
{
    m_url.Assign(url ? url : "");
}

int64_t CDataDownloadSession::ContentLength() const
{
    // A document counts only once all of it has arrived: a fetch cut short leaves nothing to read.
    bool complete = m_buffer && m_contentLength > 0 && m_received == m_contentLength;
    return complete ? m_contentLength : 0;
}

// Shares the completeness test of ContentLength, so pointer and length agree: after 300 of 500
// bytes they are null and 0.
const char* CDataDownloadSession::Data() const
{
    return ContentLength() > 0 ? m_buffer.get() : nullptr;
}

kmIQoSContext* CDataDownloadSession::Connection() const
{
    return m_connection.As<kmIQoSContext>();
}

kmIHttpClientExLayer* CDataDownloadSession::Layer() const
{
    return nwHttpLayerOf(m_connection);
}

// A URL that cannot be opened is reported from inside this call, so the listener must expect a
// failure before Start returns.
void CDataDownloadSession::Start()
{
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    m_redirects = 0;
    if (!Fetch())
        Fail(false, kReasonConnectFailed, "the host name could not be resolved or the URL is not usable");
}

bool CDataDownloadSession::Fetch()
{
    // A fetch still running is ended without a report: its listener calls must not mix with this one's.
    if (m_connection)
        Close(false);
    // Close drops the timer, so a redirect creates a new one. If opening the connection fails
    // below, the timer is still running, and the caller's Fail stops it.
    if (!m_tickTimer) {
        if (!m_tickTimer.Create(KM_CLSID_TIMER))
            return false;
        m_tickTimer.As<cpCTimer>()->Start(kTickMs, &CDataDownloadSession::TickCallback, this, m_lock);
    }

    nwHttpAttempt how;
    how.strategy = kStrategyUnlimited;
    how.eventMask = kEventMask;
    how.connectTimeoutSeconds = kConnectTimeoutSeconds;
    how.idleLimitSeconds = kIdleLimitSeconds;
    how.sendMustSucceed = false;
    return nwOpenHttpAttempt(m_connection, m_lock, m_url.c_str(), this, how);
}

// Locks again although the destructor and Start already hold the lock, so the mutex must be
// recursive.
void CDataDownloadSession::Close(bool markFailed)
{
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    // The timer is handled before the connection test because a failed open can leave a timer with
    // no connection.
    if (m_tickTimer) {
        m_tickTimer.As<cpCTimer>()->Stop();
        m_tickTimer.Reset();
    }
    if (!m_connection)
        return;
    kmIQoSContext* connection = Connection();
    if (markFailed)
        connection->MarkFailed();
    // Detached before closing, so that the close cannot come back as OnClosed and report a second
    // outcome.
    if (kmIHttpClientExLayer* layer = Layer())
        layer->SetListener(nullptr, nullptr);
    connection->Close();
    // We may be inside this connection's own callback: the collector lets go of it later.
    kmCGarbageCollector::Get()->Defer(m_connection);
    m_connection.Reset();
}

// The connection is gone before the listener runs, so a listener that calls Start again finds no
// fetch to end.
void CDataDownloadSession::Fail(bool markFailed, int32_t reason, const std::string& cause)
{
    WriteFailureCause("file list " + std::string(m_url.c_str()), cause);
    Close(markFailed);
    m_listener.OnDataDownloadFailed(reason);
}

void CDataDownloadSession::TickCallback(void* user)
{
    static_cast<CDataDownloadSession*>(user)->m_listener.OnDataDownloadTick();
}

void CDataDownloadSession::OnConnected(void*)
{
    // Hides a document kept from an earlier fetch, makes OnReceive ignore bytes until a usable
    // header arrives, and lets OnClosed tell "no answer" from a body cut short.
    m_contentLength = 0;
}

void CDataDownloadSession::OnResponseHeader(void*)
{
    kmIHttpClientExLayer* layer = Layer();
    // Without a layer the status stays 0 and falls through to the last Fail, so the branches below
    // can use the layer without testing it.
    int32_t status = 0;
    if (layer)
        layer->GetStatusCode(&status);

    if (status == 200) {
        int64_t length = 0;
        layer->GetContentLength(&length);
        // The limit is tested before the allocation, since the server chooses this number:
        // 16777216 bytes are accepted, 16777217 are not.
        if (length <= 0 || length > kMaxContentLength) {
            Fail(true, kReasonBadResponse,
                 length <= 0 ? "HTTP status 200 without a usable Content-Length (an empty list?)"
                             : "the list is larger than " + std::to_string(kMaxContentLength) + " bytes");
            return;
        }
        m_buffer = std::make_unique<char[]>(size_t(length)); // zero-filled
        m_received = 0;
        m_contentLength = length;
        return;
    }

    // Other redirect codes, such as 301, are not followed and end as a bad response.
    if (status == 302 || status == 303) {
        kmCString location;
        kmCString converted;
        if (kmSucceeded(layer->GetHeader("Location:", &location)))
            Utf8ToAnsi(location, converted);
        kmCString target;
        bool usable =
            m_redirects < kMaxRedirectsPerFetch && ResolveRedirectLocation(m_url.c_str(), converted.c_str(), target);
        if (!usable) {
            Fail(true, kReasonBadResponse,
                 m_redirects < kMaxRedirectsPerFetch
                     ? HttpStatusText(status) + " with a Location that cannot be followed"
                     : "more than " + std::to_string(kMaxRedirectsPerFetch) + " redirects");
            return;
        }
        // Closed without marking the address failed, because the server did answer. m_url then
        // becomes the target, so a further relative Location resolves against it and a failure is
        // logged under it.
        Close(false);
        ++m_redirects;
        m_url = target;
        if (!Fetch())
            Fail(false, kReasonConnectFailed,
                 "the redirect's host name could not be resolved or its URL is not usable");
        return;
    }

    Fail(true, kReasonBadResponse, HttpStatusText(status));
}

int32_t CDataDownloadSession::OnReceive(void*, const uint8_t* bytes, int32_t length)
{
    if (m_buffer && length > 0 && m_received < m_contentLength) {
        // Bytes beyond the announced length are dropped but still returned as consumed. With 90 of
        // 100 bytes stored, a block of 20 copies 10 and returns 20.
        int64_t room = m_contentLength - m_received;
        size_t copied = size_t(std::min<int64_t>(length, room));
        std::memcpy(m_buffer.get() + m_received, bytes, copied);
        m_received += int64_t(copied);
    }
    return length;
}

// Close leaves the buffer alone, so the listener gets a pointer that the session still owns and
// must not free it.
void CDataDownloadSession::OnResponseComplete(void*)
{
    Close(false);
    m_listener.OnDataDownloaded(m_buffer.get(), m_contentLength);
}

void CDataDownloadSession::OnSendReady(void*) {}

void CDataDownloadSession::OnClosed(void*)
{
    Fail(true, kReasonClosedEarly,
         m_contentLength > 0 ? "the connection closed after " + std::to_string(m_received) + " of " +
                                   std::to_string(m_contentLength) + " bytes"
                             : "the connection closed before an answer");
}

void CDataDownloadSession::OnConnectFailed(void*)
{
    // The text is built before Fail runs, while the connection it describes is still held.
    Fail(false, kReasonConnectFailed, ConnectFailureText(Connection()));
}

void CDataDownloadSession::OnReceiveTimeout(void*)
{
    Fail(false, kReasonReceiveTimeout,
         ReceiveTimeoutText(Layer(), "no data for " + std::to_string(kIdleLimitSeconds) + " s (timed out)"));
}

void CDataDownloadSession::OnHostUnreachable(void*)
{
    Fail(false, kReasonHostUnreachable, "host unreachable");
}
