/*
 * Hands download jobs to an engine process on this machine and turns its messages into events for
 * the host. StartEngine runs an update; once that is ready the port is found, the connection made,
 * and OnConnected passes on the jobs held so far, each with a record in m_engineJobs. File-done
 * messages are checked for path, size and signed digest before the host hears of them, and a
 * finished job waits for checks still being read. A closed connection leads to a new start until
 * starts or update time run out; then m_lost is set and the engine is not used again. Timer
 * callbacks take the library lock first.
 */
#include "engine-client/CEngineDownloader.h"

#include "core/cpCMutex.h"
#include "core/cpCTimer.h"
#include "core/kmCGarbageCollector.h"
#include "core/kmIQoSContext.h"
#include "downloadlib/CJob.h"
#include "downloadlib/FileSystemUtil.h"
#include "downloadlib/IJobDownloadEventListener.h"
#include "downloadlib/ServiceLog.h"
#include "downloadlib/TessloadLib.h"
#include "engine-client/CBinaryExecute_V3.h"
#include "engine-client/CDownloader.h"
#include "engine-client/CEngineLauncher.h"
#include "engine-client/FileDigestReader.h"
#include "engine-client/SignedDocument.h"
#include "net/kmICDNLocalClientLayer.h"
#include "net/utCUriCodec.h"
#include "platform/Clock.h"
#include "platform/Folder.h"
#include "platform/NetworkState.h"
#include "platform/Resolver.h"
#include "platform/SocketOwner.h"
#include "platform/TextConversion.h"
#include "platform/UniqueFd.h"
#include "settings/Places.h"
#include "settings/Settings.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t kStrategyUnlimited = 1;
constexpr int32_t kEventMask = CP_EVENT_CONNECT_FAILED;
constexpr const char* kServiceName = "quillmark";
constexpr size_t kProgressNameBytes = 65;
constexpr uint32_t kWatchMs = 1000;

// A job the engine has not accepted yet has no engine id: 0 removes the key's job whatever its id.
nwEngine::RemoveJob Removal(int32_t jobKey, int32_t engineJobId)
{
    return nwEngine::RemoveJob{uint32_t(jobKey), engineJobId > 0 ? uint32_t(engineJobId) : 0u};
}

int64_t Percent(int64_t done, int64_t total)
{
    // Multiplied before divided, so 1 of 3 gives 33; an unknown or zero total gives 0 instead of a
    // division by zero.
    return done > 0 && total > 0 ? done * 100 / total : 0;
}

// The URL as the direct path requests it: each alternative's path percent-encoded piece by piece (a list
// names files as they are, "Data/Pack 01.bin"), which the engine's HTTP client needs ready-made.
std::string EngineUrl(const std::string& urls)
{
    std::string out;
    size_t start = 0;
    for (;;) {
        // Alternatives are separated by '|' and handled one at a time, so the bar itself is never
        // encoded. A path "/Data/Pack 01.bin" goes out as "/Data/Pack%2001.bin".
        size_t bar = urls.find('|', start);
        std::string url = urls.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        size_t scheme = url.find("://");
        // The search starts behind "://", so the slash found is the one that opens the path. A
        // piece without scheme or path, or one that can't be encoded, is passed on unchanged.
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

} // namespace

// --- Rate rings ---

void CEngineDownloader::RateRing::Clear()
{
    // Time 0 marks an unused slot, which Average skips.
    m_samples = {};
    m_newest = -1;
}

void CEngineDownloader::RateRing::Add(int64_t time, int32_t rate)
{
    // From -1 the first sample lands in slot 0; once the ring is full, each new sample replaces
    // the oldest.
    m_newest = (m_newest + 1) % int32_t(m_samples.size());
    m_samples[size_t(m_newest)] = {time, rate};
}

int32_t CEngineDownloader::RateRing::Average() const
{
    if (m_newest < 0)
        return 0;
    int64_t newest = m_samples[size_t(m_newest)].time;
    int64_t sum = 0;
    int64_t count = 0;
    for (const Sample& sample : m_samples) {
        // Only samples at most 10 time units older than the newest count: with the newest at 100,
        // one at 90 is taken and one at 89 is not. Rates of 300 and 500 then average 400.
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
    // The callback holds a bare pointer to this object, so the reader has to end before the object
    // does; the destructor sees to that.
    m_digests = std::make_unique<qm::engine::FileDigestReader>(
        lock, [this](uint64_t ticket, const qm::engine::FileDigestReader::Digest& digest) {
            OnSignedFileRead(ticket, digest);
        });
    if (m_watchTimer.Create(KM_CLSID_TIMER))
        m_watchTimer.As<cpCTimer>()->Start(kWatchMs, &CEngineDownloader::WatchCallback, this, Lock());
    m_lastSignMs = qm::platform::WallClockMillis();
    // Comes last because the updater can report back before BeginUpdate returns, when the network
    // is down for example; the members above must be in place by then.
    StartEngine();
}

CEngineDownloader::~CEngineDownloader()
{
    cpCLockGuard guard(Lock().As<cpCMutex>());
    if (auto* timer = m_watchTimer.As<cpCTimer>())
        timer->Stop();
    m_watchTimer.Reset();
    // The engine stops a client's jobs when its connection ends; say so first all the same.
    if (kmICDNLocalClientLayer* layer = Layer())
        for (const EngineJob& record : m_engineJobs)
            layer->SendRemoveJob(Removal(record.jobKey, record.engineJobId));
    CloseConnection();
    m_launcher.reset();
    m_retiredLaunchers.clear();
    // Has to run while m_digests still exists, since it cancels the reads that are under way
    // there.
    ClearRecords();
    m_digests.reset();
    WriteLog("[TessloadLib] CEngineDownloader Destroy");
}

int64_t CEngineDownloader::Now()
{
    return qm::platform::WallClockNow().seconds;
}

void CEngineDownloader::StartEngine()
{
    // The limit covers all updates together, not each one: with 300 s allowed and 120 s spent,
    // this update gets 180 s. Only a connection that lasted long enough sets the sum back, in
    // OnClosed.
    int64_t left = int64_t(CDownloader::UpdateLimitMs()) - m_updateSpentMs;
    if (left <= 0) {
        WriteLogF("[TessloadLib] Engine updates took %lld s in all: the engine is given up",
                  static_cast<long long>(m_updateSpentMs / 1000));
        GiveUpEngine("the engine's updates took too long");
        return;
    }
    auto launcher = std::make_unique<CEngineLauncher>(this);
    launcher->SetUpdater(std::make_unique<CDownloader>(launcher.get(), Lock()));
    launcher->Updater()->LimitUpdateTo(uint32_t(left));
    CEngineLauncher* started = launcher.get();
    // The launcher is stored and the start counted before the update begins, because callbacks
    // from inside BeginUpdate rely on both. OnClosed may even move m_launcher to the retired ones
    // during that call; the plain pointer still names the living launcher then.
    m_launcher = std::move(launcher);
    ++m_startCount;
    m_updateBeganMs = qm::platform::WallClockMillis();
    started->Updater()->BeginUpdate();
}

void CEngineDownloader::EndUpdateClock()
{
    // 0 means no update is being timed, so a second call for the same update adds nothing.
    if (m_updateBeganMs == 0)
        return;
    // A wall clock that was set back meanwhile counts as 0 and doesn't shrink the sum.
    m_updateSpentMs += std::max<int64_t>(qm::platform::WallClockMillis() - m_updateBeganMs, 0);
    m_updateBeganMs = 0;
}

// --- Watch ---

void CEngineDownloader::WatchCallback(void* user)
{
    auto* self = static_cast<CEngineDownloader*>(user);
    // A copy of the pointer, declared before the guard: it is destroyed after it, so the mutex
    // still exists when the guard unlocks, even if Watch led to the end of this object.
    kmSmartPtr lock = self->Lock();
    cpCLockGuard guard(lock.As<cpCMutex>());
    self->Watch();
}

void CEngineDownloader::NoteEngineMessage()
{
    m_lastSignMs = qm::platform::WallClockMillis();
    // -1 means there is no earlier mark. The next look at the files then only sets a baseline and
    // can't be mistaken for a change.
    m_fileMark = -1;
}

int64_t CEngineDownloader::FileActivityMark() const
{
    // The sum is only good for comparing with the previous one. Both the partial and the final
    // name go in, so growth, a new time stamp or a rename all alter it; unsigned arithmetic lets
    // it wrap without harm.
    uint64_t mark = 0;
    for (const EngineJob& record : m_engineJobs) {
        for (const std::unique_ptr<JobFileRecord>& file : record.job->Files()) {
            qm::platform::Folder folder = qm::platform::Folder::Open(file->folder);
            if (!folder.IsOpen())
                continue;
            for (const std::string& name : {file->fileName + kPartialSuffix, file->fileName})
                if (auto identity = folder.Identity(name))
                    mark += uint64_t(identity->size) * 31u + uint64_t(identity->modifiedNs);
        }
    }
    // Masked to stay non-negative, which keeps -1 free for "no mark yet".
    return int64_t(mark & INT64_MAX);
}

void CEngineDownloader::Watch()
{
    int64_t now = qm::platform::WallClockMillis();
    bool waitingForUs = false;
    // A job the engine finished while its files are being checked owes us nothing either.
    for (const EngineJob& record : m_engineJobs)
        waitingForUs = waitingForUs || record.askedToResume || record.finished.has_value();
    // Silence counts only while the engine owes us something: a job of ours runs there.
    if (m_lost || !IsConnected() || m_engineJobs.empty() || waitingForUs || NetworkLost()) {
        // Repeated on each tick while one of these excuses holds, so silence is counted from the
        // moment the last of them ended, not from the last message before it.
        NoteEngineMessage();
        return;
    }
    // With a message within the last tick there is no need to look at every file on disk.
    if (now - m_lastSignMs < int64_t(kWatchMs))
        return;
    // No message for a while: a file that still grows is a sign of life too.
    int64_t mark = FileActivityMark();
    // Only a difference between two marks is a sign of life. After a message the first look takes
    // the baseline, and a file that grows by the next tick moves the clock forward.
    if (m_fileMark >= 0 && mark != m_fileMark)
        m_lastSignMs = now;
    m_fileMark = mark;
    int64_t silentMs = now - m_lastSignMs;
    if (silentMs < int64_t(qm::settings::EngineSilenceMs()))
        return;
    WriteLogF("[TessloadLib] Engine silent for %lld s during a job (no message, no file change): ending it",
              static_cast<long long>(silentMs / 1000));
    // The process goes first, found through the port. GiveUpEngine then still has the connection
    // for its removal messages and sets m_lost, so that no new engine is started; the connection
    // is closed last.
    EndEngineProcess(m_port);
    GiveUpEngine("the engine stopped answering during the download");
    CloseConnection();
}

void CEngineDownloader::EndEngineProcess(uint16_t port)
{
    // Found by the listening port, not by a remembered process id, which might belong to another
    // process by now. A listener of another user is left alone.
    auto owner = qm::platform::ListenerOwner(port);
    if (!owner || owner->uid != ::getuid())
        return;
    pid_t pid = qm::platform::ProcessWithSocket(owner->inode);
    // kill() takes 0 and negative values as process groups, so only a positive id may reach it,
    // and never our own.
    if (pid <= 0 || pid == ::getpid())
        return;
    // A stopped or wedged process acts on nothing gentler.
    if (::kill(pid, SIGKILL) == 0)
        WriteLogF("[TessloadLib] Engine process %d ended", int(pid));
    else
        WriteLogF("[TessloadLib] Engine process %d could not be ended(%d)", int(pid), errno);
}

kmICDNLocalClientLayer* CEngineDownloader::Layer() const
{
    auto* connection = m_connection.As<kmIQoSContext>();
    // Null without a connection and also when the top layer is of another type; callers test for
    // it before they send.
    return connection ? dynamic_cast<kmICDNLocalClientLayer*>(connection->GetTopLayer()) : nullptr;
}

uint16_t ReadEnginePortFile(const std::string& path)
{
    // Written by an engine of this user only: a file of anybody else names no port of ours.
    qm::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    // Checked on the open descriptor, so the file examined is the one that is read. Links are
    // already refused by O_NOFOLLOW.
    if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid() ||
        info.st_size > 16)
        return 0;
    char text[17] = {};
    ssize_t n = ::read(fd.Get(), text, 16);
    // The newline shows that the number was written to its end. A failed read, an empty file and a
    // lone newline all stop here.
    if (n < 2 || text[n - 1] != '\n')
        return 0;
    unsigned long port = 0;
    for (ssize_t i = 0; i < n - 1; ++i) {
        // At most five digits: "8080" and a newline give 8080, while a sixth digit ends the
        // reading before the number can grow further.
        if (text[i] < '0' || text[i] > '9' || i >= 5)
            return 0;
        port = port * 10 + unsigned(text[i] - '0');
    }
    // Five digits can still be too many: 70000 passes the loop and is turned down here.
    return port > 0 && port <= 65535 ? uint16_t(port) : 0;
}

uint16_t CEngineDownloader::EnginePort() const
{
    // The most direct source wins: the port the started engine told, then the one in its port
    // file, then the setting. 0 from either of the first two means "not known".
    if (m_toldPort)
        return m_toldPort;
    std::string folder = qm::places::DownloaderFolder();
    if (uint16_t written = folder.empty() ? 0 : ReadEnginePortFile(folder + qm::places::kEnginePortFileName))
        return written;
    return qm::settings::EnginePort();
}

void CEngineDownloader::GiveUpEngine(const std::string& why)
{
    if (m_lost)
        return;
    // The reason is told before LoseEngine, which sets m_lost; with the test above, the host gets
    // one reason, however many paths lead here.
    Listener()->OnEngineNotUsed(why.c_str());
    LoseEngine();
}

void CEngineDownloader::ConnectToEngine()
{
    // One connection at a time, and none after the engine was given up.
    if (m_connection || m_lost)
        return;
    uint16_t port = EnginePort();
    m_port = port;
    // A listener of another user on the engine's port is not our engine: nothing goes to it.
    auto owner = qm::platform::ListenerOwner(port);
    if (!owner || owner->uid != ::getuid()) {
        WriteLogF("[TessloadLib] No engine of this user listens on port %u", unsigned(port));
        // Kept for OnClosed, which gives it as the reason once the starts are used up, in place of
        // the general one about ended connections.
        m_refusal = owner ? "engine port " + std::to_string(port) +
                                " is taken by another program (of another user); the engine cannot be used"
                          : "no engine listens on engine port " + std::to_string(port);
        // Called by hand, as there is no connection that could close: a port without our engine
        // takes the same way as a lost connection, to a new start or to giving up.
        OnClosed(nullptr);
        return;
    }
    m_refusal.clear();
    std::vector<uint32_t> addresses = qm::platform::ResolveIPv4("127.0.0.1");
    cpPeerAddress peer{addresses.empty() ? 0u : addresses.front(), port};
    if (!m_connection.Create(KM_CLSID_QOS_CONTEXT))
        return;
    cpCLockGuard guard(Lock().As<cpCMutex>());
    auto* connection = m_connection.As<kmIQoSContext>();
    connection->Open(kStrategyUnlimited, kEventMask, nullptr);
    connection->SetOption(CP_OPTION_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
    connection->AddLayer(KM_CLSID_CDN_LOCAL_CLIENT_LAYER, 0);
    kmICDNLocalClientLayer* layer = Layer();
    if (!layer) {
        CloseConnection();
        return;
    }
    // Set before Connect, so that no event of this attempt goes unheard.
    layer->SetListener(this, nullptr);
    layer->SendServiceName(m_serviceName.c_str());
    connection->Connect(&peer);
}

void CEngineDownloader::CloseConnection()
{
    if (!m_connection)
        return;
    // Detached before Close, so that our own closing isn't taken by OnClosed for an engine that
    // went away, which would start another one.
    if (kmICDNLocalClientLayer* layer = Layer())
        layer->SetListener(nullptr, nullptr);
    m_connection.As<kmIQoSContext>()->Close();
    // We may be inside this connection's own callback: the collector lets go of it later.
    kmCGarbageCollector::Get()->Defer(m_connection);
    m_connection.Reset();
}

void CEngineDownloader::LoseEngine()
{
    if (m_lost)
        return;
    // Set before anything else: whatever the calls below lead to, a second entry returns at once
    // and OnClosed starts no new engine.
    m_lost = true;
    if (kmICDNLocalClientLayer* layer = Layer()) {
        for (const EngineJob& record : m_engineJobs)
            layer->SendRemoveJob(Removal(record.jobKey, record.engineJobId));
    }
    ClearRecords();
    // Told last, with the records already gone, so the listener finds no job still tied to the
    // engine when it takes them over.
    Listener()->OnEngineLost();
}

void CEngineDownloader::ApplyServiceName()
{
    m_serviceName = kServiceName;
    if (kmICDNLocalClientLayer* layer = Layer())
        layer->SendServiceName(m_serviceName.c_str());
}

// --- Records ---

CEngineDownloader::EngineJob* CEngineDownloader::FindRecord(uint32_t jobKey)
{
    // Needed while the engine's own id is not known yet. The pointer is good only until a record
    // is added or removed.
    for (EngineJob& record : m_engineJobs)
        if (uint32_t(record.jobKey) == jobKey)
            return &record;
    return nullptr;
}

CEngineDownloader::EngineJob* CEngineDownloader::FindRecord(uint32_t jobKey, uint32_t engineJobId)
{
    // Both numbers must agree, so a late message about an earlier engine job under the same key
    // finds nothing.
    for (EngineJob& record : m_engineJobs)
        if (uint32_t(record.jobKey) == jobKey && uint32_t(record.engineJobId) == engineJobId)
            return &record;
    return nullptr;
}

void CEngineDownloader::RemoveRecord(const EngineJob* record)
{
    // Without this, a read could finish for a job that is no longer here.
    for (const EngineJob::PendingCheck& check : record->checks)
        m_digests->Cancel(check.ticket);
    // Compared by address, so exactly this record goes. The argument and other pointers into the
    // container are stale afterwards; callers copy what they need first.
    m_engineJobs.erase(std::remove_if(m_engineJobs.begin(), m_engineJobs.end(),
                                      [record](const EngineJob& each) { return &each == record; }),
                       m_engineJobs.end());
}

size_t CEngineDownloader::SignedChecksPending() const
{
    return m_digests ? m_digests->Pending() : 0;
}

void CEngineDownloader::ClearRecords()
{
    // The reads are cancelled, but no job is told: the jobs stay with the downloader and can be
    // handed over again.
    for (const EngineJob& record : m_engineJobs)
        for (const EngineJob::PendingCheck& check : record.checks)
            m_digests->Cancel(check.ticket);
    m_engineJobs.clear();
}

// --- Jobs ---

int CEngineDownloader::BeginJob(CJob* job)
{
    // A job has one record at most; a second hand-over is refused rather than sent twice.
    for (const EngineJob& record : m_engineJobs)
        if (record.job == job)
            return DLR_FAILED;
    if (NetworkLost())
        return DLR_NETWORK_LOST;
    kmICDNLocalClientLayer* layer = Layer();
    // The layer exists as soon as a connection is being made, so the connect time is what shows
    // that it is up. OnConnected calls this again for each job still held.
    if (!layer || m_lastConnectTime <= 0)
        return DLR_OK; // handed over once connected
    EngineJob handed;
    handed.jobKey = job->Number();
    handed.job = job;
    // Stored before the first message goes out, so that the engine's answer finds its record.
    m_engineJobs.push_back(std::move(handed));

    layer->SendJobMode(nwEngine::JobMode{job->StartMark() ? nwEngine::kJobModeStartMarked : nwEngine::kJobModeNormal});
    if (job->FirstStartMark())
        layer->SendFirstStart(uint32_t(job->Number()));
    nwEngine::Job description;
    description.jobKey = uint32_t(job->Number());
    // The name travels in at most 32 bytes.
    description.serviceName = m_serviceName.substr(0, 32);
    for (const std::unique_ptr<JobFileRecord>& file : job->Files()) {
        nwEngine::FileRecord entry;
        entry.counterA = uint8_t(file->counters[0]);
        entry.counterB = uint8_t(file->counters[1]);
        entry.size = file->size >= 0 ? file->size : file->checkedSize; // -1: not measured
        entry.folder = file->folder;
        entry.name = file->fileName;
        entry.url = EngineUrl(file->url);
        description.files.push_back(std::move(entry));
    }
    // One message below the split size, else header, one message per file and an end.
    layer->SendJob(description);
    return DLR_OK;
}

void CEngineDownloader::EndJob(CJob* job)
{
    for (const EngineJob& record : m_engineJobs) {
        if (record.job != job)
            continue;
        if (kmICDNLocalClientLayer* layer = Layer())
            layer->SendRemoveJob(Removal(record.jobKey, record.engineJobId));
        RemoveRecord(&record);
        // The loop must not go on: the removal has made its iterators stale.
        return;
    }
}

void CEngineDownloader::PollJob(CJob* job)
{
    if (qm::platform::IsNetworkConnected()) {
        // Only a change is reported. The lost state is remembered, so polling again with the same
        // state sends nothing.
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
    // The answer carries both numbers: the engine's own id, taken from the record, and our job
    // key.
    int32_t engineJobId = -1;
    for (EngineJob& record : m_engineJobs)
        if (record.job == job) {
            engineJobId = record.engineJobId;
            // Ends the excuse that kept Watch from counting silence while the host was being
            // asked.
            record.askedToResume = false;
        }
    NoteEngineMessage(); // the engine's silence counts again from the answer
    if (kmICDNLocalClientLayer* layer = Layer())
        layer->SendResumeAnswer(nwEngine::ResumeAnswer{uint32_t(engineJobId), uint32_t(job->Number()), answer, flag});
    return DLR_OK;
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
    // Stops the clock before connecting: a refused port can start the next update from inside
    // ConnectToEngine, and that one sets its own beginning.
    EndUpdateClock();
    SetNetworkLost(0);
    // The engine this update started says where it listens; an update that started none leaves 0.
    m_toldPort = TakeEngineReadyPort();
    // May end in GiveUpEngine, when the port has no engine of ours and the starts are used up;
    // hence the test before the host is told that the engine is ready.
    ConnectToEngine();
    if (!m_lost)
        Listener()->OnEngineReady();
}

void CEngineDownloader::OnEngineUpdateFailed()
{
    EndUpdateClock();
    SetNetworkLost(0);
    // No connection is made: the engine is given up, and nothing may reach it any more.
    Listener()->OnEngineUpdateFailed();
    GiveUpEngine("the engine could not be fetched, checked or started (the service log says why)");
}

void CEngineDownloader::OnEngineWaitingForNetwork()
{
    SetNetworkLost(1);
    // A copy, because a host may end a job from inside the message and so change the list being
    // walked.
    std::vector<CJob*> jobs = Jobs();
    for (CJob* job : jobs)
        NotifyJobMessage(job, DLM_NETWORK_LOST, nullptr);
}

void CEngineDownloader::OnEngineDownloadFailed(int32_t code)
{
    EndUpdateClock();
    Listener()->OnPathDenied(code);
    // The path is reported as denied for each code, but only code 1, the one the updater sends,
    // gives the engine up.
    if (code == 1)
        LoseEngine();
}

// --- Engine messages ---

void CEngineDownloader::OnConnected(void*)
{
    NoteEngineMessage();
    // Must come before the loop: BeginJob takes a connect time of 0 as "not connected" and would
    // hand nothing over.
    m_lastConnectTime = Now();
    m_retiredLaunchers.clear();
    std::vector<CJob*> jobs = Jobs();
    // Asked anew for each job, since the list is a copy and a job may have left by the time its
    // turn comes.
    for (CJob* job : jobs)
        if (HoldsJob(job))
            BeginJob(job);
}

void CEngineDownloader::OnJobAccepted(void*, const nwEngine::JobAccepted& record)
{
    NoteEngineMessage();
    // Looked up by key alone, as this message is the one that brings the engine's id. From here on
    // the messages that carry both numbers can be matched.
    EngineJob* job = FindRecord(record.jobKey);
    if (!job)
        return;
    job->engineJobId = int32_t(record.engineJobId);
    NotifyJobSize(job->job, int32_t(record.fileCount), int64_t(record.totalSize));
}

void CEngineDownloader::OnJobRejected(void*, const nwEngine::JobRejected& record)
{
    NoteEngineMessage();
    EngineJob* found = FindRecord(record.jobKey);
    if (!found)
        return;
    // Copied out first, because the record is gone after the next call.
    CJob* job = found->job;
    RemoveRecord(found);
    // A job no longer held here gets neither the message nor a second detaching.
    if (HoldsJob(job)) {
        WriteFailureCause(std::string("download into ") + job->DownloadFolder(),
                          record.reason.empty() ? std::string("the engine refused the job") : record.reason);
        NotifyJobMessage(job, DLM_FAILED, record.reason.c_str());
        DetachJob(job);
    }
}

void CEngineDownloader::OnJobProgress(void*, const nwEngine::JobProgress& record)
{
    NoteEngineMessage();
    EngineJob* found = FindRecord(record.jobKey, record.engineJobId);
    if (!found)
        return;
    CJob* job = found->job;
    // The engine's first figure of a job is sent before it fetches a byte.
    if (HoldsJob(job))
        job->NoteReusedBytes(record.doneBytes);
    DownloadLibJobProgress progress{};
    progress.totalBytes = record.totalBytes;
    progress.doneBytes = record.doneBytes;
    progress.fileCount = int32_t(record.fileCount);
    progress.filesDone = int32_t(record.filesDone);
    progress.percent = int32_t(Percent(progress.doneBytes, progress.totalBytes));

    // The average over the recent samples is shown rather than the latest rate, which evens out
    // jumps.
    m_jobRates.Add(record.timeValue, int32_t(record.rate));
    progress.bytesPerSecond = m_jobRates.Average();
    progress.rateStatistic = record.timeValue;
    // At least 1, so a standstill doesn't divide by zero. With 6,000 bytes in all, 2,000 done and
    // 400 a second, 10 s are left; at rate 0 the 4,000 bytes show as 4,000 s.
    int64_t rate = progress.bytesPerSecond > 0 ? progress.bytesPerSecond : 1;
    progress.secondsLeft = (progress.totalBytes - progress.doneBytes) / rate;

    if (!record.entries.empty()) {
        // Only the first entry is shown as the current file; its rate has a ring of its own,
        // emptied whenever a file is done.
        const nwEngine::ProgressEntry& current = record.entries.front();
        progress.fileTotalBytes = current.totalBytes;
        progress.fileDoneBytes = current.doneBytes;
        progress.filePercent = int32_t(Percent(current.doneBytes, current.totalBytes));
        m_fileRates.Add(record.timeValue, int32_t(current.rate));
        progress.fileBytesPerSecond = m_fileRates.Average();
        int64_t fileRate = progress.fileBytesPerSecond > 0 ? progress.fileBytesPerSecond : 1;
        progress.fileSecondsLeft = (progress.fileTotalBytes - progress.fileDoneBytes) / fileRate;
    }

    const auto& files = job->Files();
    // The count of finished files serves as the index of the current one. With 3 files and all 3
    // done it would be 3, so it is held at 2; a job without files gives 0, and the size test below
    // then skips the name.
    int32_t index = std::clamp<int32_t>(int32_t(record.filesDone), 0, std::max<int32_t>(int32_t(files.size()) - 1, 0));
    progress.fileIndex = index;
    if (size_t(index) < files.size()) {
        // Cut at a character, as the direct path does: a host never gets half a Korean letter.
        std::string_view name = qm::platform::CutAtUtf8Boundary(files[size_t(index)]->fileName, kProgressNameBytes);
        std::memcpy(progress.fileName, name.data(), name.size());
        progress.fileName[name.size()] = 0;
    }
    UpdateJobProgress(job, progress);
}

bool CEngineDownloader::IsInJobFolder(CJob* job, const std::string& path)
{
    // A "." or ".." component anywhere, at the end too, could leave the folder.
    auto endsWith = [&](std::string_view tail) {
        return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos || endsWith("/..") ||
        endsWith("/."))
        return false;
    // The folder of any of the job's files will do. An empty folder is passed over, as it would be
    // a prefix of every path, and the path must be longer than the folder it begins with.
    for (const std::unique_ptr<JobFileRecord>& file : job->Files())
        if (!file->folder.empty() && path.size() > file->folder.size() &&
            path.compare(0, file->folder.size(), file->folder) == 0)
            return true;
    return false;
}

bool CEngineDownloader::HasCheckedSize(const JobFileRecord& file, const std::string& path)
{
    // The listed size comes first, the one measured by the size check second; -1 in both means
    // there is nothing to compare.
    int64_t expected = file.size >= 0 ? file.size : file.checkedSize;
    if (expected < 0)
        return true; // nothing measured to hold it against
    std::string name;
    qm::platform::Folder folder = qm::platform::Folder::OpenParentOf(path, &name);
    std::optional<qm::platform::FileIdentity> identity;
    if (folder.IsOpen())
        identity = folder.Identity(name);
    // The length alone isn't enough: a link or a folder under that name is turned down too, and so
    // is a file of 998 bytes where 1,000 were expected.
    if (identity && identity->regular && identity->size == expected)
        return true;
    std::string found = !identity            ? "no file"
                        : !identity->regular ? "no regular file (a link or a folder)"
                                             : std::to_string(identity->size) + " bytes";
    WriteLogF("[TessloadLib] Engine file done with %s on disk, %lld measured : %s", found.c_str(),
              static_cast<long long>(expected), path.c_str());
    WriteFailureCause("file " + path, "the engine called it done with " + found + " where the size check measured " +
                                          std::to_string(expected) + " bytes");
    return false;
}

void CEngineDownloader::FailJob(EngineJob* record, const std::string& url)
{
    CJob* job = record->job;
    // The engine is told to stop before the record goes, since the record holds both ids. The
    // caller's pointer is stale when this returns.
    if (kmICDNLocalClientLayer* layer = Layer())
        layer->SendRemoveJob(Removal(record->jobKey, record->engineJobId));
    RemoveRecord(record);
    if (HoldsJob(job)) {
        NotifyJobMessage(job, DLM_FAILED, url.c_str());
        DetachJob(job);
    }
}

// The common gate of both file-done messages: a file comes back only when the host may be told of
// it now. On null the caller reports nothing and must not use found, as the record may have been
// removed; a new lookup is needed.
const JobFileRecord* CEngineDownloader::OwnedFileDone(EngineJob*& found, uint32_t jobKey, uint32_t engineJobId,
                                                      const std::string& path)
{
    NoteEngineMessage();
    found = FindRecord(jobKey, engineJobId);
    if (!found)
        return nullptr;
    // The next file starts with an empty ring, so the speed of the finished one doesn't colour its
    // average.
    m_fileRates.Clear();
    // The host may run what a file-done names: only the job's own files count.
    const JobFileRecord* file = found->job->FileAtPath(path);
    if (!file) {
        WriteLogF("[TessloadLib] Engine named a file that is not the job's: %s", path.c_str());
        return nullptr;
    }
    // A file of another length than the one measured is a failed file, and its job never completes.
    if (!HasCheckedSize(*file, path)) {
        FailJob(found, file->url);
        return nullptr;
    }
    // False covers two cases: the file differs from the list, or its digest is still being read
    // and OnSignedFileRead will tell the host later.
    if (!CheckSignedFile(*found, path))
        return nullptr;
    return file;
}

void CEngineDownloader::OnFileDone(void*, const nwEngine::FileDone& record)
{
    EngineJob* found = nullptr;
    const JobFileRecord* file = OwnedFileDone(found, record.jobKey, record.engineJobId, record.path);
    if (!file)
        return;
    const std::string* url = &file->url;
    // The record names the URL the host gave, not the engine's encoded form of it: the host looks it up.
    NotifyFileDone(found->job, record.path.c_str(), url->c_str());
}

void CEngineDownloader::OnFileDoneEx(void*, const nwEngine::FileDoneEx& record)
{
    // A path too long for one field comes in two: the second field goes on where the first stops.
    std::string path = record.path;
    bool split = false;
    // The parts are joined only when the first alone is no file of the job and both together are.
    // "/g/Data/Pa" and "ck.bin" become one path if the job has "/g/Data/Pack.bin"; otherwise the
    // second field stays a path of its own.
    if (EngineJob* owner = FindRecord(record.jobKey, record.engineJobId);
        owner && !record.secondPath.empty() && !owner->job->FileAtPath(path) &&
        owner->job->FileAtPath(record.path + record.secondPath)) {
        path = record.path + record.secondPath;
        split = true;
    }
    EngineJob* found = nullptr;
    const JobFileRecord* file = OwnedFileDone(found, record.jobKey, record.engineJobId, path);
    if (!file) {
        // A check still being read tells the file done later, with its second path.
        if (EngineJob* pending = FindRecord(record.jobKey, record.engineJobId))
            for (EngineJob::PendingCheck& check : pending->checks)
                if (check.path == path)
                    check.secondPath = split ? std::string() : record.secondPath;
        return;
    }
    const std::string* url = &file->url;
    // A second path used up by the joining isn't passed on again, and one outside the job's
    // folders is left out while the file itself is still told.
    bool secondUsable = !split && IsInJobFolder(found->job, record.secondPath);
    NotifyFileDone(found->job, path.c_str(), url->c_str(), secondUsable ? record.secondPath.c_str() : nullptr);
}

void CEngineDownloader::OnJobFinished(void*, const nwEngine::JobFinished& record)
{
    NoteEngineMessage();
    EngineJob* found = FindRecord(record.jobKey, record.engineJobId);
    if (!found)
        return;
    // With reads outstanding the result is parked in the record, and OnSignedFileRead finishes the
    // job when the last one is in.
    if (!found->checks.empty()) {
        found->finished = record; // told once the last file is checked
        return;
    }
    FinishJob(found, record);
}

void CEngineDownloader::FinishJob(EngineJob* found, const nwEngine::JobFinished& record)
{
    CJob* job = found->job;
    // Both flags are copied before the record that holds them is removed.
    bool refetch = found->refetch;
    bool failed = found->failed;
    RemoveRecord(found);
    if (failed) {
        DetachJob(job); // its failure was told when the second mismatch came
        return;
    }
    // The job goes to the direct path when the engine asks for it, whatever its error code, or
    // when a file has to be fetched again and the engine saw no error. With a refetch and an error
    // the job fails below.
    if (record.giveBack || (refetch && record.errorCode == 0)) {
        if (refetch)
            WriteLogF("[TessloadLib] Engine job %d: files that differ from the signed list go the direct way",
                      job->Number());
        NotifyJobMessage(job, DLM_JOB_RETURNED, nullptr);
        // Only a job that was really detached here is passed on, so it can't be returned twice.
        if (DetachJob(job))
            Listener()->OnJobReturned(job);
        return;
    }
    if (record.errorCode != 0) {
        // An engine that could not finish the job: a failure, never a completed job.
        WriteLogF("[TessloadLib] Engine job %d ended with error %u", job->Number(), record.errorCode);
        // The engine's own log names the file; the hosts get the kind of failure and the folder.
        const char* why = record.errorCode == 1   ? "a file could not be fetched from any of its URLs"
                          : record.errorCode == 2 ? "the disk is full"
                          : record.errorCode == 3 ? "a file could not be written there (see tvDownload.log)"
                                                  : "the engine could not finish the job";
        WriteFailureCause(std::string("download into ") + job->DownloadFolder(),
                          std::string(why) + " (engine error " + std::to_string(record.errorCode) + ")");
        NotifyJobMessage(job, DLM_FAILED, nullptr);
        DetachJob(job);
        return;
    }
    // The engine's figure counts when it is above 0, else the number of the job's files.
    if (DetachJob(job))
        job->Complete(record.reserved8 > 0 ? int32_t(record.reserved8) : int32_t(job->Files().size()));
}

bool CEngineDownloader::CheckSignedFile(EngineJob& record, const std::string& path)
{
    JobFileRecord* file = record.job->FileAtPath(path);
    // Files that need no check pass at once, and so does a path that isn't the job's;
    // OwnedFileDone has sorted those out before.
    if (!file || !file->verify)
        return true;
    for (const EngineJob::PendingCheck& check : record.checks)
        if (check.path == path)
            return false; // told twice: the read under way answers for both
    // The engine's pieces digest answers for a file it finished as long as nobody changed it since; the
    // file is read only without it, and reading a large file takes seconds: the worker's loop goes on
    // meanwhile.
    if (file->signedFile && file->signedFile->pieces)
        if (std::optional<qm::engine::TrustedPieces> trusted = qm::engine::TrustedPiecesDigest(path)) {
            // The engine's digest is put into the form of a file read here, so both ways end in
            // the same comparison.
            qm::engine::FileDigests vouched;
            vouched.size = trusted->identity.size;
            vouched.pieces = trusted->pieces;
            WriteLogF("[TessloadLib] Checked by the engine's digest : %s", path.c_str());
            return MatchesSignedFile(record, path, vouched);
        }
    WriteLogF("[TessloadLib] Read to check against the signed list : %s", path.c_str());
    qm::engine::DigestKind kind =
        file->signedFile ? qm::engine::DigestKindFor(*file->signedFile) : qm::engine::DigestKind::kWhole;
    // Ticket 0 means the reader did not take the file. It is then read right here, which holds the
    // worker up, but no file goes unchecked.
    if (uint64_t ticket = m_digests->Read(path, kind)) {
        record.checks.push_back(EngineJob::PendingCheck{ticket, path, {}});
        return false;
    }
    return MatchesSignedFile(record, path, qm::engine::DigestsOfFile(path, kind));
}

bool CEngineDownloader::MatchesSignedFile(EngineJob& record, const std::string& path,
                                          const std::optional<qm::engine::FileDigests>& digests)
{
    JobFileRecord* file = record.job->FileAtPath(path);
    if (!file)
        return false;
    // Without a signed entry nothing can match, so a file that must be checked and isn't on the
    // list counts as a mismatch.
    if (file->signedFile && qm::engine::MatchesExpectation(*file->signedFile, digests))
        return true;
    ::unlink(path.c_str());
    // Counted in the job's own file record, which outlives the engine's: the count stays when the
    // job is handed back.
    ++file->mismatches;
    WriteLogF("[TessloadLib] SHA-256 differs from the signed list (%d) : %s", file->mismatches, path.c_str());
    // The first mismatch of a listed file asks for another fetch, the second fails the job. A file
    // without a signed entry fails at the first, as another fetch could not help it.
    if (file->mismatches >= 2 || !file->signedFile) {
        WriteFailureCause(file->signedFile ? file->signedFile->entry : "download " + file->url,
                          file->signedFile ? "SHA-256 differs from the publisher's list"
                                           : "not in the publisher's signed list");
        // Several files of a job can fail; the host gets one failure message for the job.
        if (!record.failed)
            NotifyJobMessage(record.job, DLM_FAILED, file->url.c_str());
        record.failed = true;
    } else {
        // Acted on in FinishJob, once the engine is through with the other files.
        record.refetch = true;
    }
    return false;
}

void CEngineDownloader::OnSignedFileRead(uint64_t ticket, const std::optional<qm::engine::FileDigests>& digests)
{
    EngineJob* found = nullptr;
    EngineJob::PendingCheck check;
    for (EngineJob& record : m_engineJobs)
        for (auto it = record.checks.begin(); it != record.checks.end(); ++it)
            if (it->ticket == ticket) {
                found = &record;
                // Taken out before the entry is erased: the path is still needed below, and an
                // empty list of checks is the sign that the job may finish.
                check = std::move(*it);
                record.checks.erase(it);
                break;
            }
    // The record may have gone while the file was being read; the result then belongs to nobody.
    if (!found)
        return;
    if (MatchesSignedFile(*found, check.path, digests) && HoldsJob(found->job)) {
        if (const JobFileRecord* file = found->job->FileAtPath(check.path)) {
            bool secondUsable = !check.secondPath.empty() && IsInJobFolder(found->job, check.secondPath);
            NotifyFileDone(found->job, check.path.c_str(), file->url.c_str(),
                           secondUsable ? check.secondPath.c_str() : nullptr);
        }
    }
    // This was the last check and the engine has already reported the end, so the parked result is
    // due now.
    if (found->checks.empty() && found->finished) {
        // A copy, because FinishJob removes the record in which the parked one lives.
        nwEngine::JobFinished finished = *found->finished;
        FinishJob(found, finished);
    }
}

void CEngineDownloader::OnJobNotice(void*, const nwEngine::JobNotice& record)
{
    NoteEngineMessage();
    EngineJob* found = FindRecord(record.jobKey, record.engineJobId);
    // Other kinds of notice only count as a sign of life.
    if (found && record.kind == nwEngine::kNoticeDiskFull)
        NotifyJobMessage(found->job, DLM_NO_DISK_SPACE, nullptr);
}

void CEngineDownloader::OnNetworkLost(void*, const nwEngine::NetworkLost&)
{
    NoteEngineMessage();
    if (!m_engineJobs.empty())
        NotifyJobMessage(m_engineJobs.front().job, DLM_NETWORK_LOST, nullptr);
}

void CEngineDownloader::OnNetworkRestored(void*, const nwEngine::NetworkRestored&)
{
    NoteEngineMessage();
    if (!m_engineJobs.empty())
        NotifyJobMessage(m_engineJobs.front().job, DLM_NETWORK_BACK, nullptr);
}

void CEngineDownloader::OnClosed(void*)
{
    CloseConnection();
    // Only the connection that just ended counts: one that never came up did not last.
    if (m_lastConnectTime > 0 && Now() - m_lastConnectTime > kLastingConnectionSeconds) {
        // A connection that lasted shows a working engine, so a later loss gets the full number of
        // starts and the full update time again.
        m_startCount = 0;
        m_updateSpentMs = 0;
    }
    // Shuts BeginJob's gate until the next OnConnected, and keeps a refused port from counting as
    // the end of the previous connection.
    m_lastConnectTime = 0;
    WriteLog("[TessloadLib] localClosed()");
    if (m_lost)
        return;
    // Bounds the circle of start, connect and close, which an engine that ends at once would
    // otherwise keep going.
    if (m_startCount >= kMaxStarts) {
        WriteLog("[TessloadLib] CEngineDownloader MaxTry Over");
        GiveUpEngine(m_refusal.empty()
                         ? "the engine ended every connection (" + std::to_string(m_startCount) + " starts)"
                         : m_refusal);
        return;
    }
    // This close may come from inside the launcher's own start: it goes later.
    if (m_launcher)
        m_retiredLaunchers.push_back(std::move(m_launcher));
    // Needed for the hand-over after the next connect: BeginJob refuses a job that still has a
    // record. Reads for the old records are cancelled with them.
    ClearRecords();
    StartEngine();
}

void CEngineDownloader::OnConnectFailed(void*) {}

void CEngineDownloader::OnResumeQuestion(uint32_t jobKey)
{
    NoteEngineMessage();
    EngineJob* found = FindRecord(jobKey);
    // Set before the event is raised, because the host may answer from inside it; SetResume clears
    // the mark, and setting it afterwards would leave Watch waiting for an answer already given.
    if (found)
        found->askedToResume = true;
    if (found && HoldsJob(found->job))
        found->job->RaiseEvent(DLE_RESUME_QUERY);
}

void CEngineDownloader::OnEngineState(void*, const nwEngine::EngineState& record)
{
    NoteEngineMessage();
    Listener()->OnEngineStatus(int32_t(record.state));
}
