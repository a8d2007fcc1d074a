/*
 * Finds out the size of one file by sending an HTTP request and reading only the response header.
 * SetUrl splits the address into alternatives, and TryNext opens one attempt at a time, repeating
 * an address up to its limit before moving to the next. Each callback that ends an attempt notes
 * the reason, closes the connection and goes on through TryNext or Unreachable, until the owner
 * gets a size, a failure or an unreachable host. The caller's lock guards the attempts.
 */
#include "jobs/CContentLengthCheckSession.h"

#include "core/cpCMutex.h"
#include "core/kmCGarbageCollector.h"
#include "core/kmIQoSContext.h"
#include "downloadlib/ServiceLog.h"
#include "jobs/FailureCause.h"
#include "jobs/HttpRedirect.h"
#include "jobs/IContentLengthCheckSessionEventListener.h"
#include "net/kmIHttpClientExLayer.h"
#include "net/nwHttpAttempt.h"
#include "net/utText.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kStrategyUnlimited = 1;
constexpr int32_t kEventMask = CP_EVENT_CONNECT_FAILED | CP_EVENT_IDLE;

} // namespace

kmSmartPtr CContentLengthCheckSession::New(IContentLengthCheckSessionEventListener* owner, int32_t fileIndex,
                                           const kmSmartPtr& lock)
{
    return kmSmartPtr(new CContentLengthCheckSession(owner, fileIndex, lock));
}

CContentLengthCheckSession::CContentLengthCheckSession(IContentLengthCheckSessionEventListener* owner,
                                                       int32_t fileIndex, const kmSmartPtr& lock)
    : m_fileIndex(fileIndex), m_lock(lock), m_owner(owner)
{
}

CContentLengthCheckSession::~CContentLengthCheckSession()
{
    CloseAttempt();
}

void CContentLengthCheckSession::SetUrl(const char* text)
{
    m_alternatives.clear();
    // A null text counts as an empty one, so the list has at least one entry and m_alternatives[0]
    // below is valid. "a||b" gives "a", "" and "b"; NextAlternative later passes over the empty
    // one.
    const char* part = text ? text : "";
    for (;;) {
        const char* bar = std::strchr(part, '|');
        size_t length = bar ? size_t(bar - part) : std::strlen(part);
        m_alternatives.emplace_back(part, uint32_t(length));
        if (!bar)
            break;
        part = bar + 1;
    }
    m_alternative = 0;
    m_url = m_alternatives[0];
    m_redirectUrl.Assign("");
}

kmIQoSContext* CContentLengthCheckSession::Connection() const
{
    return m_connection.As<kmIQoSContext>();
}

kmIHttpClientExLayer* CContentLengthCheckSession::Layer() const
{
    return nwHttpLayerOf(m_connection);
}

bool CContentLengthCheckSession::NextAlternative()
{
    for (size_t next = m_alternative + 1; next < m_alternatives.size(); ++next) {
        if (m_alternatives[next].IsEmpty())
            continue;
        m_alternative = next;
        m_url = m_alternatives[next];
        // The redirect came from the address just given up, and the attempts are counted per
        // address, so both start afresh.
        m_redirectUrl.Assign("");
        m_tries = 0;
        return true;
    }
    return false;
}

void CContentLengthCheckSession::TryNext()
{
    // CloseAttempt takes this lock again, and Unreachable can call TryNext again from inside it,
    // so the mutex must let its own thread lock it more than once.
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    // The count is compared before it is raised: with a limit of 3 the calls that find 0, 1 and 2
    // go ahead and the one that finds 3 moves to the next address.
    if (m_tries++ >= kAttemptsPerUrl) {
        if (!NextAlternative()) {
            if (m_owner) {
                WriteLogF("[TessloadLib] ContentLength Check Failed reason:%s file:%d url:%s", m_reason.c_str(),
                          m_fileIndex, m_url.c_str());
                WriteFailureCause("size check " + std::string(m_url.c_str()), m_cause);
                m_owner->OnProbeFailed(m_fileIndex, m_url.c_str());
            }
            return;
        }
        // NextAlternative set the count to 0, but this same call makes the new address's first
        // attempt, so it is counted here.
        m_tries = 1;
    }
    if (m_connection)
        return; // an attempt is already running
    if (!OpenAttempt()) {
        m_reason.Assign("HostUnreach");
        m_cause = "the host name could not be resolved or the URL is not usable";
        // Clears away what a failed opening may have left in m_connection; otherwise the next
        // TryNext would take it for a running attempt and return.
        CloseAttempt();
        WriteLogF("[TessloadLib] CLCS HU(file:%d)", m_fileIndex);
        Unreachable();
    }
}

bool CContentLengthCheckSession::OpenAttempt()
{
    nwHttpAttempt how;
    how.strategy = kStrategyUnlimited;
    how.eventMask = kEventMask;
    // No connect time-out of its own: the connection's default.
    how.idleLimitSeconds = kIdleLimitSeconds;
    how.sendMustSucceed = false;
    // A redirect replaces the address for the following attempts and uses up the same count, so a
    // chain of redirects that leads nowhere still ends.
    const kmCString& url = m_redirectUrl.IsEmpty() ? m_url : m_redirectUrl;
    return nwOpenHttpAttempt(m_connection, m_lock, url.c_str(), this, how);
}

void CContentLengthCheckSession::CloseAttempt()
{
    if (!m_connection)
        return;
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    kmIQoSContext* connection = Connection();
    // The listener is removed first, so that our own Close does not come back as OnClosed and
    // start one more attempt.
    if (kmIHttpClientExLayer* layer = Layer())
        layer->SetListener(nullptr, nullptr);
    connection->Close();
    // We may be inside this connection's own callback, so it is kept; an earlier one may still be on the
    // stack too (an attempt that failed at once), so that one waits in the collector.
    DeferSpent();
    m_spent = std::move(m_connection);
    m_connection.Reset();
}

void CContentLengthCheckSession::DeferSpent()
{
    if (m_spent)
        kmCGarbageCollector::Get()->Defer(std::move(m_spent));
    m_spent.Reset();
}

void CContentLengthCheckSession::Unreachable()
{
    // An unreachable host is not asked again: the attempts left for this address are skipped. Only
    // when no alternative remains does the owner hear of it, through OnProbeUnreachable instead of
    // OnProbeFailed.
    if (NextAlternative()) {
        TryNext();
        return;
    }
    WriteFailureCause("size check " + std::string(m_url.c_str()), m_cause);
    if (m_owner)
        m_owner->OnProbeUnreachable(m_fileIndex);
}

void CContentLengthCheckSession::OnConnected(void*) {}

void CContentLengthCheckSession::OnResponseHeader(void*)
{
    kmIHttpClientExLayer* layer = Layer();
    int32_t status = 0;
    int64_t length = 0;
    kmCString location;
    bool lengthGiven = false;
    // Everything needed is read before CloseAttempt, which gives the layer's connection away. The
    // body is not waited for, as the header already answers the question.
    if (layer) {
        layer->GetStatusCode(&status);
        layer->GetContentLength(&length);
        layer->GetHeader("Location:", &location);
        kmCString lengthText;
        lengthGiven = kmSucceeded(layer->GetHeader("Content-Length", &lengthText));
    }
    CloseAttempt();

    if (status == 200) {
        // No Content-Length (or 0) is an empty file, not a failure; only a length given is a measurement.
        m_contentLength = length;
        // -1 keeps "no length given" apart from a real 0, while the owner is passed the plain
        // length in both cases.
        m_measuredLength = lengthGiven ? length : -1;
        if (m_owner)
            m_owner->OnProbeDone(m_fileIndex, length);
        return;
    }

    char reason[32];
    std::snprintf(reason, sizeof reason, "ResCode:%d", status);
    m_reason.Assign(reason);
    m_cause = HttpStatusText(status);
    // Only these two statuses change the target. After another one, such as 404, the next attempt
    // asks the same address again, be it the original or an earlier redirect.
    if (status == 302 || status == 303) {
        kmCString converted;
        Utf8ToAnsi(location, converted);
        // Location is resolved against the address that gave the answer, so a relative one in a
        // second redirect builds on the first redirect, not on the original URL.
        const kmCString& answered = m_redirectUrl.IsEmpty() ? m_url : m_redirectUrl;
        kmCString target;
        // A Location that cannot be used leaves the redirect empty: the next attempt asks the URL again.
        if (!ResolveRedirectLocation(answered.c_str(), converted.c_str(), target))
            target.Assign("");
        m_redirectUrl = target;
    }
    TryNext();
}

int32_t CContentLengthCheckSession::OnReceive(void*, const uint8_t*, int32_t length)
{
    return length;
}

void CContentLengthCheckSession::OnResponseComplete(void*) {}

void CContentLengthCheckSession::OnSendReady(void*) {}

void CContentLengthCheckSession::OnClosed(void*)
{
    // Reason and cause are set before TryNext, which may be the last call and then writes them to
    // the log.
    m_reason.Assign("Closed");
    m_cause = "the connection closed before an answer";
    CloseAttempt();
    TryNext();
}

void CContentLengthCheckSession::OnConnectFailed(void*)
{
    m_reason.Assign("ConnectTimeout");
    // Must come before CloseAttempt, which empties m_connection and with it the source of this
    // text.
    m_cause = ConnectFailureText(Connection());
    CloseAttempt();
    TryNext();
    WriteLogF("[TessloadLib] CLCS CT(file:%d)", m_fileIndex);
}

void CContentLengthCheckSession::OnReceiveTimeout(void*)
{
    m_reason.Assign("RecvTimeout");
    // The layer is asked while it is still there; the text with the idle limit is passed along
    // with it.
    m_cause = ReceiveTimeoutText(Layer(), "no answer for " + std::to_string(kIdleLimitSeconds) + " s (timed out)");
    CloseAttempt();
    TryNext();
    WriteLogF("[TessloadLib] CLCS RT(file:%d)", m_fileIndex);
}

void CContentLengthCheckSession::OnHostUnreachable(void*)
{
    m_reason.Assign("HostUnreach");
    m_cause = "host unreachable";
    CloseAttempt();
    WriteLogF("[TessloadLib] CLCS HU(file:%d)", m_fileIndex);
    // Leads past TryNext's count, straight to the next alternative.
    Unreachable();
}
