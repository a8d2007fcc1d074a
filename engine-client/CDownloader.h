#pragma once
// The engine updater: fetches the engine manifest, compares its version with the engine program's own,
// fetches what is missing or outdated (hash file, signature, package), checks and unpacks it into the
// downloader folder, then starts the engine program and reports the outcome.
//
// Tries: 3 per file (the manifest is a file like the others). While the network is down the updater
// waits: fetches are retried once a second without using up tries, until a connection is made again
// or kWaitLimitMs have passed, after which the update ends as failed without starting anything. With the
// network up, an unreachable or unresolvable host is a failed try like any other. The whole update is
// bounded by kUpdateLimitMs (a server that trickles or stalls a body can't hold the engine downloader
// back for ever): past it the update ends as failed without starting anything.
//
// Worker thread, under the library lock. The listener must outlive the updater; the updater touches
// nothing of itself after a call of OnUpdateFinished or OnEngineDownloadFailed, so the listener may
// destroy it from there.

#include "core/kmSmartPtr.h"
#include "engine-client/CDownloadFileList.h"
#include "engine-client/CDownloadSession.h"
#include "engine-client/IDownloadSessionEventListener.h"
#include "engine-client/IDownloaderEventListener.h"

#include <cstdint>
#include <memory>
#include <vector>

class CDownloader : public IDownloadSessionEventListener {
public:
    static constexpr uint32_t kWaitTickMs = 1000;
    static constexpr int64_t kWaitLimitMs = 2 * 60 * 1000;
    static constexpr uint32_t kUpdateLimitMs = 5 * 60 * 1000;

    // Another limit for the whole update (0: kUpdateLimitMs), for updaters made from now on.
    static void SetUpdateLimitMsForTesting(uint32_t ms);
    // The limit in force: the engine update limit setting (5 min) unless a test set another.
    static uint32_t UpdateLimitMs();
    // A shorter limit for this updater's one update (what is left of a budget over several), set before
    // BeginUpdate; the limit in force stays the most it gets.
    void LimitUpdateTo(uint32_t ms) { m_limitMs = ms; }

    // lock: the library lock. listener: not owned (may be null).
    CDownloader(IDownloaderEventListener* listener, const kmSmartPtr& lock);
    CDownloader(const CDownloader&) = delete;
    CDownloader& operator=(const CDownloader&) = delete;
    ~CDownloader() override;

    // The one call: fetch the manifest and go on from there.
    void BeginUpdate();

    bool IsWaitingForNetwork() const { return static_cast<bool>(m_retryTimer); }
    bool AllOk() const { return m_allOk; }
    const CDownloadFileList& Files() const { return m_files; }

    // IDownloadSessionEventListener
    void OnSessionConnected(CDownloadSession* session) override;
    void OnSessionCompleted(CDownloadSession* session, const DownloadSessionResult& result) override;
    void OnSessionError(CDownloadSession* session, int32_t code) override;
    void OnSessionSize(CDownloadSession* session, const char* url, int64_t size) override;
    void OnSessionReceived(CDownloadSession* session, const char* url, int64_t bytes) override;

private:
    // Starts the next file on an idle session (made when allowed); 1 when a fetch started.
    int32_t StartNext(bool mayCreateSession);
    void Complete(const char* url, bool success);
    void EnterWaitMode();
    void LeaveWaitMode();
    static void RetryTick(void* user);
    static void UpdateLimitPassed(void* user);
    void StopUpdateLimit();
    void Finish();
    void GiveUp();

    IDownloaderEventListener* m_listener; // the launcher, outlives the updater
    kmSmartPtr m_lock;
    CDownloadFileList m_files;
    bool m_allOk = true;
    bool m_done = false;
    std::vector<std::unique_ptr<CDownloadSession>> m_sessions;
    kmSmartPtr m_retryTimer;
    kmSmartPtr m_limitTimer; // present from BeginUpdate until the update ends
    int64_t m_waitStartedMs = 0;
    uint32_t m_limitMs = 0; // 0: UpdateLimitMs()
    int64_t m_deadlineMs = 0; // wall clock, when the limit passes
    // Cleared by the destructor: a loop that calls out can tell whether it may go on.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
