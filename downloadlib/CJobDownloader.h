#pragma once
// The base of the job downloaders. It holds the jobs it runs (not owned), in the order they were added,
// and ticks once a second while it holds at least one: each tick polls every job (PollJob) and posts the
// progress event of every running job that has counted bytes.
//
// Everything runs under the library lock: the job manager's entries take it before they reach AddJob,
// RemoveJob or SetResumeAnswer, and the tick and the socket callbacks run with it held.
//
// At teardown the job manager destroys its jobs before its downloaders: a downloader's destructor must
// not use the job pointers it still holds.

#include "core/kmSmartPtr.h"

#include <cstdint>
#include <vector>

class CJob;
class IJobDownloadEventListener;
struct DownloadLibJobProgress;

// The library's version, logged whenever a downloader is created.
extern const char* const kDownloadLibVersion;

class CJobDownloader {
public:
    CJobDownloader(const CJobDownloader&) = delete;
    CJobDownloader& operator=(const CJobDownloader&) = delete;

    // Slot 0: starts the job that AddJob has just added. A result code.
    virtual int BeginJob(CJob* job) = 0;
    // Slot 1: the job has just been removed by RemoveJob.
    virtual void EndJob(CJob* job) = 0;
    // Slot 2: once a second per job, from the tick.
    virtual void PollJob(CJob* job) = 0;
    // Slot 3: answers DLR_OK; no downloader needs more.
    virtual int CheckJob(CJob* job);
    // Slot 4: passes on the host's answer to a resume question; DLR_OK.
    virtual int SetResume(CJob* job, uint8_t answer, uint8_t flag);
    // Slot 5.
    virtual ~CJobDownloader();
    // True while reports of ended jobs are still on their way to their receiver.
    virtual bool IsDeliveringReports() const { return false; }

    // DLR_JOB_ALREADY_QUEUED when held already. Otherwise clears the network-lost state, marks the job
    // running, appends it, starts the tick and answers BeginJob.
    int AddJob(CJob* job);
    // DLR_JOB_NOT_QUEUED when not held. Otherwise removes it, marks it idle, stops the tick when no job
    // is left, calls EndJob; DLR_OK.
    int RemoveJob(CJob* job);
    // DLR_JOB_NOT_QUEUED when not held; else SetResume (job, answer, 1) and DLR_OK.
    int SetResumeAnswer(CJob* job, int answer);
    bool HoldsJob(const CJob* job) const;

    // What a downloader learned about one of its jobs, handed to the job. A job it does not hold (any
    // more) is left alone.
    void NotifyJobSize(CJob* job, int32_t fileCount, int64_t totalBytes);
    void NotifyFileDone(CJob* job, const char* path, const char* url, const char* secondPath = nullptr);
    void NotifyJobMessage(CJob* job, int32_t code, const char* text);
    void UpdateJobProgress(CJob* job, const DownloadLibJobProgress& progress);

    // The owner has dropped this downloader (perhaps from inside one of its own callbacks) and deletes it
    // later: from now on it ticks no more and holds no job, so nothing it does reaches a job.
    void Retire();
    bool IsRetired() const { return m_retired; }

    bool IsTicking() const { return static_cast<bool>(m_tickTimer); }
    int32_t NetworkLost() const { return m_networkLost; }
    const std::vector<CJob*>& Jobs() const { return m_jobs; }

protected:
    // Empties the service log and logs the library version. listener: the owner, which outlives this
    // downloader; lock: the library lock.
    CJobDownloader(IJobDownloadEventListener* listener, const kmSmartPtr& lock);

    IJobDownloadEventListener* Listener() const { return m_listener; }
    const kmSmartPtr& Lock() const { return m_lock; }
    void SetNetworkLost(int32_t lost) { m_networkLost = lost; }
    // Takes a job out of the array without EndJob or a state change (stopping the tick when none is
    // left); false when it was not there.
    bool DetachJob(CJob* job);

private:
    static void TickCallback(void* user);
    void Tick();
    void StopTick();

    int32_t m_networkLost = 0;
    kmSmartPtr m_tickTimer;
    std::vector<CJob*> m_jobs;
    IJobDownloadEventListener* m_listener; // not owned
    kmSmartPtr m_lock;
    bool m_retired = false;
};
