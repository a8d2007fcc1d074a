/*
 * Keeps the list of jobs a concrete downloader is running and drives them from a repeating timer.
 * AddJob and RemoveJob change the list and then call the subclass's BeginJob or EndJob, while the
 * Notify methods carry what the subclass learned back to the job. Membership in the list decides
 * whether a report may touch a job pointer, so Retire cuts a downloader off from its jobs simply
 * by emptying the list.
 */
#include "downloadlib/CJobDownloader.h"

#include "core/cpCTimer.h"
#include "downloadlib/CJob.h"
#include "downloadlib/ServiceLog.h"

#include <algorithm>

const char* const kDownloadLibVersion = "3.5.0.1";

namespace {
constexpr uint32_t kTickMs = 1000;
}

CJobDownloader::CJobDownloader(IJobDownloadEventListener* listener, const kmSmartPtr& lock)
    : m_listener(listener), m_lock(lock)
{
    ResetServiceLog();
    WriteLogF("[TessloadLib] Launch(%s)", kDownloadLibVersion);
}

CJobDownloader::~CJobDownloader()
{
    StopTick();
}

int CJobDownloader::CheckJob(CJob*)
{
    return DLR_OK;
}

int CJobDownloader::SetResume(CJob*, uint8_t, uint8_t)
{
    return DLR_OK;
}

bool CJobDownloader::HoldsJob(const CJob* job) const
{
    return job && std::find(m_jobs.begin(), m_jobs.end(), job) != m_jobs.end();
}

int CJobDownloader::AddJob(CJob* job)
{
    if (!job)
        return DLR_FAILED;
    if (HoldsJob(job))
        return DLR_JOB_ALREADY_QUEUED;
    m_networkLost = 0;
    // State and list entry are set before BeginJob runs, so a report made from inside it passes
    // HoldsJob and finds the job running.
    job->SetState(kJobRunning);
    m_jobs.push_back(job);
    if (!m_tickTimer && !m_retired && m_tickTimer.Create(KM_CLSID_TIMER))
        m_tickTimer.As<cpCTimer>()->Start(kTickMs, &CJobDownloader::TickCallback, this, m_lock);
    return BeginJob(job);
}

int CJobDownloader::RemoveJob(CJob* job)
{
    if (!DetachJob(job))
        return DLR_JOB_NOT_QUEUED;
    // The job has already left the list, so whatever EndJob reports about it is dropped by the
    // Notify methods.
    job->SetState(kJobIdle);
    EndJob(job);
    return DLR_OK;
}

int CJobDownloader::SetResumeAnswer(CJob* job, int answer)
{
    if (!HoldsJob(job))
        return DLR_JOB_NOT_QUEUED;
    SetResume(job, static_cast<uint8_t>(answer), 1);
    return DLR_OK;
}

bool CJobDownloader::DetachJob(CJob* job)
{
    auto found = std::find(m_jobs.begin(), m_jobs.end(), job);
    if (!job || found == m_jobs.end())
        return false;
    m_jobs.erase(found);
    if (m_jobs.empty())
        StopTick();
    return true;
}

void CJobDownloader::NotifyJobSize(CJob* job, int32_t fileCount, int64_t totalBytes)
{
    if (HoldsJob(job))
        job->OnSizeNotice(fileCount, totalBytes);
}

void CJobDownloader::NotifyFileDone(CJob* job, const char* path, const char* url, const char* secondPath)
{
    if (HoldsJob(job))
        job->OnFileDone(path, url, secondPath);
}

void CJobDownloader::NotifyJobMessage(CJob* job, int32_t code, const char* text)
{
    if (HoldsJob(job))
        job->QueueMessage(code, text);
}

void CJobDownloader::UpdateJobProgress(CJob* job, const DownloadLibJobProgress& progress)
{
    if (HoldsJob(job))
        job->SetProgress(progress);
}

void CJobDownloader::Retire()
{
    m_retired = true;
    m_jobs.clear();
    StopTick();
}

void CJobDownloader::StopTick()
{
    if (!m_tickTimer)
        return;
    if (auto* timer = m_tickTimer.As<cpCTimer>())
        timer->Stop();
    // An empty pointer is what lets the next AddJob create a fresh timer.
    m_tickTimer.Reset();
}

void CJobDownloader::TickCallback(void* user)
{
    static_cast<CJobDownloader*>(user)->Tick();
}

void CJobDownloader::Tick()
{
    // PollJob may add, remove or hand away jobs, or have this downloader dropped: work on a snapshot and
    // look again after every call.
    std::vector<CJob*> jobs = m_jobs;
    for (CJob* job : jobs) {
        if (m_retired)
            return;
        // If polling job A removes job B, B's pointer in the snapshot is only compared here, not
        // followed, and B's turn is skipped.
        if (!HoldsJob(job))
            continue;
        PollJob(job);
        if (m_retired)
            return;
        if (HoldsJob(job))
            job->NotifyProgress();
    }
}
