#include "engine-client/CDownloader.h"

#include "core/cpCMutex.h"
#include "core/cpCTimer.h"
#include "downloadlib/ServiceLog.h"
#include "engine-client/CBinaryExecute_V3.h"
#include "platform/Clock.h"
#include "platform/NetworkState.h"
#include "settings/Settings.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<uint32_t> g_updateLimitMs{0};

} // namespace

void CDownloader::SetUpdateLimitMsForTesting(uint32_t ms)
{
    g_updateLimitMs = ms;
}

uint32_t CDownloader::UpdateLimitMs()
{
    uint32_t limit = g_updateLimitMs.load();
    return limit ? limit : qm::settings::EngineUpdateLimitMs();
}

CDownloader::CDownloader(IDownloaderEventListener* listener, const kmSmartPtr& lock)
    : m_listener(listener), m_lock(lock)
{
    WriteLog("[TessloadLib] Initialize Downloader");
}

CDownloader::~CDownloader()
{
    *m_alive = false;
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    if (m_retryTimer) {
        m_retryTimer.As<cpCTimer>()->Stop();
        m_retryTimer.Reset();
    }
    StopUpdateLimit();
    m_sessions.clear();
    WriteLog("[TessloadLib] Finalize Downloader");
}

void CDownloader::BeginUpdate()
{
    std::string manifest = qm::settings::EngineManifestUrl();
    m_files.AddFile(manifest.c_str(), nullptr, nullptr, nullptr);
    uint32_t limit = m_limitMs > 0 ? std::min(m_limitMs, UpdateLimitMs()) : UpdateLimitMs();
    m_deadlineMs = qm::platform::WallClockMillis() + int64_t(limit);
    if (m_limitTimer.Create(KM_CLSID_TIMER)) {
        m_limitTimer.As<cpCTimer>()->Start(limit, &CDownloader::UpdateLimitPassed, this, kmSmartPtr());
    }
    if (!qm::platform::IsNetworkConnected())
        EnterWaitMode();
    else
        StartNext(true);
    WriteLog("[TessloadLib] Begin Update");
}

int32_t CDownloader::StartNext(bool mayCreateSession)
{
    if (m_done)
        return 0;
    if (m_files.Empty()) {
        Finish();
        return 0;
    }
    CDownloadSession* session = nullptr;
    for (const std::unique_ptr<CDownloadSession>& each : m_sessions)
        if (!each->IsBusy()) {
            session = each.get();
            break;
        }
    if (!session) {
        if (!mayCreateSession)
            return 0;
        m_sessions.push_back(std::make_unique<CDownloadSession>(this, m_lock));
        session = m_sessions.back().get();
    }
    CDownloadFile* file = m_files.PickNext();
    if (!file)
        return 0;
    session->Start(file);
    return 1;
}

void CDownloader::Complete(const char* url, bool success)
{
    CDownloadFile* file = m_files.FindByNextUrl(url);
    if (!file)
        return;
    file->busy = false;
    if (success) {
        m_files.Remove(file);
        return;
    }
    if (!file->HashUrl().empty()) {
        // No hash file: the next attempt fetches the package without the block check.
        file->DropHash();
        return;
    }
    if (file->triesLeft <= 0) {
        m_files.Remove(file);
        return;
    }
    kmCString next;
    file->GetNextUrl(next);
    if (file->GetUrlKind(next.c_str()) == CDownloadFile::kKindSignature) {
        // No signature: this attempt goes on to the package, which then fails its check.
        file->SkipSignatureThisTime();
        return;
    }
    file->AskForSignatureAgain();
}

void CDownloader::OnSessionConnected(CDownloadSession*)
{
    if (m_retryTimer)
        LeaveWaitMode();
}

void CDownloader::OnSessionCompleted(CDownloadSession* session, const DownloadSessionResult& result)
{
    session->ClearCurrentFile();
    if (m_done)
        return;
    bool success = result.code == 0 || result.code == 6;
    if (result.code == 5 || result.code == 7) {
        WriteLogF("[TessloadLib] 엔진 다운로드 실패 result : %d", result.code);
        m_done = true;
        StopUpdateLimit();
        if (m_listener)
            m_listener->OnEngineDownloadFailed(1);
        return;
    }
    if (result.code >= 1 && result.code <= 6)
        m_allOk = false;
    Complete(result.url.c_str(), success);
    WriteLogF("[TessloadLib] Download Completed (URL: %s)(Code: %d)", result.url.c_str(), result.code);

    if (result.state == CDownloadFile::kStateManifestHandled) {
        if (m_files.Empty()) {
            Finish();
            return;
        }
        // One start per file, each on a session of its own. A start that fails at once may end the
        // update, and the listener may let go of this updater then.
        std::shared_ptr<bool> alive = m_alive;
        for (size_t i = m_files.Count(); i > 0 && *alive && !m_done; --i)
            StartNext(true);
        return;
    }
    StartNext(false);
}

void CDownloader::OnSessionError(CDownloadSession* session, int32_t code)
{
    Complete(session->Url(), false);
    WriteLogF("[TessloadLib] Session Error (URL: %s)(Code: %d)", session->Url(), code);
    session->ClearCurrentFile();
    if (m_done)
        return;
    // Waiting is for a lost network only; a host that cannot be reached on a working network is just a
    // failed try.
    if (!qm::platform::IsNetworkConnected()) {
        EnterWaitMode();
        return;
    }
    // While waiting, the retry tick starts fetches; starting here could loop without end on a URL that
    // fails at once, as a waiting file's tries are not counted.
    if (!m_retryTimer)
        StartNext(true);
}

void CDownloader::OnSessionSize(CDownloadSession*, const char* url, int64_t size)
{
    if (m_listener)
        m_listener->OnFileSize(url, size);
}

void CDownloader::OnSessionReceived(CDownloadSession*, const char* url, int64_t bytes)
{
    if (m_listener)
        m_listener->OnFileProgress(url, bytes);
}

void CDownloader::EnterWaitMode()
{
    if (m_retryTimer)
        return;
    m_files.SetUnlimited(true);
    if (!m_retryTimer.Create(KM_CLSID_TIMER))
        return;
    m_waitStartedMs = qm::platform::WallClockMillis();
    m_retryTimer.As<cpCTimer>()->Start(kWaitTickMs, &CDownloader::RetryTick, this, kmSmartPtr());
    WriteLog("[TessloadLib] Waiting for network");
    if (m_listener)
        m_listener->OnWaitingForNetwork();
}

void CDownloader::LeaveWaitMode()
{
    m_retryTimer.As<cpCTimer>()->Stop();
    m_retryTimer.Reset();
    m_files.SetUnlimited(false);
}

void CDownloader::RetryTick(void* user)
{
    auto* self = static_cast<CDownloader*>(user);
    kmSmartPtr lock = self->m_lock; // the updater may be gone when the guard lets go
    cpCLockGuard guard(lock.As<cpCMutex>());
    if (!self->m_retryTimer || self->m_done)
        return;
    if (qm::platform::WallClockMillis() - self->m_waitStartedMs >= kWaitLimitMs) {
        self->GiveUp();
        return;
    }
    if (!qm::platform::IsNetworkConnected())
        return;
    for (const std::unique_ptr<CDownloadSession>& session : self->m_sessions)
        if (session->IsBusy())
            return;
    self->StartNext(true);
}

void CDownloader::StopUpdateLimit()
{
    if (auto* timer = m_limitTimer.As<cpCTimer>())
        timer->Stop();
    m_limitTimer.Reset();
}

void CDownloader::UpdateLimitPassed(void* user)
{
    auto* self = static_cast<CDownloader*>(user);
    kmSmartPtr lock = self->m_lock; // the updater may be gone when the guard lets go
    cpCLockGuard guard(lock.As<cpCMutex>());
    if (!self->m_limitTimer || self->m_done)
        return;
    WriteLog("[TessloadLib] Update took too long");
    self->GiveUp();
}

void CDownloader::Finish()
{
    if (m_done)
        return;
    m_done = true;
    StopUpdateLimit();
    if (m_retryTimer)
        LeaveWaitMode();
    // The readiness wait is part of the update: it gets what is left of the limit, not 30 s more.
    int64_t left = std::max<int64_t>(m_deadlineMs - qm::platform::WallClockMillis(), 1);
    bool launched = RunEngineProgram(int(std::min<int64_t>(left, kEngineReadyTimeoutMs)));
    if (m_listener)
        m_listener->OnUpdateFinished(launched ? 1 : 0, m_allOk ? 1 : 0, m_files.NewVersion().c_str());
}

void CDownloader::GiveUp()
{
    m_done = true;
    bool waiting = static_cast<bool>(m_retryTimer);
    if (waiting)
        LeaveWaitMode();
    StopUpdateLimit();
    for (const std::unique_ptr<CDownloadSession>& session : m_sessions)
        session->Close();
    WriteLog(waiting ? "[TessloadLib] Network did not come back; engine update given up"
                     : "[TessloadLib] Engine update given up");
    m_allOk = false;
    if (m_listener)
        m_listener->OnUpdateFinished(0, 0, m_files.NewVersion().c_str());
}
