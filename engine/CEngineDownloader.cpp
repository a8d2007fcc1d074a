/*
 * Ties the library's jobs to the engine program through one chain of callbacks. StartEngine runs
 * the update, the launcher's ready event leads to ConnectToEngine, and OnConnected hands each
 * waiting job to BeginJob. m_engineJobs then links a job's number and the engine's own id to the
 * CJob, and incoming job messages are looked up there before they touch a job. When the connection
 * closes, or the port belongs to another user, Restart throws away launcher, connection and
 * records and begins the chain again until the starts are used up.
 */
#include "engine/CEngineDownloader.h"

#include "core/cpCHostCache.h"
#include "core/cpCMutex.h"
#include "core/cpCTimer.h"
#include "core/kmCGarbageCollector.h"
#include "core/kmIQoSContext.h"
#include "downloadlib/CJob.h"
#include "downloadlib/IJobDownloadEventListener.h"
#include "downloadlib/ServiceLog.h"
#include "downloadlib/Settings.h"
#include "engine/CDownloader.h"
#include "engine/CEngineLauncher.h"
#include "net/kmICDNLocalClientLayer.h"
#include "net/utCUriCodec.h"
#include "platform/Clock.h"
#include "platform/NetworkState.h"
#include "platform/SocketOwner.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr int32_t kActionPlain = 1;

// The URL as the direct path requests it: each alternative's path percent-encoded piece by piece (a list
// names files as they are, "Data/Pack 01.bin"), which the engine's HTTP client needs ready-made.
std::string EngineUrl(const std::string& urls)
{
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t bar = urls.find('|', start);
        std::string url = urls.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        size_t scheme = url.find("://");
        size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
        kmCString target;
        if (slash != std::string::npos && EncodeUrlPath(kmCString(url.c_str() + slash), target))
            url = url.substr(0, slash) + std::string(target.c_str(), target.Length());
        out += url;
        if (bar == std::string::npos)
            return out;
        out += '|';
        start = bar + 1;
    }
}
constexpr int32_t kConnectTimeoutSeconds = 1;
constexpr const char* kEngineHost = "127.0.0.1";
constexpr const char* kServiceName = "quillmark";
// A listener owned by someone else counts as a failed connection, acted on from the next tick.
constexpr uint32_t kRefusedDelayMs = 100;

int64_t Now()
{
    return qm::platform::WallClockNow().seconds;
}

int32_t Percent(int64_t done, int64_t total)
{
    // Multiplying first keeps the integer division useful: 50 of 200 gives 5000 / 200 = 25, where
    // 50 / 200 would already be 0. An unknown or zero total gives 0 instead of a division by zero.
    return done > 0 && total > 0 ? int32_t(done * 100 / total) : 0;
}

} // namespace

// --- Rate ring ---

void CEngineRateRing::Clear()
{
    *this = CEngineRateRing();
}

void CEngineRateRing::Add(int64_t time, int32_t rate)
{
    // m_newest starts at -1, so the first sample lands in slot 0; after slot 9 the index wraps and
    // the oldest sample is overwritten.
    m_newest = (m_newest + 1) % kSize;
    m_samples[m_newest] = Sample{time, rate};
}

int32_t CEngineRateRing::Average() const
{
    // Still -1 means nothing was added since the last Clear, and there is no newest time to
    // measure from.
    if (m_newest < 0)
        return 0;
    const int64_t newest = m_samples[m_newest].time;
    int64_t sum = 0;
    int64_t count = 0;
    for (const Sample& sample : m_samples) {
        // Time 0 marks a slot never filled. With the newest sample at 100, one at 90 still counts
        // and one at 89 does not, so rates of 500 at 89, 200 at 95 and 400 at 100 average to 300.
        if (sample.time == 0 || sample.time < newest - 10)
            continue;
        sum += sample.rate;
        ++count;
    }
    return count ? int32_t(sum / count) : 0;
}

// --- Life ---

CEngineDownloader::CEngineDownloader(IJobDownloadEventListener* listener, const kmSmartPtr& lock)
    : CJobDownloader(listener, lock)
{
    StartEngine();
}

CEngineDownloader::~CEngineDownloader()
{
    // The order matters here. The timer holds a bare pointer to this object, so it stops first;
    // the remove messages need a live connection, so they go out before DropConnection; the
    // launcher reports to this object and goes while its members still exist.
    cpCLockGuard guard(Lock().As<cpCMutex>());
    StopRefusedTimer();
    RemoveEngineJobs();
    DropConnection();
    m_launcher.reset();
    m_engineJobs.clear();
    WriteLog("[TessloadLib] CEngineDownloader Destroy");
}

void CEngineDownloader::OnRetired()
{
    // The jobs move to the direct downloader now: the engine must let go of them first.
    RemoveEngineJobs();
}

void CEngineDownloader::StartEngine()
{
    // The launcher must be stored before the updater is built, because the updater gets the
    // launcher as its listener while the launcher reports to this object.
    m_launcher = std::make_unique<CEngineLauncher>(this);
    m_launcher->SetUpdater(std::make_unique<CDownloader>(m_launcher.get(), Lock()));
    // Counts starts, not successes: the constructor's own start is number one, and Restart
    // compares this count with kMaxStarts.
    ++m_startCount;
    // The update may end at once (and call back) from inside BeginUpdate.
    m_launcher->Updater()->BeginUpdate();
}

kmICDNLocalClientLayer* CEngineDownloader::Layer() const
{
    // Null without a connection, and also when the top layer is of another type, so callers test
    // the result before they send.
    auto* connection = m_connection.As<kmIQoSContext>();
    return connection ? dynamic_cast<kmICDNLocalClientLayer*>(connection->GetTopLayer()) : nullptr;
}

void CEngineDownloader::ConnectToEngine()
{
    // A connection still being made counts as well as a finished one, and a pending refused timer
    // will come back here by way of Restart. Without this test a second ready event would replace
    // a connection in use.
    if (m_connection || m_refusedTimer)
        return;
    cpCLockGuard guard(Lock().As<cpCMutex>());
    const uint16_t port = qm::settings::EnginePort();
    // Jobs name the player's files and folders: they go only to an engine of this user.
    if (auto owner = qm::platform::ListenerOwner(port); owner && owner->uid != ::getuid()) {
        WriteLogF("[TessloadLib] engine port %u is held by another user (uid %u)", unsigned(port),
                  unsigned(owner->uid));
        // The restart waits for the timer because this method runs inside launcher callbacks, and
        // Restart destroys the launcher. Calling it here would delete the object whose method is
        // still on the stack.
        StartRefusedTimer();
        return;
    }
    uint32_t address = 0;
    cpCHostCache::Instance().Lookup(kEngineHost, port, address);
    kmSmartPtr holder;
    if (!holder.Create(KM_CLSID_QOS_CONTEXT)) {
        StartRefusedTimer();
        return;
    }
    auto* connection = holder.As<kmIQoSContext>();
    if (!connection || kmFailed(connection->Open(kActionPlain, CP_EVENT_CONNECT_FAILED, nullptr)) ||
        kmFailed(connection->AddLayer(KM_CLSID_CDN_LOCAL_CLIENT_LAYER, 0))) {
        if (connection)
            connection->Close();
        StartRefusedTimer();
        return;
    }
    const int32_t timeout = kConnectTimeoutSeconds;
    connection->SetOption(CP_OPTION_CONNECT_TIMEOUT, &timeout);
    // Stored before Layer() is called, since Layer() looks only at m_connection.
    m_connection = holder;
    kmICDNLocalClientLayer* layer = Layer();
    // The listener is in place before Connect, so no event of the new connection can be missed.
    // The service name is handed over here too, ahead of the jobs, which leave only after
    // OnConnected.
    layer->SetListener(this, nullptr);
    layer->SendServiceName(m_serviceName.c_str());
    const cpPeerAddress peer{address, port};
    connection->SetPeer(&peer);
    connection->Connect(&peer);
}

void CEngineDownloader::DropConnection()
{
    if (!m_connection)
        return;
    // The local handle keeps the connection alive while the member is already empty, so code
    // called during the close finds no connection and a nested DropConnection returns at once. The
    // listener is taken off before Close, otherwise our own close could come back as OnClosed and
    // cause another Restart.
    kmSmartPtr holder = m_connection;
    m_connection.Reset();
    m_connected = false;
    if (kmICDNLocalClientLayer* layer =
            dynamic_cast<kmICDNLocalClientLayer*>(holder.As<kmIQoSContext>()->GetTopLayer()))
        layer->SetListener(nullptr, nullptr);
    holder.As<kmIQoSContext>()->Close();
    // Perhaps called from inside the connection's own close: it must outlive it.
    if (kmCGarbageCollector* collector = kmCGarbageCollector::Current())
        collector->Defer(holder);
}

void CEngineDownloader::RemoveEngineJobs()
{
    // Messages go out only over an established connection, but the records are dropped in either
    // case. OnRetired and the destructor may therefore both call this: the second call finds an
    // empty list.
    if (kmICDNLocalClientLayer* layer = IsConnected() ? Layer() : nullptr) {
        for (const EngineJob& record : m_engineJobs)
            layer->SendRemoveJob(nwEngine::RemoveJob{uint32_t(record.jobKey), uint32_t(record.engineJobId)});
    }
    m_engineJobs.clear();
}

void CEngineDownloader::StartRefusedTimer()
{
    kmSmartPtr timer;
    if (!timer.Create(KM_CLSID_TIMER))
        return;
    m_refusedTimer = timer;
    // The callback receives this object as a bare pointer, so the timer must be stopped before the
    // object goes away.
    m_refusedTimer.As<cpCTimer>()->Start(kRefusedDelayMs, &CEngineDownloader::RefusedTimerCallback, this, Lock());
}

void CEngineDownloader::StopRefusedTimer()
{
    if (cpCTimer* timer = m_refusedTimer.As<cpCTimer>())
        timer->Stop();
    m_refusedTimer.Reset();
}

void CEngineDownloader::RefusedTimerCallback(void* user)
{
    auto* self = static_cast<CEngineDownloader*>(user);
    // The timer has to be cleared before Restart: the update can end inside StartEngine and lead
    // straight to ConnectToEngine, which does nothing while m_refusedTimer is set.
    self->StopRefusedTimer();
    self->Restart();
}

void CEngineDownloader::ApplyServiceName()
{
    // Kept in the member as well as sent, because ConnectToEngine repeats it on a new connection
    // and BeginJob copies it into each job message.
    m_serviceName = kServiceName;
    if (kmICDNLocalClientLayer* layer = Layer())
        layer->SendServiceName(m_serviceName.c_str());
}

// --- Jobs ---

CEngineDownloader::EngineJob* CEngineDownloader::FindRecord(uint32_t jobKey)
{
    // The pointer returned points into the vector, so it holds only until a record is added or
    // erased. Callers that erase copy the job pointer out first.
    auto found = std::find_if(m_engineJobs.begin(), m_engineJobs.end(),
                              [&](const EngineJob& record) { return uint32_t(record.jobKey) == jobKey; });
    return found == m_engineJobs.end() ? nullptr : &*found;
}

CEngineDownloader::EngineJob* CEngineDownloader::FindRecord(uint32_t jobKey, uint32_t engineJobId)
{
    // Both numbers must match. A record still waiting for acceptance holds -1, which compares as
    // 4294967295, so a message carrying an ordinary engine id does not reach it.
    EngineJob* record = FindRecord(jobKey);
    return record && uint32_t(record->engineJobId) == engineJobId ? record : nullptr;
}

void CEngineDownloader::EraseRecord(const EngineJob* record)
{
    // The pointer's distance from the start of the vector is its index, so the record must come
    // from FindRecord with no change to the list in between. Afterwards the pointer no longer
    // names the erased record.
    m_engineJobs.erase(m_engineJobs.begin() + (record - m_engineJobs.data()));
}

int CEngineDownloader::BeginJob(CJob* job)
{
    // One record per job: a job already handed over is refused, not sent twice.
    if (std::any_of(m_engineJobs.begin(), m_engineJobs.end(), [&](const EngineJob& r) { return r.job == job; }))
        return DLR_FAILED;
    if (NetworkLost())
        return DLR_NETWORK_LOST;
    // Not being connected is no error. The job stays in the base class's list, and OnConnected
    // calls this method again for it, with m_connected and m_lastConnectTime set by then.
    kmICDNLocalClientLayer* layer = Layer();
    if (!layer || !m_connected || m_lastConnectTime <= 0)
        return DLR_OK; // handed over from OnConnected
    // The record is made before anything is sent, so the engine's answer finds it by job number.
    // The engine id stays -1 until OnJobAccepted fills it in.
    m_engineJobs.push_back(EngineJob{-1, job->Number(), job});
    layer->SendJobMode(nwEngine::JobMode{job->StartMark() ? nwEngine::kJobModeStartMarked : nwEngine::kJobModeNormal});
    if (job->FirstStartMark())
        layer->SendFirstStart(uint32_t(job->Number()));
    nwEngine::Job message;
    message.jobKey = uint32_t(job->Number());
    // A longer name is cut to one character less than the field holds.
    message.serviceName = m_serviceName.substr(0, nwEngine::kJobServiceNameField - 1);
    for (const auto& file : job->Files()) {
        nwEngine::FileRecord record;
        // Only the low eight bits travel: a counter of 300 would arrive as 44.
        record.counterA = uint8_t(file->counters[0]);
        record.counterB = uint8_t(file->counters[1]);
        record.size = file->size;
        record.folder = file->folder;
        record.name = file->fileName;
        record.url = EngineUrl(file->url);
        message.files.push_back(std::move(record));
    }
    // One frame below the single-frame limit, else header, one frame per file and end.
    layer->SendJob(message);
    return DLR_OK;
}

void CEngineDownloader::EndJob(CJob* job)
{
    auto found = std::find_if(m_engineJobs.begin(), m_engineJobs.end(), [&](const EngineJob& r) { return r.job == job; });
    if (found == m_engineJobs.end())
        return;
    // Copied because erase invalidates the iterator, while both numbers are still needed for the
    // remove message. A job the engine has not accepted yet goes out with engine id 4294967295,
    // the unsigned form of -1.
    EngineJob record = *found;
    m_engineJobs.erase(found);
    if (kmICDNLocalClientLayer* layer = Layer())
        layer->SendRemoveJob(nwEngine::RemoveJob{uint32_t(record.jobKey), uint32_t(record.engineJobId)});
}

void CEngineDownloader::PollJob(CJob* job)
{
    // The NetworkLost() flag turns repeated polling into single messages: a job is told only when
    // the state differs from the one last noted, not on each poll.
    if (qm::platform::IsNetworkConnected()) {
        if (NetworkLost() == 1) {
            SetNetworkLost(0);
            NotifyJobMessage(job, DLM_NETWORK_BACK, nullptr);
        }
        return;
    }
    if (NetworkLost() == 0)
        OnEngineWaitingForNetwork();
}

int CEngineDownloader::SetResume(CJob* job, uint8_t answer, uint8_t flag)
{
    auto found = std::find_if(m_engineJobs.begin(), m_engineJobs.end(), [&](const EngineJob& r) { return r.job == job; });
    kmICDNLocalClientLayer* layer = Layer();
    // Without a layer or a record the answer is dropped, and the caller still gets DLR_OK.
    if (layer && found != m_engineJobs.end())
        layer->SendResumeAnswer(
            nwEngine::ResumeAnswer{uint32_t(found->engineJobId), uint32_t(found->jobKey), answer, flag});
    return DLR_OK;
}

void CEngineDownloader::NotifyEveryJob(int32_t code)
{
    // A message may make the host stop jobs: walk a copy.
    std::vector<CJob*> jobs = Jobs();
    for (CJob* job : jobs)
        NotifyJobMessage(job, code, nullptr);
}

// --- Launcher events ---

void CEngineDownloader::OnEngineFileSize(const char* url, int64_t size)
{
    Listener()->OnEngineFileSize(url, size);
}

void CEngineDownloader::OnEngineFileProgress(const char* url, int64_t bytes)
{
    Listener()->OnEngineFileProgress(url, bytes);
}

void CEngineDownloader::OnEngineReady()
{
    // Cleared before connecting, because BeginJob turns jobs away while the flag is set and
    // OnConnected does not look at its result; a leftover flag would keep the jobs from the
    // engine.
    SetNetworkLost(0);
    ConnectToEngine();
    Listener()->OnEngineReady();
}

void CEngineDownloader::OnEngineUpdateFailed()
{
    // The flag is cleared for the same reason as in OnEngineReady. The connection is tried
    // although the update failed, as an engine may already be listening on the port.
    SetNetworkLost(0);
    ConnectToEngine();
    Listener()->OnEngineUpdateFailed();
    Listener()->OnEngineLost();
}

void CEngineDownloader::OnEngineWaitingForNetwork()
{
    SetNetworkLost(1);
    NotifyEveryJob(DLM_NETWORK_LOST);
}

void CEngineDownloader::OnEngineDownloadFailed(int32_t code)
{
    Listener()->OnPathDenied(code);
    if (code == 1)
        Listener()->OnEngineLost();
}

// --- Engine messages ---

void CEngineDownloader::OnConnected(void*)
{
    // Both values are set before the loop, since BeginJob tests them and would otherwise only
    // return DLR_OK without sending. The loop walks a copy, so a change to the job list does not
    // disturb it.
    m_connected = true;
    m_lastConnectTime = Now();
    std::vector<CJob*> jobs = Jobs();
    for (CJob* job : jobs)
        BeginJob(job);
}

void CEngineDownloader::OnJobAccepted(void*, const nwEngine::JobAccepted& message)
{
    // Looked up by job number alone, because the engine id arrives with this very message. Once it
    // is stored, the stricter lookup by both numbers starts to match.
    EngineJob* record = FindRecord(message.jobKey);
    if (!record)
        return;
    record->engineJobId = int32_t(message.engineJobId);
    NotifyJobSize(record->job, int32_t(message.fileCount), int64_t(message.totalSize));
}

void CEngineDownloader::OnJobRejected(void*, const nwEngine::JobRejected& message)
{
    EngineJob* record = FindRecord(message.jobKey);
    if (!record)
        return;
    // Taken out before EraseRecord, after which the record pointer must not be used.
    CJob* job = record->job;
    EraseRecord(record);
    WriteLogF("[TessloadLib] engine refused job %u: %s", unsigned(message.jobKey), message.reason.c_str());
    // The job leaves without EndJob and keeps its running state; the host learns why.
    if (DetachJob(job))
        job->QueueMessage(DLM_FAILED, message.reason.c_str());
}

void CEngineDownloader::OnJobProgress(void*, const nwEngine::JobProgress& report)
{
    EngineJob* record = FindRecord(report.jobKey, report.engineJobId);
    // A record alone is not enough: the job must also still be held by this downloader before its
    // pointer is used.
    if (!record || !HoldsJob(record->job))
        return;
    CJob* job = record->job;
    // Zeroed throughout, so the per-file values stay 0 when the report brings no entries and the
    // name stays empty for a job without files.
    DownloadLibJobProgress progress{};
    progress.totalBytes = report.totalBytes;
    progress.doneBytes = report.doneBytes;
    progress.fileCount = int32_t(report.fileCount);
    progress.filesDone = int32_t(report.filesDone);
    progress.percent = Percent(progress.doneBytes, progress.totalBytes);
    m_jobRates.Add(report.timeValue, int32_t(report.rate));
    progress.bytesPerSecond = m_jobRates.Average();
    progress.rateStatistic = report.timeValue;
    // A rate below 1 is taken as 1, which avoids dividing by zero: 1000 bytes left at 250 per
    // second give 4 seconds, at 0 per second 1000.
    progress.secondsLeft = (progress.totalBytes - progress.doneBytes) / std::max<int64_t>(progress.bytesPerSecond, 1);
    if (!report.entries.empty()) {
        // The first entry stands for the current file; further entries do not enter the report.
        const nwEngine::ProgressEntry& current = report.entries.front();
        progress.fileTotalBytes = current.totalBytes;
        progress.fileDoneBytes = current.doneBytes;
        progress.filePercent = Percent(current.doneBytes, current.totalBytes);
        m_fileRates.Add(report.timeValue, int32_t(current.rate));
        progress.fileBytesPerSecond = m_fileRates.Average();
        progress.fileSecondsLeft =
            (progress.fileTotalBytes - progress.fileDoneBytes) / std::max<int64_t>(progress.fileBytesPerSecond, 1);
    }
    const auto& files = job->Files();
    const int32_t last = std::max<int32_t>(int32_t(files.size()) - 1, 0);
    // The number of finished files doubles as the index of the current one. With three files and
    // two done it is 2; with all three done it is held at 2, so the last name stays shown. An
    // empty list gives index 0, which the size test below turns away.
    progress.fileIndex = std::clamp<int32_t>(int32_t(report.filesDone), 0, last);
    if (size_t(progress.fileIndex) < files.size()) {
        const std::string& name = files[size_t(progress.fileIndex)]->fileName;
        // strncpy writes no terminator when the name has 65 bytes or more, so the byte after the
        // copied range is set by hand and longer names are cut.
        std::strncpy(progress.fileName, name.c_str(), 65);
        progress.fileName[65] = '\0';
    }
    UpdateJobProgress(job, progress);
}

const std::string* CEngineDownloader::JobFileUrl(const CJob* job, const std::string& path) const
{
    for (const auto& file : job->Files()) {
        // Folder and name are joined without a separator, so the folder must bring its own:
        // "Data/" and "a.bin" match "data/A.BIN", as case is ignored. The pointer returned belongs
        // to the job's file entry and is good only as long as that entry.
        const std::string own = file->folder + file->fileName;
        if (::strcasecmp(own.c_str(), path.c_str()) == 0)
            return &file->url;
    }
    return nullptr;
}

bool CEngineDownloader::IsJobFile(const CJob* job, const std::string& path) const
{
    return JobFileUrl(job, path) != nullptr;
}

void CEngineDownloader::FileDone(uint32_t jobKey, uint32_t engineJobId, const std::string& path, const char*,
                                 const char* secondPath)
{
    EngineJob* record = FindRecord(jobKey, engineJobId);
    if (!record)
        return;
    const std::string* url = JobFileUrl(record->job, path);
    // A path that is not in the job is logged and goes no further, so the host hears only of files
    // it asked for.
    if (!url) {
        WriteLogF("[TessloadLib] engine named a file outside job %u: %s", unsigned(jobKey), path.c_str());
        return;
    }
    // Empties the samples of the finished file, so the next file's average starts from its own
    // rates.
    m_fileRates.Clear();
    // The record names the URL the host gave, not the engine's encoded form of it: the host looks it up.
    NotifyFileDone(record->job, path.c_str(), url->c_str(), secondPath);
}

void CEngineDownloader::OnFileDone(void*, const nwEngine::FileDone& message)
{
    FileDone(message.jobKey, message.engineJobId, message.path, message.url.c_str(), nullptr);
}

void CEngineDownloader::OnFileDoneEx(void*, const nwEngine::FileDoneEx& message)
{
    // The second path stands in the record only when it too is one of the job's files.
    EngineJob* record = FindRecord(message.jobKey, message.engineJobId);
    // An unknown second path becomes null and does not hold back the report of the first.
    const bool secondOk = record && IsJobFile(record->job, message.secondPath);
    FileDone(message.jobKey, message.engineJobId, message.path, message.url.c_str(),
             secondOk ? message.secondPath.c_str() : nullptr);
}

void CEngineDownloader::OnJobFinished(void*, const nwEngine::JobFinished& message)
{
    EngineJob* record = FindRecord(message.jobKey, message.engineJobId);
    if (!record)
        return;
    // The record goes before any message does. If the host stops the job from inside a message,
    // EndJob then finds no record and sends the engine no removal for a job it has already ended.
    CJob* job = record->job;
    EraseRecord(record);
    if (message.giveBack) {
        NotifyJobMessage(job, DLM_JOB_RETURNED, nullptr);
        // Detached only after the message, and the job is passed back only if it was still held,
        // as the host may have stopped it while handling the message.
        if (DetachJob(job))
            Listener()->OnJobReturned(job);
        return;
    }
    if (!DetachJob(job))
        return;
    if (message.errorCode != 0) {
        // Ended without all of its files: never a completed job.
        WriteLogF("[TessloadLib] engine job %u failed with code %u", unsigned(message.jobKey),
                  unsigned(message.errorCode));
        job->QueueMessage(DLM_FAILED, nullptr);
        return;
    }
    // Finished without an error: every file of the job is done.
    job->Complete(int32_t(job->Files().size()));
}

void CEngineDownloader::OnJobNotice(void*, const nwEngine::JobNotice& message)
{
    EngineJob* record = FindRecord(message.jobKey, message.engineJobId);
    // Only the disk-full notice reaches the host; other kinds are ignored.
    if (record && message.kind == nwEngine::kNoticeDiskFull)
        NotifyJobMessage(record->job, DLM_NO_DISK_SPACE, nullptr);
}

void CEngineDownloader::OnNetworkLost(void*, const nwEngine::NetworkLost&)
{
    // The message goes to the job of the oldest record, and the NetworkLost() flag that PollJob
    // and BeginJob read stays as it was.
    if (!m_engineJobs.empty())
        NotifyJobMessage(m_engineJobs.front().job, DLM_NETWORK_LOST, nullptr);
}

void CEngineDownloader::OnNetworkRestored(void*, const nwEngine::NetworkRestored&)
{
    if (!m_engineJobs.empty())
        NotifyJobMessage(m_engineJobs.front().job, DLM_NETWORK_BACK, nullptr);
}

void CEngineDownloader::OnClosed(void*)
{
    Restart();
}

void CEngineDownloader::Restart()
{
    DropConnection();
    // A last connect more than 30 seconds back clears the count, so an engine that ran well for
    // long gets its full number of starts again. Exactly 30 seconds does not.
    if (m_lastConnectTime > 0 && Now() - m_lastConnectTime > kLastingConnectionSeconds) {
        m_startCount = 0;
        m_lastConnectTime = 0;
    }
    WriteLog("[TessloadLib] localClosed()");
    // The first start makes the count 1, so with a limit of six Restart starts the engine five
    // more times; the next call finds 6 and reports it lost.
    if (m_startCount >= kMaxStarts) {
        WriteLog("[TessloadLib] CEngineDownloader MaxTry Over");
        Listener()->OnEngineLost();
        return;
    }
    m_launcher.reset();
    // Old records must go, or BeginJob would take the jobs for duplicates after the reconnect and
    // return DLR_FAILED. The jobs themselves stay in the base class's list, from which OnConnected
    // sends them anew.
    m_engineJobs.clear();
    StartEngine();
}

void CEngineDownloader::OnConnectFailed(void*) {}

void CEngineDownloader::OnResumeQuestion(uint32_t jobKey)
{
    // The question carries no engine id, so the job number alone decides, and the job must still
    // be held here.
    if (EngineJob* record = FindRecord(jobKey))
        if (HoldsJob(record->job))
            record->job->RaiseEvent(DLE_RESUME_QUERY);
}

void CEngineDownloader::OnEngineState(void*, const nwEngine::EngineState& message)
{
    Listener()->OnEngineStatus(int32_t(message.state));
}
