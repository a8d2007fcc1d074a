/*
 * Fetches a file's documents one by one, each with a GET on a new connection, and holds the body
 * in memory until it is complete. Start asks the file for its next URL and opens the connection;
 * the HTTP callbacks then check the header, gather the pieces and hand the full body to the file.
 * While the file still wants more, completion leads back to Start, so the owner hears only of the
 * last document. Failures go through Fail, which frees the session before it tells the owner.
 */
#include "engine-client/CDownloadSession.h"

#include "core/cpCMutex.h"
#include "core/kmCGarbageCollector.h"
#include "core/kmIQoSContext.h"
#include "engine-client/CDownloadFile.h"
#include "net/kmIHttpClientExLayer.h"
#include "net/nwHttpAttempt.h"

#include <algorithm>

namespace {

constexpr int32_t kStrategyUnlimited = 1;
constexpr int32_t kEventMask = CP_EVENT_CONNECT_FAILED | CP_EVENT_IDLE;
// Memory is taken as the body arrives, not as the header announces it.
constexpr int64_t kReserveLimit = 1024 * 1024;

} // namespace

CDownloadSession::CDownloadSession(IDownloadSessionEventListener* owner, const kmSmartPtr& lock)
    : m_owner(owner), m_lock(lock)
{
}

CDownloadSession::~CDownloadSession()
{
    Close();
}

kmIQoSContext* CDownloadSession::Connection() const
{
    return m_connection.As<kmIQoSContext>();
}

kmIHttpClientExLayer* CDownloadSession::Layer() const
{
    return nwHttpLayerOf(m_connection);
}

void CDownloadSession::Start(IProgressFile* file)
{
    m_file = file;
    if (!file)
        return;
    kmCString next;
    file->GetNextUrl(next);
    if (next.Length() == 0)
        return;
    m_url = next;
    m_urlKind = file->GetUrlKind(next.c_str());
    m_busy = true;
    m_body.clear();
    m_contentLength = 0;
    // A URL that can't be opened is reported from inside this call, so the owner may hear
    // OnSessionError before Start returns.
    if (!Open())
        Fail(kErrorConnect);
}

bool CDownloadSession::Open()
{
    Close();
    nwHttpAttempt how;
    how.strategy = kStrategyUnlimited;
    how.eventMask = kEventMask;
    how.connectTimeoutSeconds = kConnectTimeoutSeconds;
    how.idleLimitSeconds = kIdleLimitSeconds;
    how.sendMustSucceed = false;
    return nwOpenHttpAttempt(m_connection, m_lock, m_url.c_str(), this, how);
}

void CDownloadSession::Close()
{
    if (!m_connection)
        return;
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    // Detached first, so that the close below doesn't come back as OnClosed and count as a failed
    // fetch.
    if (kmIHttpClientExLayer* layer = Layer())
        layer->SetListener(nullptr, nullptr);
    Connection()->Close();
    // We may be inside this connection's own callback: the collector lets go of it later.
    kmCGarbageCollector::Get()->Defer(m_connection);
    m_connection.Reset();
}

void CDownloadSession::Fail(int32_t code)
{
    // Busy is cleared and the connection dropped before the owner is told, because the owner may
    // pick this idle session and start it again from the callback. The URL stays, as the owner
    // reads it there.
    m_busy = false;
    Close();
    m_owner->OnSessionError(this, code);
}

int64_t CDownloadSession::MaxBody(int32_t urlKind)
{
    switch (urlKind) {
    case CDownloadFile::kKindManifest:
        return kMaxManifest;
    case CDownloadFile::kKindHash:
        return kMaxHashFile;
    case CDownloadFile::kKindSignature:
        return kMaxSignature;
    default:
        return kMaxBody;
    }
}

void CDownloadSession::OnConnected(void*)
{
    m_contentLength = 0;
    m_owner->OnSessionConnected(this);
}

void CDownloadSession::OnResponseHeader(void*)
{
    kmIHttpClientExLayer* layer = Layer();
    int32_t status = 0;
    int64_t length = 0;
    if (layer) {
        layer->GetStatusCode(&status);
        layer->GetContentLength(&length);
    }
    // Judged before any byte is kept: a hash file announced with 70,000 bytes is over its 65,536
    // and fails here.
    if (status != 200 || length <= 0 || length > MaxBody(m_urlKind)) {
        Fail(kErrorResponse);
        return;
    }
    m_contentLength = length;
    m_body.clear();
    m_body.reserve(size_t(std::min(length, kReserveLimit)));
    if (m_urlKind == CDownloadFile::kKindFile)
        m_owner->OnSessionSize(this, m_url.c_str(), length);
}

int32_t CDownloadSession::OnReceive(void*, const uint8_t* bytes, int32_t length)
{
    // The layer hands over at most Content-Length bytes; each piece is taken as it comes.
    if (length > 0 && m_contentLength > 0) {
        // The body never outgrows the announced length: with 1,000 announced and 900 held, a piece
        // of 200 adds 100.
        int64_t room = m_contentLength - int64_t(m_body.size());
        m_body.insert(m_body.end(), bytes, bytes + std::min<int64_t>(length, room));
        if (m_urlKind == CDownloadFile::kKindFile)
            m_owner->OnSessionReceived(this, m_url.c_str(), int64_t(m_body.size()));
    }
    return length;
}

void CDownloadSession::OnResponseComplete(void*)
{
    IProgressFile* file = m_file;
    int32_t state = 0;
    // Stands when the body is shorter or longer than announced, or no file is set; the file then
    // never sees the data.
    int32_t code = 2;
    if (file && int64_t(m_body.size()) == m_contentLength)
        code = file->OnDownloaded(m_url.c_str(), m_body.data(), m_contentLength, &state);
    Close();
    m_busy = false;
    // The swap gives the memory back; clear() would keep the capacity for the session's life.
    std::vector<uint8_t>().swap(m_body);
    if (file && !file->IsFinished()) {
        Start(file);
        return;
    }
    DownloadSessionResult result;
    result.url = m_url;
    result.state = state;
    result.code = code;
    m_owner->OnSessionCompleted(this, result);
}

void CDownloadSession::OnSendReady(void*) {}

void CDownloadSession::OnClosed(void*)
{
    // Any close before completion is a failed fetch, also one after a usable header: the file must not
    // stay busy waiting for a body that will never come.
    Fail(kErrorClosed);
}

void CDownloadSession::OnConnectFailed(void*)
{
    Fail(kErrorConnect);
}

void CDownloadSession::OnReceiveTimeout(void*)
{
    Fail(kErrorTimeout);
}

void CDownloadSession::OnHostUnreachable(void*)
{
    Fail(kErrorUnreachable);
}
