#pragma once
// The job downloader that hands whole jobs to the local download engine program. It keeps the engine up
// to date and started (through the launcher and its updater), connects to it on the loopback port, sends
// it each job, and turns the engine's acceptance, progress, file and completion messages into job events.
//
// A connection that closes makes the engine start again, at most six times in a row without a
// connection that lasted more than 30 seconds; then the engine counts as lost and the job manager moves
// the jobs on. Before this downloader lets go of its jobs (retired or destroyed), every job the engine
// holds is removed there, so the engine and the direct downloader never write the same files.
//
// Worker thread (and the host's thread through the job manager's entries), always under the library
// lock.

#include "downloadlib/CJobDownloader.h"
#include "engine/ILauncherEventListener.h"
#include "net/nwICDNLocalClientEventListener.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CEngineLauncher;
class kmICDNLocalClientLayer;

// The mean rate of the last samples, over the ten seconds before the newest one.
class CEngineRateRing {
public:
    static constexpr int kSize = 10;
    void Clear();
    void Add(int64_t time, int32_t rate);
    int32_t Average() const;

private:
    struct Sample {
        int64_t time = 0;
        int32_t rate = 0;
    };
    Sample m_samples[kSize];
    int m_newest = -1;
};

class CEngineDownloader final : public CJobDownloader,
                                public ILauncherEventListener,
                                public nwICDNLocalClientEventListener {
public:
    static constexpr int32_t kMaxStarts = 6;
    static constexpr int64_t kLastingConnectionSeconds = 30;

    CEngineDownloader(IJobDownloadEventListener* listener, const kmSmartPtr& lock);
    ~CEngineDownloader() override;

    // CJobDownloader
    int BeginJob(CJob* job) override;
    void EndJob(CJob* job) override;
    void PollJob(CJob* job) override;
    int SetResume(CJob* job, uint8_t answer, uint8_t flag) override;

    // The host named the service: sent at once when connected, and first on every later connection.
    void ApplyServiceName();

    int32_t StartCount() const { return m_startCount; }
    bool IsConnected() const { return m_connected; }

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

protected:
    void OnRetired() override;

private:
    struct EngineJob {
        int32_t engineJobId = -1; // -1 until the engine accepts the job
        int32_t jobKey = 0;
        CJob* job = nullptr;      // not owned
    };

    void StartEngine();
    void ConnectToEngine();
    void DropConnection();
    void RemoveEngineJobs();
    kmICDNLocalClientLayer* Layer() const;
    EngineJob* FindRecord(uint32_t jobKey);
    EngineJob* FindRecord(uint32_t jobKey, uint32_t engineJobId);
    void EraseRecord(const EngineJob* record);
    // The local path counts only when it names one of the job's own files.
    bool IsJobFile(const CJob* job, const std::string& path) const;
    // The URL of the job's file at that local path; null when it is none of the job's files.
    const std::string* JobFileUrl(const CJob* job, const std::string& path) const;
    void FileDone(uint32_t jobKey, uint32_t engineJobId, const std::string& path, const char* url,
                  const char* secondPath);
    void NotifyEveryJob(int32_t code);
    // The close of a connection, or a connection that could not be made: start again or give up.
    void Restart();
    void StartRefusedTimer();
    void StopRefusedTimer();
    static void RefusedTimerCallback(void* user);

    std::unique_ptr<CEngineLauncher> m_launcher;
    kmSmartPtr m_connection;
    bool m_connected = false;
    kmSmartPtr m_refusedTimer;
    std::string m_serviceName;
    std::vector<EngineJob> m_engineJobs;
    int64_t m_lastConnectTime = 0;
    int32_t m_startCount = 0;
    CEngineRateRing m_jobRates;
    CEngineRateRing m_fileRates;
};
