#include "engine-program/JobScheduler.h"

#include "engine-program/ConnectionTuner.h"
#include "engine-program/EngineLog.h"
#include "engine-program/PiecePicker.h"
#include "engine-program/ResumeRecord.h"
#include "platform/FileSystem.h"
#include "platform/Folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace qm::engine {

enum class RangeSupport { Unknown, Yes, No };
enum class FileState { Pending, Running, Done, Failed };

struct JobScheduler::File {
    Job* job = nullptr;
    size_t index = 0;
    JobFileEntry entry;
    std::string path;
    platform::Folder folder;
    platform::File data;
    std::vector<std::string> urls;
    size_t urlIndex = 0;
    int tries = 0;
    int64_t retryAtMs = 0;
    FileState state = FileState::Pending;
    int fd = -1;
    int learned = 0; // the host's connection count from earlier files, 0 when none
    int64_t size = -1;
    int64_t expected = -1; // the job's size for it, -1 unknown
    int64_t credit = 0; // bytes counted as done from disk before anything was fetched
    // Held apart: most files of a large job have neither, and a job keeps every file it was given.
    std::unique_ptr<ResumeRecord> record; // checked when the job came, used when the file opens
    std::unique_ptr<FinishedFile> known; // the finished file on disk, while the server is asked about it
    bool probeUnchanged = false;
    bool discarded = false; // nothing of it is kept: no record is saved
    int64_t reserved = -1;
    RangeSupport ranges = RangeSupport::Unknown;
    RangeSet done; // written (the writer said so)
    PiecePicker picker; // handed to the writer, done or not, and the pieces in flight
    int writeError = 0;
    uint64_t tag = 0;
    bool recordPending = false; // a record save is with the writer
    bool finishing = false; // the writer is making it durable and giving it its name
    bool closing = false; // no finishing starts: the job stops
    std::string etag;
    std::string lastModified;
    bool resume = false;
    bool dirty = false;
    bool hadRecord = false;
    int active = 0;
    ConnectionTuner tuner;
    int64_t bytesTotal = 0; // every byte written, for rates
    RateMeter rate;

    File(const SchedulerLimits& limits)
        : picker(limits.minimumSplit, limits.firstPieceBytes, limits.maxPieceBytes),
          tuner(ConnectionTuner::Settings{limits.connectionsPerFile, limits.initialConnections, limits.rateWindowMs})
    {
    }
    // How many connections it may use now.
    int Target() const { return ranges == RangeSupport::Yes ? tuner.Target() : 1; }
    // The partial data file's name in the folder.
    std::string DataName() const { return ResumeRecord::DataName(entry.name); }
    // Done: what only a file in transfer needs goes, so a finished file of a large job costs little.
    void Release()
    {
        picker.CloseAll();
        picker.Forget();
        done.Clear();
        std::vector<std::string>().swap(urls);
        std::string().swap(entry.url);
        std::string().swap(etag);
        std::string().swap(lastModified);
        record.reset();
        known.reset();
    }
};

struct JobScheduler::Job {
    uint32_t id = 0;
    std::vector<std::unique_ptr<File>> files;
    bool over = false;
    uint32_t code = kJobOk;
    uint32_t filesDone = 0;
    // Files before this one are done or failed. Files open in order, so the pending ones are a tail.
    size_t firstOpen = 0;
    int64_t bytesTotal = 0;
    RateMeter rate;
};

namespace {

constexpr int64_t kFreeSpaceMargin = 64 << 20;

std::vector<std::string> SplitUrls(const std::string& text)
{
    std::vector<std::string> urls;
    size_t start = 0;
    while (start <= text.size()) {
        size_t bar = text.find('|', start);
        size_t end = bar == std::string::npos ? text.size() : bar;
        if (end > start)
            urls.push_back(text.substr(start, end - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return urls;
}

bool MakeFolders(const std::string& folder)
{
    if (!platform::MakeDirectories(folder, 0755))
        return false;
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(folder.c_str(), W_OK) == 0;
}

// The file's record, when its data file is still the one the record was saved for.
std::optional<ResumeRecord> CheckedRecord(const platform::Folder& folder, const std::string& name, int64_t expected)
{
    std::optional<ResumeRecord> record = ResumeRecord::Load(folder, name);
    if (!record || (expected >= 0 && record->size >= 0 && record->size != expected))
        return std::nullopt;
    platform::File data = folder.OpenFile(ResumeRecord::DataName(name), platform::FileMode::Read);
    if (!data.IsOpen() || !record->Matches(data.Descriptor()))
        return std::nullopt;
    return record;
}

const platform::Folder& CachedFolder(std::map<std::string, platform::Folder>& folders, const std::string& path)
{
    auto it = folders.find(path);
    if (it == folders.end())
        it = folders.emplace(path, platform::Folder::Open(path)).first;
    return it->second;
}

} // namespace

JobScheduler::JobScheduler(ITransferBackend& backend, ISchedulerEvents& events, SchedulerLimits limits, Clock clock,
                           std::function<void()> wake)
    : backend_(backend), events_(events), limits_(limits), clock_(std::move(clock)),
      writer_(std::make_unique<FileWriter>(limits.writerThreads, limits.writeBufferBytes, limits.writeBuffers,
                                           std::move(wake), limits.writeDelayMsForTesting))
{
}

JobScheduler::~JobScheduler()
{
    for (auto& entry : jobs_)
        for (auto& file : entry.second->files)
            CloseFile(*file, false);
}

void JobScheduler::DrainWrites()
{
    // Without writer threads a completion may bring the next task's completion at once.
    for (std::vector<FileWriter::Completion> completions = writer_->Drain(); !completions.empty();
         completions = writer_->Drain()) {
        std::vector<File*> touched;
        for (const FileWriter::Completion& done : completions) {
            auto it = fileTags_.find(done.tag);
            if (it == fileTags_.end())
                continue; // a file that was closed or started over
            File& file = *it->second;
            if (done.kind == FileWriter::Kind::Record) {
                file.recordPending = false;
                if (done.error)
                    file.dirty = true; // saved again at the next interval
                else
                    file.hadRecord = true;
                continue;
            }
            if (done.kind == FileWriter::Kind::Finish) {
                Finished(file, done);
                continue;
            }
            if (done.kind == FileWriter::Kind::Reuse) {
                Reused(file);
                continue;
            }
            if (done.error)
                file.writeError = done.error;
            else
                file.done.Add(done.offset, done.offset + int64_t(done.length));
            file.dirty = true;
            touched.push_back(&file);
        }
        for (File* file : touched) {
            if (file->job->over)
                continue;
            if (file->writeError) {
                EngineLog::Write("writing %s failed: %s", file->path.c_str(), std::strerror(file->writeError));
                if (file->writeError == ENOSPC || file->writeError == EDQUOT) {
                    events_.OnDiskFull(file->job->id);
                    FailJob(*file->job, kJobDiskFull);
                } else {
                    FailJob(*file->job, kJobWriteFailed);
                }
            } else {
                CheckFileDone(*file);
            }
        }
    }
    // Transfers held back for want of buffers go on once there is room again.
    if (!paused_.empty() && writer_->HasRoom(limits_.writeBufferBytes)) {
        std::set<TransferId> paused;
        paused.swap(paused_);
        for (TransferId id : paused)
            if (transfers_.count(id))
                backend_.Resume(id);
    }
}

bool JobScheduler::Room(TransferId id, size_t length)
{
    if (writer_->HasRoom(length))
        return true;
    paused_.insert(id);
    return false;
}

// Writes still on their way for the file are waited for and not counted: the file starts over.
void JobScheduler::ForgetWrites(File& file)
{
    writer_->WaitIdle();
    writer_->Forget(file.tag);
    fileTags_.erase(file.tag);
    file.tag = nextTag_++;
    fileTags_[file.tag] = &file;
    file.writeError = 0;
}

std::optional<std::string> JobScheduler::LocalPath(const JobFileEntry& file)
{
    const std::string& name = file.name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::nullopt;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return std::nullopt;
    if (file.folder.empty() || file.folder.front() != '/')
        return std::nullopt;
    std::string folder = file.folder;
    if (folder.back() != '/')
        folder += '/';
    return folder + name;
}

std::optional<std::string> JobScheduler::CheckJob(const std::vector<JobFileEntry>& files)
{
    if (files.empty())
        return std::string("the job has no files");
    std::set<std::string> paths;
    for (const JobFileEntry& file : files) {
        std::optional<std::string> path = LocalPath(file);
        if (!path)
            return "bad file name: " + file.name;
        if (SplitUrls(file.url).empty())
            return "no URL for " + file.name;
        if (!paths.insert(*path).second)
            return "two files of the job are " + *path;
        struct stat info {};
        if (::stat(path->c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return "a folder is in the way: " + *path;
    }
    std::set<std::string> folders;
    for (const JobFileEntry& file : files)
        folders.insert(file.folder);
    for (const std::string& folder : folders)
        if (!MakeFolders(folder))
            return "cannot create or write the folder " + folder;
    return std::nullopt;
}

bool JobScheduler::HasResumeData(const std::vector<JobFileEntry>& files)
{
    std::map<std::string, platform::Folder> folders;
    for (const JobFileEntry& file : files) {
        if (!LocalPath(file))
            continue;
        const platform::Folder& folder = CachedFolder(folders, file.folder);
        if (folder.IsOpen() && CheckedRecord(folder, file.name, file.size))
            return true;
    }
    return false;
}

void JobScheduler::PrepareFile(File& file, const platform::Folder& folder)
{
    if (!folder.IsOpen() || file.path.empty())
        return;
    const std::string& name = file.entry.name;
    if (const FinishedFile* known = finished_ ? finished_->Find(file.path) : nullptr) {
        std::optional<platform::FileIdentity> now = folder.Identity(name);
        if (known->url == file.entry.url && known->size > 0 && (file.expected < 0 || file.expected == known->size) &&
            now && *now == known->identity) {
            file.known = std::make_unique<FinishedFile>(*known);
            file.credit = known->size;
            return;
        }
    }
    if (file.resume) {
        if (std::optional<ResumeRecord> record = CheckedRecord(folder, name, file.expected))
            file.record = std::make_unique<ResumeRecord>(std::move(*record));
        if (file.record)
            file.credit = file.record->done.Total();
    }
}

uint32_t JobScheduler::AddJob(std::vector<JobFileEntry> files, bool resume)
{
    auto job = std::make_unique<Job>();
    job->id = nextJob_++;
    int64_t now = clock_();
    job->rate.Start(now, 0);
    std::map<std::string, platform::Folder> folders;
    for (size_t i = 0; i < files.size(); ++i) {
        auto file = std::make_unique<File>(limits_);
        file->job = job.get();
        file->index = i;
        file->path = LocalPath(files[i]).value_or(std::string());
        file->urls = SplitUrls(files[i].url);
        file->size = file->expected = files[i].size;
        file->picker.SetSize(file->size);
        file->resume = resume;
        file->entry = std::move(files[i]);
        file->rate.Start(now, 0);
        PrepareFile(*file, CachedFolder(folders, file->entry.folder));
        job->files.push_back(std::move(file));
    }
    uint32_t id = job->id;
    jobs_.emplace(id, std::move(job));
    return id;
}

std::vector<uint32_t> JobScheduler::Jobs() const
{
    std::vector<uint32_t> ids;
    for (const auto& entry : jobs_)
        ids.push_back(entry.first);
    return ids;
}

void JobScheduler::CancelFileTransfers(File& file, TransferId keep)
{
    for (auto& [id, active] : transfers_) {
        if (active.file != &file || id == keep || active.stopping)
            continue;
        active.stopping = true;
        backend_.Cancel(id);
    }
}

void JobScheduler::StopJob(uint32_t id)
{
    auto it = jobs_.find(id);
    if (it == jobs_.end())
        return;
    Job& job = *it->second;
    for (auto& [transferId, active] : transfers_) {
        if (!active.file || active.file->job != &job)
            continue;
        active.file->active--;
        active.file = nullptr; // its end is ignored
        if (!active.stopping) {
            active.stopping = true;
            backend_.Cancel(transferId);
        }
    }
    for (auto& file : job.files)
        CloseFile(*file);
    jobs_.erase(it);
    ended_.erase(std::remove(ended_.begin(), ended_.end(), id), ended_.end());
}

std::optional<JobProgress> JobScheduler::Progress(uint32_t id) const
{
    auto it = jobs_.find(id);
    if (it == jobs_.end())
        return std::nullopt;
    const Job& job = *it->second;
    JobProgress progress;
    progress.fileCount = uint32_t(job.files.size());
    progress.filesDone = job.filesDone;
    progress.rate = job.rate.Rate();
    for (const auto& file : job.files) {
        int64_t size = file->size >= 0 ? file->size : file->entry.size;
        if (size > 0)
            progress.total += size;
        if (file->state == FileState::Done)
            progress.done += std::max<int64_t>(size, 0);
        else if (file->state == FileState::Pending || file->known || !file->hadRecord)
            // Bytes count once a record keeps them: a figure never promises what a kill would lose.
            progress.done += file->credit;
        else
            progress.done += file->done.Total();
        progress.fromDisk += file->credit;
        if (file->state == FileState::Running)
            progress.running.push_back(
                FileProgress{file->index, file->entry.name, size, file->done.Total(), file->rate.Rate()});
    }
    return progress;
}

void JobScheduler::SetNetworkUp(bool up)
{
    if (up == networkUp_)
        return;
    networkUp_ = up;
    if (up) {
        for (auto& entry : jobs_)
            for (auto& file : entry.second->files)
                file->retryAtMs = 0;
        Pump();
    }
}

int JobScheduler::HostTarget(const std::string& host) const
{
    auto it = hostTargets_.find(host);
    return it == hostTargets_.end() ? 0 : it->second;
}

std::string JobScheduler::HostOf(const std::string& url)
{
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The scheme and the authority: what a connection is kept for.
std::string JobScheduler::OriginOf(const std::string& url)
{
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string origin = url.substr(0, end);
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return origin;
}

// --- opening, reserving, closing --------------------------------------------------------------------

void JobScheduler::OpenFile(Job& job, File& file)
{
    file.state = FileState::Running;
    file.tag = nextTag_++;
    fileTags_[file.tag] = &file;
    file.learned = HostTarget(HostOf(file.urls.empty() ? std::string() : file.urls[file.urlIndex]));
    file.folder = platform::Folder::Open(file.entry.folder);
    if (!file.folder.IsOpen()) {
        EngineLog::Write("cannot open the folder %s: %s", file.entry.folder.c_str(), std::strerror(errno));
        FailFile(file, kJobWriteFailed);
        return;
    }
    if (file.known) {
        std::optional<platform::FileIdentity> now = file.folder.Identity(file.entry.name);
        if (now && *now == file.known->identity)
            return; // the server is asked first (StartTransfers)
        EngineLog::Write("%s changed on disk: fetching it again", file.path.c_str());
        file.known.reset();
        file.credit = 0;
    }
    OpenPartial(file);
    (void)job;
}

bool JobScheduler::OpenPartial(File& file)
{
    if (finished_)
        finished_->Forget(file.path);
    std::unique_ptr<ResumeRecord> record = std::move(file.record);
    file.data = file.folder.OpenFile(file.DataName(), platform::FileMode::Update, 0644);
    if (!file.data.IsOpen()) {
        if (errno == platform::kErrorIsLink)
            EngineLog::Write("%s: a link is in the way at %s and is not followed", file.path.c_str(),
                             file.DataName().c_str());
        else
            EngineLog::Write("cannot open %s.qmpart: %s", file.path.c_str(), std::strerror(errno));
        FailFile(file, kJobWriteFailed);
        return false;
    }
    file.fd = file.data.Descriptor();
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1) {
        // A hard link or anything but a plain file of its own: writing would reach someone else's file.
        EngineLog::Write("%s: %s is not a plain file of its own; it is left alone", file.path.c_str(),
                         file.DataName().c_str());
        file.data.Close();
        file.fd = -1;
        FailFile(file, kJobWriteFailed);
        return false;
    }
    if (record && !record->Matches(file.fd)) {
        EngineLog::Write("the resume record of %s does not match its data file: starting over", file.path.c_str());
        record.reset();
    }
    if (record) {
        file.hadRecord = true;
        file.done = record->done;
        file.picker.SetSubmitted(record->done);
        file.etag = record->etag;
        file.lastModified = record->lastModified;
        if (record->size >= 0)
            file.size = record->size;
        file.picker.SetSize(file.size);
        file.credit = file.done.Total();
        writer_->OnDisk(file.tag, file.fd, file.done);
        EngineLog::Write("resuming %s: %lld bytes saved", file.path.c_str(), (long long)file.done.Total());
    } else {
        file.credit = 0;
        // Data of an earlier try that no record speaks for. (Beside a new, empty data file a stale
        // record can wait for the first save or the finish: it matches no data file but its own.)
        if (info.st_size > 0) {
            ResumeRecord::Remove(file.folder, file.entry.name);
            if (::ftruncate(file.fd, 0) != 0) {
                EngineLog::Write("cannot empty %s.qmpart: %s", file.path.c_str(), std::strerror(errno));
                FailFile(file, kJobWriteFailed);
                return false;
            }
        }
    }
    return file.size < 0 || Reserve(file, file.size);
}

// A reservation that failed takes back what it made: a partial file holding nothing of ours goes.
void JobScheduler::LeaveNothing(File& file, int64_t sizeBefore)
{
    if (file.done.Empty()) {
        (void)!::ftruncate(file.fd, 0);
        file.folder.Remove(file.DataName());
        ResumeRecord::Remove(file.folder, file.entry.name);
        file.discarded = true;
    } else {
        (void)!::ftruncate(file.fd, sizeBefore);
    }
}

bool JobScheduler::Reserve(File& file, int64_t size)
{
    if (file.reserved == size)
        return true;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || (info.st_size > size && ::ftruncate(file.fd, size) != 0)) {
        EngineLog::Write("cannot size %s.qmpart: %s", file.path.c_str(), std::strerror(errno));
        FailFile(file, kJobWriteFailed);
        return false;
    }
    int64_t sizeBefore = std::min<int64_t>(info.st_size, size);
    auto noRoom = [&](int64_t need, int64_t free) {
        EngineLog::Write("not enough free space for %s: %lld bytes needed, %lld free", file.path.c_str(),
                         (long long)need, (long long)free);
        LeaveNothing(file, sizeBefore);
        events_.OnDiskFull(file.job->id);
        FailJob(*file.job, kJobDiskFull);
        return false;
    };
    // Only what the disk has left, less a margin the system and the user keep, is ever reserved.
    struct statfs system {};
    bool measured = size > 0 && ::fstatfs(file.fd, &system) == 0;
    if (measured) {
        // Cutting the file down above never adds blocks, so the blocks counted before still hold.
        int64_t held = std::min<int64_t>(int64_t(info.st_blocks) * 512, size);
        int64_t unit = system.f_frsize ? int64_t(system.f_frsize) : int64_t(system.f_bsize);
        int64_t free = int64_t(system.f_bavail) * unit;
        int64_t margin = std::min<int64_t>(kFreeSpaceMargin, int64_t(system.f_blocks) * unit / 100);
        if (size - held > 0 && size - held > free - margin)
            return noRoom(size - held, free);
    }
    // On tmpfs, reserving means allocating and zeroing memory for the whole file before a byte arrives:
    // there the free space checked above stands in for it.
    if (size > 0 && measured && system.f_type == TMPFS_MAGIC) {
        if (::ftruncate(file.fd, size) != 0) {
            FailFile(file, kJobWriteFailed);
            return false;
        }
    } else if (size > 0) {
        int error = ::posix_fallocate(file.fd, 0, size);
        if (error == ENOSPC || error == EDQUOT)
            return noRoom(size, 0);
        if (error != 0 && error != EOPNOTSUPP && error != EINVAL) {
            EngineLog::Write("cannot reserve %s.qmpart: %s", file.path.c_str(), std::strerror(error));
            FailFile(file, kJobWriteFailed);
            return false;
        }
        if (error != 0 && ::ftruncate(file.fd, size) != 0) {
            FailFile(file, kJobWriteFailed);
            return false;
        }
    }
    file.reserved = size;
    return true;
}

void JobScheduler::CloseFile(File& file, bool drain)
{
    if (file.fd < 0)
        return;
    file.closing = true;
    // No task may still use the descriptor or the folder; what was written counts in the record.
    writer_->WaitIdle();
    if (drain)
        DrainWrites();
    if (file.fd < 0)
        return;
    if ((file.state == FileState::Running || file.state == FileState::Failed) && !file.discarded) {
        SaveRecord(file);
        writer_->WaitIdle();
        if (drain)
            DrainWrites();
    }
    writer_->Forget(file.tag);
    writer_->WaitIdle();
    file.data.Close();
    file.fd = -1;
    fileTags_.erase(file.tag);
}

// The writer flushes the data and saves the record after the writes before it, off this thread.
void JobScheduler::SaveRecord(File& file)
{
    if (file.fd < 0 || file.state == FileState::Done || file.discarded || file.finishing || file.recordPending ||
        (!file.dirty && !file.hadRecord))
        return;
    if (file.done.Empty() && !file.hadRecord)
        return;
    ResumeRecord record;
    record.size = file.size;
    record.etag = file.etag;
    record.lastModified = file.lastModified;
    record.done = file.done;
    file.dirty = false;
    file.recordPending = true;
    writer_->SaveRecord(file.tag, file.fd, &file.folder, file.entry.name, record);
}

// --- starting transfers -----------------------------------------------------------------------------

void JobScheduler::Pump()
{
    // What this turn handed to the writers goes to them together, whichever way Pump returns.
    struct KickAtEnd {
        FileWriter& writer;
        ~KickAtEnd() { writer.Kick(); }
    } kick{*writer_};
    DrainWrites();
    // Jobs that ended are reported here, outside every backend callback.
    std::vector<uint32_t> ended;
    ended.swap(ended_);
    for (uint32_t id : ended) {
        auto it = jobs_.find(id);
        if (it == jobs_.end())
            continue;
        uint32_t code = it->second->code;
        for (auto& file : it->second->files)
            CloseFile(*file);
        jobs_.erase(it);
        events_.OnJobEnded(id, code);
    }
    if (!networkUp_)
        return;
    int budget = limits_.ConnectionCap() - int(transfers_.size());
    // A file holds one of the files at once while it has bytes to hand out, and while its last requests
    // are still out (it drains). A draining file steps aside only for a next file that finds an idle
    // connection to carry its request; otherwise the next file waits until a transfer ends and frees one.
    // A new connection brings no rate under a shared bottleneck and costs a slow start, so many small
    // files go over the same few connections instead of each opening its own.
    int working = 0;
    int draining = 0;
    auto count = [&](const File& file, int sign) {
        if (file.state != FileState::Running)
            return;
        if (HasWork(file))
            working += sign;
        else if (file.active > 0)
            draining += sign;
    };
    for (auto& entry : jobs_) {
        Job& job = *entry.second;
        for (size_t i = job.firstOpen; i < job.files.size() && job.files[i]->state != FileState::Pending; ++i)
            count(*job.files[i], 1);
    }
    int64_t now = clock_();
    for (auto& entry : jobs_) {
        Job& job = *entry.second;
        if (job.over)
            continue;
        for (size_t i = job.firstOpen; i < job.files.size(); ++i) {
            File& file = *job.files[i];
            if (file.state == FileState::Pending) {
                bool slot = working < limits_.filesAtOnce &&
                            (working + draining < limits_.filesAtOnce || IdleConnections(file) > 0);
                if (!slot || budget <= 0)
                    break; // so are the rest
                OpenFile(job, file);
                if (job.over)
                    break;
            } else {
                count(file, -1);
            }
            if (file.state == FileState::Running && budget > 0 && now >= file.retryAtMs)
                StartTransfers(job, file, budget);
            count(file, 1);
            if (job.over)
                break;
        }
    }
    if (!ended_.empty())
        Pump();
}

TransferId JobScheduler::Launch(File& file, Active active, const TransferRequest& request, int& budget)
{
    TransferId id = nextTransfer_++;
    active.file = &file;
    active.origin = OriginOf(request.url);
    Connections& pool = connections_[active.origin];
    if (pool.busy >= pool.open)
        pool.open++; // none idle: the backend opens one
    pool.busy++;
    transfers_.emplace(id, std::move(active));
    file.active++;
    budget--;
    return id;
}

int JobScheduler::IdleConnections(const File& file) const
{
    if (file.urlIndex >= file.urls.size())
        return 0;
    auto it = connections_.find(OriginOf(file.urls[file.urlIndex]));
    return it == connections_.end() ? 0 : std::max(0, it->second.open - it->second.busy);
}

bool JobScheduler::HasWork(const File& file) const
{
    if (file.size < 0 || file.ranges != RangeSupport::Yes)
        return true;
    return file.picker.HasWork();
}

void JobScheduler::StartTransfers(Job& job, File& file, int& budget)
{
    if (file.urls.empty() || file.urlIndex >= file.urls.size() || file.finishing)
        return;
    if (file.known) {
        // One byte of the file: its answer tells the server's size and validators.
        if (file.active > 0)
            return;
        TransferRequest request;
        request.url = file.urls[file.urlIndex];
        request.start = 0;
        request.end = 1;
        Active active;
        active.probe = true;
        backend_.Start(Launch(file, active, request, budget), request);
        return;
    }
    // Until an answer tells the size and whether ranges work, one connection; so it stays without them.
    int allowed = 1;
    if (file.ranges == RangeSupport::Yes && file.size >= 0)
        allowed = file.Target();
    else if (file.active > 0)
        return;
    while (file.active < allowed && budget > 0) {
        if (file.picker.AllSubmitted()) {
            CheckFileDone(file);
            return;
        }
        int64_t start = 0, end = -1;
        if (!file.picker.Next(allowed, start, end))
            return;
        if (file.size == 0) {
            CheckFileDone(file);
            return;
        }
        TransferRequest request;
        request.url = file.urls[file.urlIndex];
        request.start = start;
        request.end = end;
        bool resuming = !file.done.Empty() && (!file.etag.empty() || !file.lastModified.empty());
        if (resuming)
            request.ifRange = !file.etag.empty() ? file.etag : file.lastModified;
        Active active;
        active.sentIfRange = resuming;
        TransferId id = Launch(file, active, request, budget);
        file.picker.Open(id, start, end);
        backend_.Start(id, request);
        if (file.ranges == RangeSupport::Yes)
            file.tuner.CountChanged(file.active, clock_(), file.bytesTotal, job.bytesTotal);
        if (file.ranges != RangeSupport::Yes)
            return;
    }
    (void)job;
}

// --- answers ----------------------------------------------------------------------------------------

void JobScheduler::RangesWork(File& file)
{
    if (file.ranges == RangeSupport::Yes)
        return;
    file.ranges = RangeSupport::Yes;
    file.tuner.Begin(file.learned, clock_(), file.bytesTotal, file.job->bytesTotal);
}

void JobScheduler::StartOver(File& file, TransferId keep)
{
    EngineLog::Write("%s changed on the server: starting it over", file.path.c_str());
    CancelFileTransfers(file, keep);
    ForgetWrites(file);
    file.done.Clear();
    file.picker.Forget();
    file.dirty = true;
    file.reserved = -1;
}

bool JobScheduler::OnHead(TransferId id, const ResponseHead& head)
{
    auto it = transfers_.find(id);
    if (it == transfers_.end() || !it->second.file || it->second.stopping)
        return false;
    Active& active = it->second;
    File& file = *active.file;
    active.headSeen = true;
    PiecePicker::Piece* piece = active.probe ? nullptr : file.picker.Find(id);
    if (!active.probe && !piece)
        return false;
    if (active.probe) {
        ProbeAnswered(file, head);
        active.stopping = true; // its byte is not wanted
        return false;
    }

    auto validatorChanged = [&] {
        bool etagDiffers = !file.etag.empty() && !head.etag.empty() && file.etag != head.etag;
        bool dateDiffers = file.etag.empty() && !file.lastModified.empty() && !head.lastModified.empty() &&
                           file.lastModified != head.lastModified;
        return etagDiffers || dateDiffers;
    };

    auto refuse = [&](const char* why, int64_t got) {
        EngineLog::Write("%s answered for %s with %s %lld, the job's size is %lld: a failed try",
                         file.urls[file.urlIndex].c_str(), file.path.c_str(), why, (long long)got,
                         (long long)file.expected);
        active.badAnswer = true;
        return false;
    };
    if (head.status == 206) {
        // A piece asked for before the size was known may reach past the file's end: the server
        // answers up to the end.
        bool endAgrees = piece->requestedEnd < 0 || head.rangeEnd == piece->requestedEnd ||
                         (file.size < 0 && piece->requestedEnd > head.rangeTotal && head.rangeEnd == head.rangeTotal);
        if (head.rangeStart != piece->start || head.rangeTotal < 0 || !endAgrees)
            return refuse("another range than asked for, of a total", head.rangeTotal);
        if (file.expected >= 0 && head.rangeTotal != file.expected)
            return refuse("a total", head.rangeTotal);
        if ((file.size >= 0 && head.rangeTotal != file.size && file.hadRecord) || validatorChanged()) {
            StartOver(file, id);
            file.etag = head.etag;
            file.lastModified = head.lastModified;
            file.size = head.rangeTotal;
            file.picker.SetSize(file.size);
            RangesWork(file);
            if (!Reserve(file, file.size))
                return false;
            if (piece->start != 0) {
                active.stopping = true;
                return false;
            }
            file.picker.SetEnd(id, head.rangeEnd);
            return true;
        }
        file.etag = head.etag;
        file.lastModified = head.lastModified;
        if (file.size != head.rangeTotal) {
            file.size = head.rangeTotal;
            file.done.Clear();
            file.picker.Forget();
            file.picker.SetSize(file.size);
        }
        file.picker.SetEnd(id, head.rangeEnd);
        RangesWork(file);
        return Reserve(file, file.size);
    }
    if (head.status == 200) {
        // The whole file from byte 0: the server ignored the range, or the file changed (If-Range).
        // Without a length its end could not be told from a cut.
        if (head.contentLength < 0)
            return refuse("no length at all,", -1);
        if (file.expected >= 0 && head.contentLength != file.expected)
            return refuse("a length", head.contentLength);
        bool changed = active.sentIfRange || validatorChanged();
        if (piece->start != 0 || changed || !file.done.Empty())
            StartOver(file, id);
        file.ranges = RangeSupport::No;
        if (changed && head.acceptRanges)
            RangesWork(file);
        file.etag = head.etag;
        file.lastModified = head.lastModified;
        file.size = head.contentLength;
        file.picker.SetSize(file.size);
        file.picker.Restart(id, 0, file.size);
        return Reserve(file, file.size);
    }
    if (head.status == 416 && piece->start == 0 && head.rangeTotal == 0 && file.expected <= 0) {
        // An empty file: nothing to fetch.
        file.size = 0;
        file.done.Clear();
        file.picker.Forget();
        file.picker.SetSize(0);
        file.picker.Restart(id, 0, 0);
        return Reserve(file, 0) && false;
    }
    EngineLog::Write("%s answered %ld for %s", file.urls[file.urlIndex].c_str(), head.status, file.path.c_str());
    active.badAnswer = true;
    return false;
}

bool JobScheduler::OnBody(TransferId id, const char* bytes, size_t length)
{
    auto it = transfers_.find(id);
    if (it == transfers_.end() || !it->second.file || it->second.stopping)
        return false;
    Active& active = it->second;
    File& file = *active.file;
    PiecePicker::Piece* piece = file.picker.Find(id);
    if (file.fd < 0 || !piece)
        return false;
    int64_t at = piece->pos;
    size_t take = file.picker.Take(id, length);
    if (take > 0) {
        writer_->Submit(file.tag, file.fd, at, bytes, take);
        file.bytesTotal += int64_t(take);
        file.job->bytesTotal += int64_t(take);
    }
    // A range that was split stops where its new end is; an answer that brings more than asked is cut.
    if (take < length)
        return false;
    if (piece->end >= 0 && piece->pos >= piece->end && piece->end < piece->requestedEnd)
        return false;
    return true;
}

void JobScheduler::OnEnd(TransferId id, const TransferResult& result)
{
    auto it = transfers_.find(id);
    if (it == transfers_.end())
        return;
    Active active = it->second;
    transfers_.erase(it);
    Connections& pool = connections_[active.origin];
    pool.busy = std::max(0, pool.busy - 1);
    // Only a transfer that ended as the server meant it leaves its connection fit for the next request.
    if (result.outcome != TransferOutcome::Complete)
        pool.open = std::max(pool.busy, pool.open - 1);
    if (!active.file)
        return; // its job was stopped
    File& file = *active.file;
    file.active--;
    PiecePicker::Piece piece;
    if (PiecePicker::Piece* found = file.picker.Find(id))
        piece = *found;
    file.picker.Close(id);
    if (file.job->over || file.state != FileState::Running)
        return;

    if (active.probe) {
        if (!active.headSeen) {
            AttemptFailed(file, result.outcome == TransferOutcome::Refused, false); // asked again
            return;
        }
        std::optional<platform::FileIdentity> now = file.folder.Identity(file.entry.name);
        if (file.probeUnchanged && now && file.known && *now == file.known->identity) {
            FileReused(file);
            return;
        }
        EngineLog::Write("%s changed on the server: fetching it again", file.path.c_str());
        file.known.reset();
        file.credit = 0;
        OpenPartial(file);
        return;
    }
    bool reachedEnd = piece.end >= 0 && piece.pos >= piece.end;
    // Stopped by this side (split, started over, cut): what it wrote counts, nothing failed.
    if (reachedEnd || (active.stopping && !active.badAnswer)) {
        CheckFileDone(file);
        return;
    }
    EngineLog::Write("transfer of %s [%lld, %lld) ended at %lld: %s", file.path.c_str(), (long long)piece.start,
                     (long long)piece.end, (long long)piece.pos, result.error.c_str());
    AttemptFailed(file, result.outcome == TransferOutcome::Refused, file.active > 0);
}

void JobScheduler::AttemptFailed(File& file, bool refused, bool hadOtherConnections)
{
    if (!networkUp_)
        return; // tried again once the network is back, at no cost
    if (hadOtherConnections && file.ranges == RangeSupport::Yes) {
        // The server will not take this many connections: fewer, and remember it for the host.
        file.tuner.Refused(file.active);
        std::string host = HostOf(file.urls[file.urlIndex]);
        hostTargets_[host] = file.tuner.Target();
        if (!refused) {
            file.retryAtMs = clock_() + limits_.firstRetryDelayMs;
        }
        return;
    }
    file.tries++;
    if (file.tries >= limits_.triesPerUrl) {
        file.tries = 0;
        file.urlIndex++;
        file.ranges = RangeSupport::Unknown;
        if (file.urlIndex >= file.urls.size()) {
            EngineLog::Write("%s: every URL failed", file.path.c_str());
            FailFile(file, kJobDownloadFailed);
            return;
        }
        EngineLog::Write("%s: trying %s", file.path.c_str(), file.urls[file.urlIndex].c_str());
        file.retryAtMs = 0;
        return;
    }
    file.retryAtMs = clock_() + (limits_.firstRetryDelayMs << (file.tries - 1));
}

void JobScheduler::CheckFileDone(File& file)
{
    // Every byte handed to the writer is enough: the finish runs after the file's writes and fails with
    // theirs, so a small file costs the writer one wake, not a round trip for its writes first.
    bool whole = file.done.Covers(file.size) || file.picker.AllSubmitted();
    if (file.state != FileState::Running || file.size < 0 || !whole || file.active > 0 || file.writeError ||
        file.fd < 0 || file.finishing || file.closing)
        return;
    if (file.expected >= 0 && file.size != file.expected) {
        EngineLog::Write("%s holds %lld bytes, not %lld", file.path.c_str(), (long long)file.size,
                         (long long)file.expected);
        FailFile(file, kJobWriteFailed);
        return;
    }
    // Durable, named and recorded off this thread; Finished takes it from there.
    file.finishing = true;
    FileWriter::FinishRequest request;
    request.fd = file.fd;
    request.folder = &file.folder;
    request.dataName = file.DataName();
    request.name = file.entry.name;
    request.size = file.size;
    writer_->Finish(file.tag, request);
}

void JobScheduler::Finished(File& file, const FileWriter::Completion& done)
{
    file.finishing = false;
    // A failed write came back before its finish: the write's failure speaks for the file.
    if (file.state != FileState::Running || file.job->over || file.writeError)
        return;
    if (done.error == EIO && done.size >= 0 && done.size != file.size) {
        EngineLog::Write("%s holds %lld bytes, not %lld", file.path.c_str(), (long long)done.size,
                         (long long)file.size);
        FailFile(file, kJobWriteFailed);
        return;
    }
    if (done.error) {
        EngineLog::Write("finishing %s failed: %s", file.path.c_str(), std::strerror(done.error));
        if (done.error == ENOSPC || done.error == EDQUOT) {
            events_.OnDiskFull(file.job->id);
            FailJob(*file.job, kJobDiskFull);
        } else {
            FailFile(file, kJobWriteFailed);
        }
        return;
    }
    // What was written, as the descriptor sees it: no name to look up, and a file put in its place
    // since is not taken for ours.
    std::optional<platform::FileIdentity> identity = finished_ ? platform::IdentityOf(file.fd) : std::nullopt;
    file.fd = -1;
    fileTags_.erase(file.tag);
    if (!file.data.Close()) {
        FailJob(*file.job, kJobWriteFailed);
        return;
    }
    file.state = FileState::Done;
    if (finished_) {
        if (identity)
            finished_->Remember(file.path,
                                FinishedFile{file.entry.url, file.size, file.etag, file.lastModified, *identity});
    }
    file.folder = platform::Folder();
    Job& job = *file.job;
    job.filesDone++;
    events_.OnFileDone(job.id, file.index, file.path, file.entry.url);
    file.Release();
    CheckJobDone(job);
}

void JobScheduler::ProbeAnswered(File& file, const ResponseHead& head)
{
    const FinishedFile& known = *file.known;
    bool sizeAgrees = (head.status == 206 && head.rangeStart == 0 && head.rangeTotal == known.size) ||
                      (head.status == 200 && head.contentLength == known.size);
    bool validatorAgrees = !known.etag.empty() ? head.etag == known.etag : head.lastModified == known.lastModified;
    file.probeUnchanged = sizeAgrees && validatorAgrees;
}

// The file is done once it carries a digest that speaks for it (one finished by an older engine may
// have none yet): the writer sees to that off this thread, and Reused takes it from there.
void JobScheduler::FileReused(File& file)
{
    EngineLog::Write("%s is complete and unchanged: not fetched again", file.path.c_str());
    file.size = file.known->size;
    file.known.reset();
    file.data = file.folder.OpenFile(file.entry.name, platform::FileMode::Read);
    if (!file.data.IsOpen()) {
        EngineLog::Write("cannot open %s: %s; fetching it again", file.path.c_str(), std::strerror(errno));
        file.credit = 0;
        OpenPartial(file);
        return;
    }
    file.fd = file.data.Descriptor();
    file.finishing = true;
    writer_->Reuse(file.tag, file.fd);
}

void JobScheduler::Reused(File& file)
{
    file.finishing = false;
    if (file.state != FileState::Running || file.job->over)
        return;
    file.fd = -1;
    file.data.Close();
    file.state = FileState::Done;
    file.folder = platform::Folder();
    fileTags_.erase(file.tag);
    Job& job = *file.job;
    job.filesDone++;
    events_.OnFileDone(job.id, file.index, file.path, file.entry.url);
    file.Release();
    CheckJobDone(job);
}

void JobScheduler::FailFile(File& file, uint32_t code)
{
    file.state = FileState::Failed;
    CancelFileTransfers(file, 0);
    Job& job = *file.job;
    if (job.code == kJobOk)
        job.code = code;
    CheckJobDone(job);
}

void JobScheduler::FailJob(Job& job, uint32_t code)
{
    if (job.over)
        return;
    if (job.code == kJobOk)
        job.code = code;
    job.over = true;
    for (auto& [id, active] : transfers_) {
        if (!active.file || active.file->job != &job)
            continue;
        active.file->active--;
        active.file = nullptr;
        if (!active.stopping) {
            active.stopping = true;
            backend_.Cancel(id);
        }
    }
    ended_.push_back(job.id);
}

void JobScheduler::CheckJobDone(Job& job)
{
    if (job.over)
        return;
    while (job.firstOpen < job.files.size() &&
           (job.files[job.firstOpen]->state == FileState::Done || job.files[job.firstOpen]->state == FileState::Failed))
        ++job.firstOpen;
    for (size_t i = job.firstOpen; i < job.files.size(); ++i)
        if (job.files[i]->state == FileState::Pending || job.files[i]->state == FileState::Running)
            return;
    job.over = true;
    ended_.push_back(job.id);
}

// --- timers -----------------------------------------------------------------------------------------

void JobScheduler::AdaptConnections(File& file, int64_t now)
{
    if (file.ranges != RangeSupport::Yes)
        return;
    if (file.tuner.Observe(now, file.bytesTotal, file.job->bytesTotal, file.active))
        hostTargets_[HostOf(file.urls[file.urlIndex])] = file.tuner.Target();
}

void JobScheduler::Tick()
{
    DrainWrites();
    int64_t now = clock_();
    bool saveRecords = now - lastRecordMs_ >= limits_.recordIntervalMs;
    if (saveRecords)
        lastRecordMs_ = now;
    for (auto& entry : jobs_) {
        Job& job = *entry.second;
        job.rate.Update(now, job.bytesTotal);
        for (auto& filePtr : job.files) {
            File& file = *filePtr;
            if (file.state != FileState::Running)
                continue;
            file.rate.Update(now, file.bytesTotal);
            AdaptConnections(file, now);
            if (saveRecords && file.dirty)
                SaveRecord(file);
        }
    }
    Pump();
}

} // namespace qm::engine
