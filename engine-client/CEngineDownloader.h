#pragma once
// The job downloader that hands whole jobs to the local download engine. At creation it has the engine
// brought up to date and started (CEngineLauncher with its CDownloader), then connects to it on
// 127.0.0.1 at the engine port with the local engine client layer, hands over every job it holds, and
// turns the engine's messages into job events.
//
// Restarts: when the connection closes, the engine is updated and started again, at most six times in a
// row unless a connection lasted more than 30 s; then "MaxTry Over" and the job manager's OnEngineLost.
// Before the job manager is told the engine is lost, every job handed to the engine is removed there,
// so the engine and the direct downloader never write the same files.
//
// The engine's listener must belong to this user (checked before each connect); otherwise the attempt
// counts as a connection that closed at once.
//
// Bounds: the updates of one run of starts share one budget (CDownloader::UpdateLimitMs, 5 minutes), so
// a server that trickles its answers cannot hold the jobs back longer whatever the starts and tries; past
// it the engine is given up. While a job runs at the engine, an engine that sends no message and whose
// files do not change for settings::EngineSilenceMs() (30 s) is wedged: its process is ended, the reason
// logged, and the engine given up, so the jobs go on the direct path. A resume question waiting for the
// host's answer, and a lost network, are not silence.
//
// Worker thread, under the library lock (the entries reach BeginJob, EndJob and SetResume with it held).

#include "core/kmSmartPtr.h"
#include "downloadlib/CJobDownloader.h"
#include "engine-client/ILauncherEventListener.h"
#include "engine-client/SignedDocument.h"
#include "net/nwICDNLocalClientEventListener.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CEngineLauncher;
struct JobFileRecord;
namespace qm::engine {
class FileDigestReader;
}
class kmICDNLocalClientLayer;
class kmIQoSContext;

class CEngineDownloader : public CJobDownloader, public ILauncherEventListener, public nwICDNLocalClientEventListener {
public:
    static constexpr int32_t kMaxStarts = 6;
    static constexpr int64_t kLastingConnectionSeconds = 30;
    static constexpr int32_t kConnectTimeoutSeconds = 1;

    // Ten rate samples; their mean over the ten seconds up to the newest one.
    class RateRing {
    public:
        void Clear();
        void Add(int64_t time, int32_t rate);
        int32_t Average() const;

    private:
        struct Sample {
            int64_t time = 0;
            int32_t rate = 0;
        };
        std::array<Sample, 10> m_samples{};
        int32_t m_newest = -1;
    };

    CEngineDownloader(IJobDownloadEventListener* listener, const kmSmartPtr& lock);
    ~CEngineDownloader() override;

    // CJobDownloader
    int BeginJob(CJob* job) override;
    void EndJob(CJob* job) override;
    void PollJob(CJob* job) override;
    int SetResume(CJob* job, uint8_t answer, uint8_t flag) override;

    // The host named its service: "quillmark" from now on, sent at once when connected.
    void ApplyServiceName();

    // ILauncherEventListener
    void OnEngineFileSize(const char* url, int64_t size) override;
    void OnEngineFileProgress(const char* url, int64_t bytes) override;
    void OnEngineReady() override;
    void OnEngineUpdateFailed() override;
    void OnEngineWaitingForNetwork() override;
    void OnEngineDownloadFailed(int32_t code) override;

    // nwICDNLocalClientEventListener
    void OnConnected(void* user) override;
    void OnJobAccepted(void* user, const nwEngine::JobAccepted& record) override;
    void OnJobRejected(void* user, const nwEngine::JobRejected& record) override;
    void OnJobProgress(void* user, const nwEngine::JobProgress& record) override;
    void OnFileDone(void* user, const nwEngine::FileDone& record) override;
    void OnFileDoneEx(void* user, const nwEngine::FileDoneEx& record) override;
    void OnJobFinished(void* user, const nwEngine::JobFinished& record) override;
    void OnJobNotice(void* user, const nwEngine::JobNotice& record) override;
    void OnNetworkLost(void* user, const nwEngine::NetworkLost& record) override;
    void OnNetworkRestored(void* user, const nwEngine::NetworkRestored& record) override;
    void OnClosed(void* user) override;
    void OnConnectFailed(void* user) override;
    void OnResumeQuestion(uint32_t jobKey) override;
    void OnEngineState(void* user, const nwEngine::EngineState& record) override;

    int32_t StartCount() const { return m_startCount; }
    bool IsConnected() const { return m_connection && m_lastConnectTime > 0; }
    size_t EngineJobCount() const { return m_engineJobs.size(); }
    const std::string& ServiceName() const { return m_serviceName; }
    // Finished files whose signed check is still being read.
    size_t SignedChecksPending() const;

private:
    struct EngineJob {
        int32_t engineJobId = -1;
        int32_t jobKey = 0;
        CJob* job = nullptr; // not owned
        bool refetch = false; // a file did not match its signed digest: the direct path fetches it again
        bool failed = false; // a file did not match a second time: the job never completes
        bool askedToResume = false; // a resume question waits for the host's answer
        // Files the engine called done whose signed check is still being read; they count once it ends.
        struct PendingCheck {
            uint64_t ticket = 0;
            std::string path;
            std::string secondPath; // the file-done's second path, when it named one
        };
        std::vector<PendingCheck> checks;
        // The engine finished the job while checks were pending: it ends when the last one does.
        std::optional<nwEngine::JobFinished> finished;
    };

    // Verified products: a finished file counts only when it matches what the publisher signed: by the
    // pieces digest the engine left on it while that still speaks for the file, else read once from disk
    // (the engine writes pieces out of order). True when it counts now (nothing to
    // verify); false when it does not count yet: its read runs off the worker and OnSignedFileRead
    // tells it done or handles the mismatch (the caller may fill in the pending check's second path),
    // or a mismatch was handled already.
    bool CheckSignedFile(EngineJob& record, const std::string& path);
    // Compares a finished file's digest with what was signed; a mismatch deletes the file, marks the
    // job for a refetch or fails it, and answers false.
    bool MatchesSignedFile(EngineJob& record, const std::string& path,
                           const std::optional<qm::engine::FileDigests>& digests);
    // A read CheckSignedFile started is over.
    void OnSignedFileRead(uint64_t ticket, const std::optional<qm::engine::FileDigests>& digests);
    // The job's end as the engine reported it (after every check of its files).
    void FinishJob(EngineJob* record, const nwEngine::JobFinished& finished);

    void StartEngine();
    // The update that ran since StartEngine is over: its time counts against the budget.
    void EndUpdateClock();
    static void WatchCallback(void* user);
    // Once a second: gives up a wedged engine.
    void Watch();
    // A sum over the size and change time of the partial and finished files of the jobs at the engine.
    int64_t FileActivityMark() const;
    void NoteEngineMessage();
    // Ends the engine process that listens on port (only one of this user).
    static void EndEngineProcess(uint16_t port);
    // Where the engine listens: the port its readiness message named when this downloader started it,
    // else the port file the engine keeps in the downloader folder, else the engine port setting.
    uint16_t EnginePort() const;
    void ConnectToEngine();
    // Gives the engine up for good, telling the job manager why in one line for the hosts.
    void GiveUpEngine(const std::string& why);
    void CloseConnection();
    // Removes every job handed to the engine there and forgets them, then tells the job manager.
    void LoseEngine();
    kmICDNLocalClientLayer* Layer() const;
    EngineJob* FindRecord(uint32_t jobKey);
    EngineJob* FindRecord(uint32_t jobKey, uint32_t engineJobId);
    // Forgets the record; checks of its files still being read are dropped.
    void RemoveRecord(const EngineJob* record);
    // Forgets every record, as RemoveRecord does.
    void ClearRecords();
    // The job's file a file-done record names, once its size and (for a signed product) its digest are
    // checked; null (and logged) when no running job has that key and id, the path is none of the job's
    // files (the host may run what it names), or the check failed the file or is still being read (it
    // then tells the file done itself). `found` may be stale after null: look the record up again.
    const JobFileRecord* OwnedFileDone(EngineJob*& found, uint32_t jobKey, uint32_t engineJobId,
                                       const std::string& path);
    static bool IsInJobFolder(CJob* job, const std::string& path);
    // The file the engine reported done at path has, on disk, the size the size check measured (when it
    // measured one); logs the mismatch when not.
    static bool HasCheckedSize(const JobFileRecord& file, const std::string& path);
    // Ends the job on the engine and fails it (message 517 with the URL text): it never completes.
    void FailJob(EngineJob* record, const std::string& url);
    static int64_t Now();

    std::unique_ptr<qm::engine::FileDigestReader> m_digests;
    std::unique_ptr<CEngineLauncher> m_launcher;
    // Launchers let go of while one of their own calls may still run; freed at the next connect.
    std::vector<std::unique_ptr<CEngineLauncher>> m_retiredLaunchers;
    kmSmartPtr m_connection;
    std::string m_serviceName;
    std::vector<EngineJob> m_engineJobs;
    int64_t m_lastConnectTime = 0;
    int32_t m_startCount = 0;
    bool m_lost = false;
    RateRing m_jobRates;
    RateRing m_fileRates;
    int64_t m_updateSpentMs = 0; // by the updates of this run of starts
    int64_t m_updateBeganMs = 0; // 0 while no update runs
    kmSmartPtr m_watchTimer;
    int64_t m_lastSignMs = 0; // the engine's last message, or its files' last change
    int64_t m_fileMark = -1; // -1: not taken since the last message
    uint16_t m_toldPort = 0; // the port the engine this downloader last started named; 0: none
    uint16_t m_port = 0; // the port of the current (or last) connection
    std::string m_refusal; // why the last connection was not made; empty when it was
};

// The port in the engine's port file ("PORT\n", a regular file of this user); 0 when there is none.
uint16_t ReadEnginePortFile(const std::string& path);
