#pragma once
// The direct downloader: runs each of its jobs itself. A job first has the local copies of its verified
// files checked, by the engine's pieces digest while it still speaks for a copy, else read once (off the
// worker, FileDigestReader): one complete and as signed is done without any request. Then its files' sizes and the free disk space are checked (CPlatformFileSizeChecker), then its files are downloaded one after another by one
// CPlatformSession; sizes, progress, finished files, messages and the completion go to the job, which
// raises the host's events. When a job ends or is stopped, the per-file byte counts go to the report
// agent (CPlatformReporter). Once a second every held job is polled: the network check queues message
// 515 for every job when the computer loses its network and 516 for the first job polled when it is back.
//
// A run (one per running job) is never deleted inside a call of its checker or session: it is marked
// dead at once (out of the run list, listeners cleared, transfer stopped) and deleted from a fresh call
// of the worker's loop, or with the downloader.
//
// Everything runs under the library lock (see CJobDownloader).

#include "downloadlib/CJobDownloader.h"
#include "downloadlib/TessloadLib.h"
#include "engine-client/SignedDocument.h"
#include "jobs/ICheckerEventListener.h"
#include "jobs/IPlatFormSessionEventListener.h"

#include "platform/Folder.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class CPlatformFileSizeChecker;
class CPlatformReporter;
class CPlatformSession;

namespace qm::engine {
class FileDigestReader;
}

class CPlatFormDownloader : public CJobDownloader, public IPlatFormSessionEventListener, public ICheckerEventListener {
public:
    // One job being downloaded.
    struct Run {
        Run();
        ~Run();
        std::unique_ptr<CPlatformFileSizeChecker> checker;
        std::unique_ptr<CPlatformSession> session;
        CJob* job = nullptr;
        PlatformSizeResult size;
        int32_t filesDone = 0;
        int64_t startTime = 0; // seconds, when the size check finished
        // Local copies being read before the size check: ticket, file index, identity before the read.
        struct CopyRead {
            uint64_t ticket = 0;
            size_t file = 0;
            qm::platform::FileIdentity identity;
        };
        std::vector<CopyRead> copyReads;
    };

    // listener: the job manager (never called by this downloader); lock: the library lock.
    CPlatFormDownloader(IJobDownloadEventListener* listener, const kmSmartPtr& lock);
    ~CPlatFormDownloader() override;

    // CJobDownloader
    int BeginJob(CJob* job) override;
    void EndJob(CJob* job) override;
    void PollJob(CJob* job) override;

    // ICheckerEventListener
    void OnFileSizeCheckDone(void* run, const PlatformSizeResult& result) override;
    void OnFileSizeCheckFailed(void* run, int32_t code, const char* text) override;

    // IPlatFormSessionEventListener
    void OnSessionDone(void* run) override;
    void OnSessionFailed(void* run, const char* text) override;
    void OnFileDone(void* run, const PlatformSessionFile& file) override;
    void OnSessionProgress(void* run) override;
    void OnFileOpened(const char* path, void* run) override;
    void OnSessionMessage(void* run, int32_t code, const char* text) override;

    // The progress block of a run at `now` (seconds).
    static DownloadLibJobProgress ComputeProgress(const Run& run, int64_t now);

    // Inspection.
    const Run* FindRun(const CJob* job) const;
    size_t RunCount() const { return m_runs.size(); }
    size_t DeadRunCount() const { return m_deadRuns.size(); }
    CPlatformReporter* Reporter() const { return m_reporter.get(); }
    bool IsDeliveringReports() const override;

private:
    Run* RunOf(const CJob* job);
    // The run a checker or session call names, while it is alive.
    Run* LiveRun(void* run) const;
    // Reads the verified files' local copies of the signed size; the size check starts once all are
    // read (at once when there are none).
    void CheckSignedCopies(Run& run);
    void OnSignedCopyRead(uint64_t ticket, const std::optional<qm::engine::FileDigests>& digests);
    void StartSizeCheck(Run& run);
    void StartSession(Run& run);
    void ReportResults(const Run& run);
    void UpdateProgress(Run& run);
    // Out of the run list at once, deleted from the loop later.
    void RetireRun(Run* run);
    void StartReaper();
    void DeleteDeadRuns();
    static void ReaperCallback(void* user);

    std::unique_ptr<qm::engine::FileDigestReader> m_digests;
    std::vector<std::unique_ptr<Run>> m_runs; // in start order
    std::unique_ptr<CPlatformReporter> m_reporter;
    std::vector<std::unique_ptr<Run>> m_deadRuns;
    kmSmartPtr m_reaper;
};
