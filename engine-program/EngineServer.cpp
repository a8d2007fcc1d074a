/*
 * Serves local clients over loopback TCP: their framed messages become jobs for the scheduler, and
 * what the scheduler reports goes back to the client that owns the job. The work runs in callbacks
 * of one event loop. Handlers queue output in the client's buffer and mark a failed client as
 * closing; AfterTurn then drops the closing clients, pumps the scheduler and flushes. A job is
 * stored under the engine's own id and gets a scheduler id only in StartJob, so a scheduler id of
 * 0 means it still waits for a resume answer.
 */
#include "engine-program/EngineServer.h"

#include "engine-program/EngineLog.h"
#include "platform/Clock.h"
#include "platform/NetworkState.h"
#include "platform/SocketOwner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace qm::engine {
namespace {

uint16_t PortOf(const sockaddr_in& address)
{
    return ntohs(address.sin_port);
}

} // namespace

// The scheduler reports to this object and takes its time from NowMs. Its last callback only
// notifies writes_, whose own callback then runs Pump from the loop.
EngineServer::EngineServer(EventLoop& loop, ITransferBackend& backend, int listener, int signalFd,
                           const ServerSettings& settings, const SchedulerLimits& limits)
    : loop_(loop), listener_(listener), signalFd_(signalFd), settings_(settings),
      writes_(loop, [this] { scheduler_.Pump(); }),
      scheduler_(backend, *this, limits, qm::platform::NowMs, [this] { writes_.Notify(); }),
      tick_(loop, [this] { OnTick(); }), finished_(settings.finishedFilesPath)
{
    backend.Attach(scheduler_);
    if (!settings_.finishedFilesPath.empty()) {
        finished_.Load();
        scheduler_.SetFinishedFiles(&finished_);
    }
    // Held only to be given up: when descriptors run out, closing it lets Accept take one waiting
    // connection and refuse it.
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

EngineServer::~EngineServer()
{
    // The listener and the signal descriptor are taken off the loop but not closed here, while the
    // client sockets and the spare are.
    loop_.Remove(listener_);
    loop_.Remove(signalFd_);
    for (auto& [id, client] : clients_) {
        loop_.Remove(client->fd);
        ::close(client->fd);
    }
    if (spareFd_ >= 0)
        ::close(spareFd_);
}

template <typename Message>
void EngineServer::Send(Client& client, const Message& message)
{
    if (client.closing)
        return;
    if (!nwEngine::Encode(message, client.out)) {
        EngineLog::Write("a message could not be encoded for client %llu", (unsigned long long)client.id);
        return;
    }
    // Sent at the end of the turn: a turn that finishes many small files sends their news at once.
    client.unsent = true;
    // The server-wide flag lets FlushUnsent return at once after a turn that queued nothing; the
    // client's own flag picks who is flushed.
    unsent_ = true;
}

template <typename Message>
void EngineServer::SendToOwner(const EngineJob& job, const Message& message)
{
    // Looked up by id, so a message for an owner that is gone is dropped without a trace.
    auto it = clients_.find(job.client);
    if (it != clients_.end())
        Send(*it->second, message);
}

template <typename Message>
void EngineServer::Broadcast(const Message& message)
{
    for (auto& [id, client] : clients_)
        Send(*client, message);
}

// Sends what the socket takes now and leaves the rest for EPOLLOUT, which brings OnClientEvent
// back here. If 100,000 bytes are queued and 60,000 go out, outStart becomes 60,000 and the next
// call goes on from there.
void EngineServer::Flush(Client& client)
{
    client.unsent = false;
    while (!client.closing && client.outStart < client.out.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
        // which by default ends the process. With it the call fails and the client is marked
        // closing.
        ssize_t n = ::send(client.fd, client.out.data() + client.outStart, client.out.size() - client.outStart,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            client.outStart += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        client.closing = true;
        return;
    }
    // Sent bytes stay at the front of the buffer until all of it has gone, so the bound is tested
    // on the unsent part alone.
    if (client.outStart == client.out.size()) {
        client.out.clear();
        client.outStart = 0;
    } else if (client.out.size() - client.outStart > settings_.maxQueuedOutput) {
        EngineLog::Write("client %llu reads nothing: dropped", (unsigned long long)client.id);
        client.closing = true;
    }
    // EPOLLOUT is watched only while something is left, or a writable socket would keep waking the
    // loop. watchingOut changes only if Modify succeeds, so a failed change is tried again at the
    // next flush.
    bool wantsOut = !client.closing && client.outStart < client.out.size();
    if (wantsOut != client.watchingOut && loop_.Modify(client.fd, EPOLLIN | (wantsOut ? uint32_t(EPOLLOUT) : 0u)))
        client.watchingOut = wantsOut;
}

void EngineServer::FlushUnsent()
{
    if (!unsent_)
        return;
    unsent_ = false;
    // Flush marks a failed client but does not erase it, so this walk stays valid.
    for (auto& [id, client] : clients_)
        if (client->unsent)
            Flush(*client);
}

// --- connections ------------------------------------------------------------------------------------

bool EngineServer::PeerIsOurUser(int fd)
{
    // The two port numbers identify the connection, and the user owning its far end must be the
    // effective user of this process. Whatever cannot be established counts as a refusal, and so
    // does a peer address other than IPv4 127.0.0.1.
    sockaddr_in peer{}, local{};
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || peer.sin_family != AF_INET ||
        peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        return false;
    std::optional<qm::platform::SocketOwner> owner = qm::platform::ConnectionOwner(PortOf(peer), PortOf(local));
    if (!owner) {
        EngineLog::Write("refused a connection from port %u: its owner is unknown", unsigned(PortOf(peer)));
        return false;
    }
    if (owner->uid != ::geteuid()) {
        EngineLog::Write("refused a connection from port %u of user %u", unsigned(PortOf(peer)), unsigned(owner->uid));
        return false;
    }
    return true;
}

// The oldest client that never sent its service name and has no job: idle connections go before anyone
// who is served.
bool EngineServer::DropIdleClient()
{
    for (auto& [id, client] : clients_) {
        // A closing client is passed over because AfterTurn is going to drop it anyway.
        if (!client->serviceName.empty() || client->closing)
            continue;
        bool hasJob = false;
        for (const auto& [engineId, job] : jobs_)
            hasJob = hasJob || job.client == id;
        if (hasJob)
            continue;
        EngineLog::Write("client %llu never named itself: dropped for a new one", (unsigned long long)id);
        // This erases the entry the walk stands on, so the method has to return right after it.
        DropClient(*client);
        return true;
    }
    return false;
}

// Takes connections until accept4 fails, so one wake-up serves a whole burst. A new connection has
// to pass the user check, find room under maxClients and be registered on the loop; if one of
// these fails, its socket is closed and the next connection gets its turn.
void EngineServer::Accept()
{
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            // No descriptor left: an idle client makes room, or the waiting one is refused (left in the
            // backlog it would wake the loop for ever).
            if (DropIdleClient())
                continue;
            if (spareFd_ >= 0) {
                ::close(spareFd_);
                int refused = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0)
                    ::close(refused);
                // If this open fails, spareFd_ is negative and the next shortage ends the loop
                // instead of coming through here.
                spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                EngineLog::Write("no descriptor left: a new client was refused");
                continue;
            }
            return;
        }
        if (fd < 0)
            return;
        if (!PeerIsOurUser(fd)) {
            ::close(fd);
            continue;
        }
        // DropIdleClient is tried only at the limit; when it succeeds, the place it frees goes to
        // this connection.
        if (clients_.size() >= settings_.maxClients && !DropIdleClient()) {
            EngineLog::Write("%zu clients at once: a new one was refused", clients_.size());
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->id = nextClient_++;
        client->fd = fd;
        uint64_t id = client->id;
        // The callback holds the id, not a pointer, so an event that comes after the client was
        // erased finds nothing in OnClientEvent and is ignored.
        if (!loop_.Add(fd, EPOLLIN, [this, id](uint32_t events) { OnClientEvent(id, events); })) {
            EngineLog::Write("a new client could not be watched: %s", std::strerror(errno));
            ::close(fd);
            continue;
        }
        EngineLog::Write("client %llu connected", (unsigned long long)id);
        // Taken before the move leaves the pointer null; the object itself does not move.
        Client& ref = *client;
        clients_.emplace(id, std::move(client));
        hadClient_ = true;
        Send(ref, nwEngine::EngineState{state_});
    }
}

// Drains the socket until it would block and handles the complete frames after each chunk, while a
// partial frame waits in intake for more bytes. The end of the stream and a hard error both just
// mark the client, because the callers still hold a reference to it.
void EngineServer::Read(Client& client)
{
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            client.intake.Append(buffer, size_t(n));
            nwEngine::ToEngineMessage message;
            nwEngine::IntakeStatus status;
            // Handle may mark the client closing, and then the frames behind that message are left
            // unread.
            while (!client.closing && (status = client.intake.Next(message)) == nwEngine::IntakeStatus::kMessage)
                Handle(client, message);
            if (client.intake.Failed()) {
                EngineLog::Write("client %llu: %s", (unsigned long long)client.id, client.intake.Error().c_str());
                client.closing = true;
            }
            // Called for a client just marked closing too, because its bytes have to leave the
            // total.
            CheckBuffered(client);
            if (client.closing)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        client.closing = true; // closed or reset
        return;
    }
}

// Frames in assembly are bounded in all: past the bound, the client holding most of it goes.
void EngineServer::CheckBuffered(Client& client)
{
    // bufferedInAll_ is the sum of the clients' buffered figures, kept by swapping the old figure
    // for the new one: 5,000 in all, with 1,000 replaced by 1,500, gives 5,500. A closing client
    // counts as 0.
    size_t now = client.closing ? 0 : client.intake.Buffered();
    bufferedInAll_ = bufferedInAll_ - client.buffered + now;
    client.buffered = now;
    if (now == 0 && !client.closing)
        client.intake = nwEngine::FrameIntake(); // gives back the memory a large frame took
    while (bufferedInAll_ > settings_.maxBufferedInAll) {
        Client* largest = nullptr;
        for (auto& [id, other] : clients_)
            if (!other->closing && (!largest || other->buffered > largest->buffered))
                largest = other.get();
        if (!largest)
            break;
        EngineLog::Write("client %llu holds %zu bytes of unfinished frames, %zu in all: dropped",
                         (unsigned long long)largest->id, largest->buffered, bufferedInAll_);
        // The figure is zeroed along with the total so that DropClient does not subtract it a
        // second time. The largest holder may be the client being read; Read then sees the mark
        // and returns.
        largest->closing = true;
        bufferedInAll_ -= largest->buffered;
        largest->buffered = 0;
        largest->intake = nwEngine::FrameIntake();
    }
}

// Gives back the client's shares of both totals, stops its jobs, closes its socket and erases it.
// The reference is dead afterwards, so callers must not touch the client again or stand on its
// entry in clients_.
void EngineServer::DropClient(Client& client)
{
    EngineLog::Write("client %llu closed", (unsigned long long)client.id);
    bufferedInAll_ -= client.buffered;
    assemblingInAll_ -= client.assembling;
    // Its jobs stop; their records stay, so the job handed over again can resume.
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->second.client == client.id) {
            if (it->second.schedulerId)
                scheduler_.StopJob(it->second.schedulerId);
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    // Off the loop before the close, since the kernel may give the same number to the next
    // connection.
    loop_.Remove(client.fd);
    ::close(client.fd);
    clients_.erase(client.id);
}

// --- messages ---------------------------------------------------------------------------------------

void EngineServer::Handle(Client& client, const nwEngine::ToEngineMessage& message)
{
    using namespace nwEngine;
    // A job comes either whole, as Job, or in pieces, as a JobHeader, its JobFile messages and a
    // JobEnd, which the client's assembler joins. Both ways lead to TakeJob.
    if (auto* name = std::get_if<ServiceName>(&message)) {
        client.serviceName = name->name;
    } else if (auto* mode = std::get_if<JobMode>(&message)) {
        EngineLog::Write("client %llu: job mode %u", (unsigned long long)client.id, mode->mode);
    } else if (std::get_if<JobText>(&message) || std::get_if<FirstStart>(&message)) {
        // Nothing of the engine's work depends on them.
    } else if (auto* job = std::get_if<Job>(&message)) {
        TakeJob(client, *job);
    } else if (auto* header = std::get_if<JobHeader>(&message)) {
        // Checked at the header, so an oversized job is refused before its files are gathered.
        if (header->fileCount > settings_.maxFilesPerJob) {
            Reject(client, header->jobKey, "too many files in one job");
            return;
        }
        if (client.assembler.Take(*header) == JobAssembler::Step::kError)
            Reject(client, header->jobKey, "the job's frames came out of order");
    } else if (auto* file = std::get_if<JobFile>(&message)) {
        // Counts the record and the text of its three strings. Both bounds are tested before
        // anything is added, so neither total can go past its limit.
        size_t bytes = sizeof(FileRecord) + file->file.url.size() + file->file.folder.size() + file->file.name.size();
        if (client.assembling + bytes > settings_.maxAssemblyPerClient ||
            assemblingInAll_ + bytes > settings_.maxAssemblyInAll) {
            EngineLog::Write("client %llu: a job gathered file by file grew too large", (unsigned long long)client.id);
            client.closing = true;
            return;
        }
        client.assembling += bytes;
        assemblingInAll_ += bytes;
        if (client.assembler.Take(*file) == JobAssembler::Step::kError)
            Reject(client, file->jobKey, "the job's files came out of order");
    } else if (auto* end = std::get_if<JobEnd>(&message)) {
        // The gathered bytes leave the totals whether or not the job proves complete.
        assemblingInAll_ -= client.assembling;
        client.assembling = 0;
        JobAssembler::Step step = client.assembler.Take(*end);
        if (step == JobAssembler::Step::kComplete)
            TakeJob(client, client.assembler.TakeJob());
        else
            Reject(client, end->jobKey, "the job's files are incomplete");
    } else if (auto* remove = std::get_if<nwEngine::RemoveJob>(&message)) {
        RemoveJob(client, remove->jobKey, remove->engineJobId);
    } else if (auto* answer = std::get_if<ResumeAnswer>(&message)) {
        auto it = jobs_.find(answer->engineJobId);
        // The engine id alone is not enough: the job must belong to this client, carry the same
        // key and have no scheduler id yet. Otherwise a client could start another's job, or start
        // its own twice.
        if (it == jobs_.end() || it->second.client != client.id || it->second.key != answer->jobKey ||
            it->second.schedulerId != 0) {
            EngineLog::Write("client %llu: a resume answer for no waiting job", (unsigned long long)client.id);
            return;
        }
        // An answer other than kResumeContinue still starts the job, only without resuming.
        StartJob(it->second, answer->answer == kResumeContinue);
    } else if (auto* control = std::get_if<JobControl>(&message)) {
        EngineLog::Write("client %llu: job control %u for job %u", (unsigned long long)client.id,
                         unsigned(control->value), control->jobKey);
    } else if (std::get_if<ReconnectNotice>(&message)) {
        Send(client, EngineState{state_});
    }
}

void EngineServer::Reject(Client& client, uint32_t key, const std::string& reason)
{
    EngineLog::Write("client %llu: job %u refused: %s", (unsigned long long)client.id, key, reason.c_str());
    nwEngine::JobRejected rejected;
    rejected.jobKey = key;
    rejected.reason = reason;
    Send(client, rejected);
}

// Checks a job, stores it under a new engine id and accepts it. One with resume data then waits
// for the client's ResumeAnswer, and one without starts at once. The refusals all come before an
// id is taken.
void EngineServer::TakeJob(Client& client, const nwEngine::Job& job)
{
    // Keys need to be unique only within one client: two clients may both use key 7, and their
    // jobs get different engine ids.
    for (const auto& [id, existing] : jobs_)
        if (existing.client == client.id && existing.key == job.jobKey) {
            Reject(client, job.jobKey, "a job with this key is already running");
            return;
        }
    if (job.files.size() > settings_.maxFilesPerJob) {
        Reject(client, job.jobKey, "too many files in one job");
        return;
    }
    std::vector<JobFileEntry> files;
    files.reserve(job.files.size());
    uint64_t total = 0;
    for (const nwEngine::FileRecord& record : job.files) {
        files.push_back(JobFileEntry{record.url, record.folder, record.name, record.size});
        // A size of zero or less adds nothing, so sizes of 100, -1 and 50 give a total of 150.
        // Without the test, the cast would turn -1 into a huge number.
        if (record.size > 0)
            total += uint64_t(record.size);
    }
    if (std::optional<std::string> reason = JobScheduler::CheckJob(files)) {
        Reject(client, job.jobKey, *reason);
        return;
    }
    EngineJob engineJob;
    engineJob.key = job.jobKey;
    engineJob.engineId = nextEngineId_++;
    engineJob.client = client.id;
    engineJob.files = std::move(files);
    // Asked of the stored list, because files has just been moved from.
    bool ask = JobScheduler::HasResumeData(engineJob.files);
    uint32_t engineId = engineJob.engineId;
    EngineJob& stored = jobs_.emplace(engineId, std::move(engineJob)).first->second;
    EngineLog::Write("client %llu: job %u taken as %u, %zu files", (unsigned long long)client.id, job.jobKey, engineId,
                     job.files.size());
    // Queued before the question and the first progress report, so the client knows the engine id
    // by the time either arrives.
    Send(client, nwEngine::JobAccepted{job.jobKey, engineId, uint32_t(job.files.size()), total});
    if (ask)
        Send(client, nwEngine::ResumeQuestion{job.jobKey});
    else
        StartJob(stored, false);
}

// Reached from TakeJob, or from Handle once a resume answer has come. The file list is given away
// here, so job.files must not be relied on afterwards.
void EngineServer::StartJob(EngineJob& job, bool resume)
{
    // The scheduler keeps the files from here on: a large job is held once.
    job.schedulerId = scheduler_.AddJob(std::move(job.files), resume);
    // A job that arrives while the network is down waits: its owner hears why at once, not only from a
    // later change of the network state.
    if (auto owner = clients_.find(job.client); !networkUp_ && owner != clients_.end()) {
        EngineLog::Write("job %u waits for the network", job.key);
        Send(*owner->second, nwEngine::NetworkLost{});
    }
    // Before any byte is fetched: what is already on disk counts as done from the first figure on.
    if (std::optional<JobProgress> progress = scheduler_.Progress(job.schedulerId))
        EngineLog::Write("job %u: %lld of %lld bytes already here", job.key, (long long)progress->fromDisk,
                         (long long)progress->total);
    SendProgress(job, int64_t(std::time(nullptr)));
    SendState(false);
}

void EngineServer::RemoveJob(Client& client, uint32_t key, uint32_t engineId)
{
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        EngineJob& job = it->second;
        // An engine id of 0 matches by key alone. Any other must match as well, so a late request
        // for key 7 as engine job 3 leaves a newer key 7, stored as job 5, in place.
        if (job.client != client.id || job.key != key || (engineId != 0 && job.engineId != engineId))
            continue;
        EngineLog::Write("client %llu: job %u removed", (unsigned long long)client.id, key);
        if (job.schedulerId)
            scheduler_.StopJob(job.schedulerId);
        jobs_.erase(it);
        SendState(false);
        return;
    }
}

// --- scheduler events -------------------------------------------------------------------------------

EngineServer::EngineJob* EngineServer::JobBySchedulerId(uint32_t id)
{
    // Searched one by one, since jobs_ is keyed by engine id. The result is null for a job already
    // removed, so the event handlers test it before use. An id of 0 would match a waiting job and
    // must not be passed.
    for (auto& [engineId, job] : jobs_)
        if (job.schedulerId == id)
            return &job;
    return nullptr;
}

void EngineServer::OnFileDone(uint32_t id, size_t, const std::string& path, const std::string& url)
{
    EngineJob* job = JobBySchedulerId(id);
    if (!job)
        return;
    // A path of exactly kPathField bytes already needs the long form.
    if (path.size() < nwEngine::kPathField) {
        nwEngine::FileDone done;
        done.jobKey = job->key;
        done.engineJobId = job->engineId;
        done.path = path;
        done.url = url;
        SendToOwner(*job, done);
        return;
    }
    // Too long for one path field: the long form carries it in both, the second going on where the first
    // stops (at a character's boundary).
    size_t cut = nwEngine::kPathField - 1;
    // In UTF-8, bytes of the form 10xxxxxx continue a character. If path[cut] is the A9 of the
    // pair C3 A9, the cut steps back by one and the whole character opens the second part.
    while (cut > 0 && (uint8_t(path[cut]) & 0xC0) == 0x80)
        --cut;
    nwEngine::FileDoneEx done;
    done.jobKey = job->key;
    done.engineJobId = job->engineId;
    done.path = path.substr(0, cut);
    done.secondPath = path.substr(cut);
    done.url = url;
    // What two fields cannot hold is logged here and not reported to the client.
    if (done.secondPath.size() >= nwEngine::kPathField) {
        EngineLog::Write("the path of a finished file is too long to report: %s", path.c_str());
        return;
    }
    SendToOwner(*job, done);
}

// Only passes the news on; the job stays in jobs_, unlike in OnJobEnded.
void EngineServer::OnDiskFull(uint32_t id)
{
    EngineJob* job = JobBySchedulerId(id);
    if (!job)
        return;
    nwEngine::JobNotice notice;
    notice.jobKey = job->key;
    notice.engineJobId = job->engineId;
    notice.kind = nwEngine::kNoticeDiskFull;
    SendToOwner(*job, notice);
}

void EngineServer::OnJobEnded(uint32_t id, uint32_t errorCode)
{
    EngineJob* job = JobBySchedulerId(id);
    if (!job)
        return;
    EngineLog::Write("job %u ended with code %u", job->key, errorCode);
    SendToOwner(*job, nwEngine::JobFinished{job->key, job->engineId, 0, errorCode, 0});
    // job points into jobs_, so the erase waits until the message has been built from it. The
    // state is worked out afterwards, without this job.
    jobs_.erase(job->engineId);
    SendState(false);
}

// --- timers -----------------------------------------------------------------------------------------

void EngineServer::SendProgress()
{
    // Read once, so the reports of one round carry the same time.
    int64_t seconds = int64_t(std::time(nullptr));
    for (auto& [engineId, job] : jobs_)
        SendProgress(job, seconds);
}

void EngineServer::SendProgress(const EngineJob& job, int64_t seconds)
{
    {
        if (!job.schedulerId)
            return;
        std::optional<JobProgress> progress = scheduler_.Progress(job.schedulerId);
        if (!progress)
            return;
        nwEngine::JobProgress report;
        report.jobKey = job.key;
        report.engineJobId = job.engineId;
        report.fileCount = progress->fileCount;
        report.filesDone = progress->filesDone;
        report.totalBytes = progress->total;
        report.doneBytes = progress->done;
        report.rate = progress->rate;
        report.timeValue = seconds;
        for (const FileProgress& file : progress->running) {
            // Only the list of running files is cut: with 20 running, 4 are left out, while the
            // job's counts and byte totals are sent as the scheduler gave them.
            if (report.entries.size() >= 16)
                break;
            nwEngine::ProgressEntry entry;
            entry.totalBytes = file.total;
            entry.doneBytes = file.done;
            entry.rate = file.rate;
            entry.text = file.name;
            report.entries.push_back(std::move(entry));
        }
        SendToOwner(job, report);
    }
}

// Works the state out afresh and broadcasts it only when it differs from the last one sent, so it
// can be called after any change to the jobs or the network. A lost network outranks running jobs,
// and a job waiting for a resume answer does not count as downloading.
void EngineServer::SendState(bool always)
{
    uint32_t state = nwEngine::kEngineIdle;
    if (!networkUp_)
        state = nwEngine::kEngineWaitingForNetwork;
    else
        for (const auto& [id, job] : jobs_)
            if (job.schedulerId)
                state = nwEngine::kEngineDownloading;
    if (!always && stateSent_ && state == state_)
        return;
    // Kept for Accept and for a ReconnectNotice, which send it to a single client.
    state_ = state;
    stateSent_ = true;
    Broadcast(nwEngine::EngineState{state_});
}

// Compares the current state with the last one seen and acts only on a change. The scheduler is
// told before the clients are.
void EngineServer::CheckNetwork()
{
    bool up = platform::IsNetworkConnected();
    if (up == networkUp_)
        return;
    networkUp_ = up;
    EngineLog::Write("network %s", up ? "restored" : "lost");
    scheduler_.SetNetworkUp(up);
    if (up)
        Broadcast(nwEngine::NetworkRestored{});
    else
        Broadcast(nwEngine::NetworkLost{});
    SendState(false);
}

// Stops the jobs and tells their owners, then pushes the queued output out itself, because the
// loop is about to stop and no later EPOLLOUT would finish the sending.
void EngineServer::GiveBackEverything()
{
    for (auto& [engineId, job] : jobs_) {
        if (job.schedulerId)
            scheduler_.StopJob(job.schedulerId); // its records are saved
        SendToOwner(job, nwEngine::JobFinished{job.key, job.engineId, 0, kJobStopped, 1});
    }
    jobs_.clear();
    // What was queued for the clients goes out before the engine ends (bounded wait).
    int64_t deadline = qm::platform::NowMs() + 2000;
    for (auto& [id, client] : clients_) {
        // The 2,000 ms are shared: if the first client uses 1,500, the others have 500 between
        // them. Each poll ends within 100 ms, so the deadline is looked at again even when a
        // client reads nothing.
        while (!client->closing && client->outStart < client->out.size() && qm::platform::NowMs() < deadline) {
            pollfd wait{client->fd, POLLOUT, 0};
            ::poll(&wait, 1, 100);
            Flush(*client);
        }
        ::shutdown(client->fd, SHUT_WR);
    }
}

void EngineServer::OnClientEvent(uint64_t id, uint32_t events)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    Client& client = *it->second;
    // A hang-up or an error also goes to Read, where recv fetches what is left and then meets the
    // end. Read does not erase the client, so the reference still holds for Flush.
    if (events & (EPOLLIN | EPOLLPRI | EPOLLHUP | EPOLLERR))
        Read(client);
    if (events & EPOLLOUT)
        Flush(client);
}

// The signal arrives as data on a descriptor, so this runs as an ordinary loop callback, free of
// the limits on signal handlers.
void EngineServer::OnSignal()
{
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != ssize_t(sizeof info))
        return;
    EngineLog::Write("signal %u: giving the jobs back", info.ssi_signo);
    GiveBackEverything();
    exitCode_ = 0;
    loop_.Stop();
}

void EngineServer::OnTick()
{
    int64_t now = qm::platform::NowMs();
    scheduler_.Tick();
    if (now - lastProgress_ >= settings_.progressIntervalMs) {
        // Set to now rather than moved on by one interval, so a late tick is not followed by a
        // burst of reports.
        lastProgress_ = now;
        SendProgress();
    }
    if (now - lastNetwork_ >= 1000) {
        lastNetwork_ = now;
        CheckNetwork();
    }
    if (!clients_.empty() || !jobs_.empty()) {
        // Pushed forward while there is a client or a job, so the idle time counts from when the
        // last of them went. With lastClientExitMs at 5,000 and idleExitMs at 60,000, the engine
        // ends 5 s after that, or after 60 s if no client ever came.
        idleSince_ = now;
    } else if (hadClient_ && now - idleSince_ >= std::min(settings_.lastClientExitMs, settings_.idleExitMs)) {
        EngineLog::Write("the last client left and no job is left: ending");
        exitCode_ = 0;
        loop_.Stop();
    } else if (now - idleSince_ >= settings_.idleExitMs) {
        EngineLog::Write("no client and no job for %lld s: ending", (long long)(settings_.idleExitMs / 1000));
        exitCode_ = 0;
        loop_.Stop();
    }
}

// Outside every handler: clients that are closing go, and what the backend reported is acted on.
void EngineServer::AfterTurn()
{
    // After a stop only the queued output is sent; the remaining clients are left to the
    // destructor.
    if (loop_.Stopped()) {
        FlushUnsent();
        return;
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& client = *it->second;
        // Stepped on first, because DropClient erases the entry the iterator stood on.
        ++it;
        if (client.closing)
            DropClient(client);
    }
    // Runs after the drops, so the jobs of clients that left are already stopped, and before the
    // flush, so what it reports goes out in the same turn.
    scheduler_.Pump();
    FlushUnsent();
}

// Returns 1 if the loop or one of its sources could not be set up, and otherwise the exit code
// left by whichever handler stopped the loop.
int EngineServer::Run()
{
    if (!loop_.Ready() || !writes_.Ready() || !tick_.Ready() ||
        !loop_.Add(listener_, EPOLLIN, [this](uint32_t) { Accept(); }) ||
        !loop_.Add(signalFd_, EPOLLIN, [this](uint32_t) { OnSignal(); })) {
        EngineLog::Write("the loop could not start: %s", std::strerror(errno));
        return 1;
    }
    loop_.AddAfterTurn([this] { AfterTurn(); });
    // Read before the first turn, so CheckNetwork does not announce a change that never happened.
    networkUp_ = platform::IsNetworkConnected();
    scheduler_.SetNetworkUp(networkUp_);
    // No client is connected yet; this settles the state that Accept sends to the first one.
    SendState(true);
    int64_t now = qm::platform::NowMs();
    // Left at zero, these would make the first tick see the whole clock value as idle time.
    lastProgress_ = lastNetwork_ = idleSince_ = now;
    tick_.Arm(100, 100);
    loop_.Run();
    tick_.Disarm();
    return exitCode_;
}

} // namespace qm::engine
