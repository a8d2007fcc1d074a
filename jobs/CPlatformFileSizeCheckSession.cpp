#include "jobs/CPlatformFileSizeCheckSession.h"

#include "downloadlib/FileSystemUtil.h"

#include "core/cpCMutex.h"
#include "core/kmCGarbageCollector.h"
#include "core/kmIQoSContext.h"
#include "downloadlib/CJob.h"
#include "downloadlib/FileSystemUtil.h"
#include "downloadlib/ServiceLog.h"
#include "downloadlib/TessloadLib.h"
#include "jobs/FailureCause.h"
#include "jobs/HttpRedirect.h"
#include "jobs/PlatformReportRecord.h"
#include "net/kmIHttpClientExLayer.h"
#include "net/nwHttpAttempt.h"
#include "net/utText.h"

#include <cstring>

namespace {

constexpr int32_t kActionPlain = 1;
constexpr int32_t kEventMask = CP_EVENT_CONNECT_FAILED | CP_EVENT_IDLE;
// The failure text is the file's URL text, as long as a job message text may be.
constexpr size_t kMaxFailureText = 1023;

// A Content-Length header that holds a number (GetContentLength alone can't tell "0" from "absent").
bool HasContentLength(kmIHttpClientExLayer* layer)
{
    kmCString value;
    if (kmFailed(layer->GetHeader("Content-Length", &value)))
        return false;
    char first = value.c_str()[0];
    return first >= '0' && first <= '9';
}

} // namespace

CPlatformFileSizeCheckSession::CPlatformFileSizeCheckSession(IPlatformFileSizeCheckSessionEventListener* owner,
                                                             JobFileRecord* file, const kmSmartPtr& lock,
                                                             CPlatformFileSizeChecker::FreeBytesSource freeBytes)
    : m_owner(owner), m_file(file), m_lock(lock), m_freeBytes(std::move(freeBytes))
{
}

CPlatformFileSizeCheckSession::~CPlatformFileSizeCheckSession()
{
    CloseAttempt();
}

void CPlatformFileSizeCheckSession::SetUrls(const std::string& urlText)
{
    m_urls.clear();
    size_t start = 0;
    while (start <= urlText.size()) {
        size_t bar = urlText.find('|', start);
        if (bar == std::string::npos)
            bar = urlText.size();
        if (bar > start)
            m_urls.push_back(urlText.substr(start, bar - start));
        start = bar + 1;
    }
    m_urlIndex = 0;
    m_tries = 0;
    m_currentUrl = m_urls.empty() ? std::string() : m_urls.front();
    m_redirectUrl.clear();
}

void CPlatformFileSizeCheckSession::StartAttempt()
{
    if (m_finished)
        return;
    if (m_urls.empty()) {
        m_cause = "no URL";
        Fail(DLM_FAILED);
        return;
    }
    for (;;) {
        if (m_tries >= kAttemptsPerUrl) {
            ++m_urlIndex;
            m_tries = 0;
            if (size_t(m_urlIndex) >= m_urls.size()) {
                Fail(DLM_FAILED);
                return;
            }
            m_currentUrl = m_urls[size_t(m_urlIndex)];
            m_redirectUrl.clear();
        }
        if (m_connection)
            return;
        // A URL that cannot even be opened (no such host, a refused form) uses up an attempt at once
        // instead of leaving the probe waiting for an answer that never comes.
        if (OpenAttempt())
            return;
        m_cause = "the host name could not be resolved or the URL is not usable";
    }
}

bool CPlatformFileSizeCheckSession::OpenAttempt()
{
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    ++m_tries;
    nwHttpAttempt how;
    how.strategy = kActionPlain;
    how.eventMask = kEventMask;
    how.connectTimeoutSeconds = kTimeoutSeconds;
    how.idleLimitSeconds = kTimeoutSeconds;
    const std::string& url = m_redirectUrl.empty() ? m_currentUrl : m_redirectUrl;
    if (nwOpenHttpAttempt(m_connection, m_lock, url.c_str(), this, how))
        return true;
    // The loop above starts the next attempt only once this one is gone.
    CloseAttempt();
    return false;
}

kmIHttpClientExLayer* CPlatformFileSizeCheckSession::HttpLayer() const
{
    return nwHttpLayerOf(m_connection);
}

void CPlatformFileSizeCheckSession::CloseAttempt()
{
    if (!m_connection)
        return;
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    kmSmartPtr holder = m_connection;
    m_connection.Reset();
    if (kmIHttpClientExLayer* layer = dynamic_cast<kmIHttpClientExLayer*>(holder.As<kmIQoSContext>()->GetTopLayer()))
        layer->SetListener(nullptr, nullptr);
    holder.As<kmIQoSContext>()->Close();
    // We may be inside one of the connection's own callbacks: it must outlive them.
    if (kmCGarbageCollector* collector = kmCGarbageCollector::Current())
        collector->Defer(holder);
}

void CPlatformFileSizeCheckSession::Fail(int32_t code)
{
    m_finished = true;
    CloseAttempt();
    const std::string& urlText = m_file->url;
    WriteFailureCause("size check " + (m_redirectUrl.empty() ? m_currentUrl : m_redirectUrl), m_cause);
    std::string text = urlText.substr(0, Utf8CutLength(urlText.c_str(), urlText.size(), kMaxFailureText));
    m_owner->OnSizeProbeFailed(this, code, text.c_str());
}

void CPlatformFileSizeCheckSession::Succeed(int64_t size)
{
    m_finished = true;
    m_file->size = size;
    m_owner->OnSizeProbeDone(this);
}

void CPlatformFileSizeCheckSession::OnResponseHeader(void*)
{
    kmIHttpClientExLayer* layer = HttpLayer();
    if (!layer || m_finished)
        return;
    int32_t status = 0;
    int64_t length = 0;
    layer->GetStatusCode(&status);
    layer->GetContentLength(&length);
    const bool hasLength = HasContentLength(layer);
    kmCString location;
    const bool hasLocation = kmSucceeded(layer->GetHeader("Location:", &location));
    const std::string answeredUrl = m_redirectUrl.empty() ? m_currentUrl : m_redirectUrl;
    CloseAttempt();

    switch (status) {
    case 200: {
        if (!hasLength || length < 0) {
            m_cause = "HTTP status 200 without a Content-Length";
            Fail(DLM_FAILED);
            return;
        }
        // A verified file's size is the publisher's: another one fails this file, it is no new total.
        if (m_file->verify && m_file->signedFile && length != m_file->signedFile->size) {
            m_cause = "the server's size " + std::to_string(length) + " differs from the publisher's list (" +
                      std::to_string(m_file->signedFile->size) + " bytes)";
            Fail(DLM_FAILED);
            return;
        }
        // An empty file takes no room.
        if (length == 0) {
            Succeed(0);
            return;
        }
        // What this file's own partial and finished copies hold is given back when it is written anew.
        const uint64_t measured = m_freeBytes(m_file->folder);
        const uint64_t own = ReplaceableBytes(m_file->folder, m_file->fileName);
        const uint64_t free = measured > UINT64_MAX - own ? UINT64_MAX : measured + own;
        m_cause = "not enough free space in " + m_file->folder + ": " + std::to_string(free) + " bytes free, " +
                  std::to_string(length) + " needed";
        if (free > uint64_t(length))
            Succeed(length);
        else if (free < uint64_t(length))
            Fail(DLM_NO_DISK_SPACE);
        else
            Fail(DLM_FAILED);
        return;
    }
    case 302:
    case 303: {
        // A Location that can't be followed (none, malformed, https down to http) leaves the attempt
        // to the URL itself.
        m_redirectUrl.clear();
        if (hasLocation) {
            kmCString converted;
            Utf8ToAnsi(location, converted);
            kmCString target;
            if (ResolveRedirectLocation(answeredUrl.c_str(), converted.c_str(), target))
                m_redirectUrl.assign(target.c_str(), target.Length());
        }
        StartAttempt();
        return;
    }
    default:
        m_cause = HttpStatusText(status);
        Fail(DLM_FAILED);
        return;
    }
}

int32_t CPlatformFileSizeCheckSession::OnReceive(void*, const uint8_t*, int32_t length)
{
    CloseAttempt();
    return length;
}

void CPlatformFileSizeCheckSession::OnClosed(void*)
{
    // The layer has forgotten us already; only the holder is left to let go of.
    if (m_cause.empty() || !m_connectFailed)
        m_cause = "the connection closed before an answer";
    m_connectFailed = false;
    if (m_connection) {
        kmSmartPtr holder = m_connection;
        m_connection.Reset();
        if (kmCGarbageCollector* collector = kmCGarbageCollector::Current())
            collector->Defer(holder);
    }
    StartAttempt();
}

void CPlatformFileSizeCheckSession::OnConnectFailed(void*)
{
    // Closing with the listener still attached: the close brings the next attempt.
    if (auto* connection = m_connection.As<kmIQoSContext>()) {
        m_cause = ConnectFailureText(connection);
        m_connectFailed = true;
        connection->Close();
    }
}

void CPlatformFileSizeCheckSession::OnReceiveTimeout(void*)
{
    if (auto* connection = m_connection.As<kmIQoSContext>()) {
        m_cause =
            ReceiveTimeoutText(HttpLayer(), "no answer for " + std::to_string(kTimeoutSeconds) + " s (timed out)");
        m_connectFailed = true;
        connection->Close();
    }
}

void CPlatformFileSizeCheckSession::OnConnected(void*) {}

void CPlatformFileSizeCheckSession::OnResponseComplete(void*) {}

void CPlatformFileSizeCheckSession::OnSendReady(void*) {}

void CPlatformFileSizeCheckSession::OnHostUnreachable(void*) {}
