#pragma once
// The engine's jobs: their files, each file's pieces and connections, and the resume records.
//
// A file is fetched into its partial data file beside its final place (NAME.qmpart) with positioned
// writes, space reserved up front once its size is known (only within what the disk has left), and gets
// its final name by a rename once every byte is written and flushed. Every file under a job folder is
// opened relative to the folder and no link is followed. Which bytes each connection asks for is the
// piece picker's (PiecePicker.h), how many connections a file uses the connection tuner's
// (ConnectionTuner.h): the scheduler keeps the jobs and wires them to the output and the backend.
// A file keeps its place among the files at once until its last transfer ends, unless the next file
// finds an idle connection to take: the next request goes over a connection that is already open.
// A server that ignores Range gets one stream.
//
// A file is done only when every byte is written and flushed, and exactly as many as the job's size for
// it (when the job carried one) and the server's answer (a 206 total or a 200 Content-Length; an answer
// without a length is a failed try). Tries are counted per attempt. Until a file is done its record
// (finished ranges, the server's validator, the data file's identity) is saved every second and when
// the job stops; a record whose data file changed behind it is discarded.
//
// A file the finished-file store knows, still unchanged on disk, is checked with one one-byte request
// and, when the server's size and validators agree, done without being fetched (once it carries its
// pieces digest: one that has none is hashed by the writer first). The bytes reused or
// resumed from disk count as done from the job's first progress on.
//
// No sockets here: a test drives the scheduler through its ITransferSink face with a fake backend.

#include "engine-program/FileWriter.h"
#include "engine-program/FinishedFiles.h"
#include "engine-program/RangeSet.h"
#include "engine-program/Transfer.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::engine {

struct SchedulerLimits {
    int filesAtOnce = 5;
    int connectionsPerFile = 16;
    int connectionsInAll = 64;
    int initialConnections = 8; // a file's first target once ranges are known to work; it grows while that helps
    int64_t minimumSplit = 1 << 20; // no piece is split below twice this, nor asked for below it
    int64_t firstPieceBytes = 1 << 20; // asked for while the size is not known (0: to the end)
    // No piece is asked for beyond this (0: a share of the file): the pieces come in order and each
    // completes early, so a file's digest keeps up with its download instead of waiting at its end.
    int64_t maxPieceBytes = 0;
    int triesPerUrl = 3;
    int64_t firstRetryDelayMs = 250; // doubled on every further try of the same URL
    int64_t recordIntervalMs = 1000;
    int64_t rateWindowMs = 150; // how long a connection count is watched before it changes
    int writerThreads = 0; // 0: writes, record saves and finishing are done on the caller's thread
    size_t writeBufferBytes = 512 * 1024;
    size_t writeBuffers = 8; // the bytes waiting for a writer are at most this many buffers
    int writeDelayMsForTesting = 0; // every write waits this long first: a slow disk

    // The most connections there ever are, running or idle: the backend's cache is held to it too.
    int ConnectionCap() const { return std::min(connectionsInAll, filesAtOnce * connectionsPerFile); }
};

// Job ending codes (the job-finished message's error code).
enum JobErrorCode : uint32_t {
    kJobOk = 0,
    kJobDownloadFailed = 1, // a file could not be fetched from any of its URLs
    kJobDiskFull = 2,
    kJobWriteFailed = 3,
    kJobStopped = 4, // given back or removed before it could finish
};

struct JobFileEntry {
    std::string url; // "a|b|c": alternatives, tried in order
    std::string folder;
    std::string name;
    int64_t size = -1; // as the client knows it; the server's answer decides
};

struct FileProgress {
    size_t index = 0;
    std::string name;
    int64_t total = -1;
    int64_t done = 0;
    uint32_t rate = 0;
};

struct JobProgress {
    uint32_t fileCount = 0;
    uint32_t filesDone = 0;
    int64_t total = 0; // sum of the known sizes
    int64_t done = 0;
    int64_t fromDisk = 0; // of done: reused or resumed from disk, not fetched
    uint32_t rate = 0; // bytes per second over the last second
    std::vector<FileProgress> running; // the files in transfer, lowest index first
};

class ISchedulerEvents {
public:
    virtual ~ISchedulerEvents() = default;
    virtual void OnFileDone(uint32_t job, size_t fileIndex, const std::string& path, const std::string& url) = 0;
    virtual void OnDiskFull(uint32_t job) = 0;
    // The job is over and forgotten: every file done (kJobOk), or failed with the code.
    virtual void OnJobEnded(uint32_t job, uint32_t errorCode) = 0;
};

class JobScheduler : public ITransferSink {
public:
    using Clock = std::function<int64_t()>; // milliseconds, monotonic

    // wake: called from a writer thread when finished writes wait for the next Pump (may be empty).
    JobScheduler(ITransferBackend& backend, ISchedulerEvents& events, SchedulerLimits limits, Clock clock,
                 std::function<void()> wake = {});
    ~JobScheduler() override;

    // Where finished files are remembered and looked up (not owned; none: nothing is reused).
    void SetFinishedFiles(FinishedFiles* store) { finished_ = store; }

    // The local path of a file of a job, or why it cannot be one: the name must be one path component.
    static std::optional<std::string> LocalPath(const JobFileEntry& file);
    // Why a job cannot be taken (a bad name, a folder that cannot be made or written, two files on one
    // path), or nullopt. Makes the folders.
    static std::optional<std::string> CheckJob(const std::vector<JobFileEntry>& files);
    // Whether any file of the job has a resume record beside it.
    static bool HasResumeData(const std::vector<JobFileEntry>& files);

    // Takes a job; the next Pump starts it. resume: go on from the records, else start every file over.
    uint32_t AddJob(std::vector<JobFileEntry> files, bool resume);
    // Stops a job's transfers at once and forgets it; its records are saved and kept. No event.
    void StopJob(uint32_t job);
    bool HasJob(uint32_t job) const { return jobs_.count(job) != 0; }
    size_t JobCount() const { return jobs_.size(); }
    std::vector<uint32_t> Jobs() const;
    std::optional<JobProgress> Progress(uint32_t job) const;

    // While the network is down no transfer starts and failures cost no tries.
    void SetNetworkUp(bool up);
    // Timers: retries that are due, connection targets, rates, records. Call often (every 100 ms).
    void Tick();
    // Starts what can start now, and wakes the writers for what was handed to them. Call after the
    // backend has reported (the backend is never asked to start from inside its own callbacks): the
    // writers wait for it.
    void Pump();

    // ITransferSink
    bool Room(TransferId id, size_t length) override;
    bool OnHead(TransferId id, const ResponseHead& head) override;
    bool OnBody(TransferId id, const char* bytes, size_t length) override;
    void OnEnd(TransferId id, const TransferResult& result) override;

    int ActiveTransfers() const { return int(transfers_.size()); }
    // The learned connection count of a host (for tests and the log).
    int HostTarget(const std::string& host) const;

private:
    struct File;
    struct Job;
    // A transfer; its piece of the file is in the file's picker.
    struct Active {
        File* file = nullptr;
        bool headSeen = false;
        bool stopping = false;
        bool sentIfRange = false;
        bool badAnswer = false; // its answer was refused: a failed try
        bool probe = false; // asks whether a finished file is unchanged on the server
        std::string origin; // whose connections carry it
    };
    // The backend's connections to one origin as this side can tell them: every transfer that found
    // none idle opened one, and one that ended complete left its connection in the cache for the next.
    struct Connections {
        int open = 0;
        int busy = 0;
    };

    void PrepareFile(File& file, const platform::Folder& folder);
    void OpenFile(Job& job, File& file);
    bool OpenPartial(File& file);
    void LeaveNothing(File& file, int64_t sizeBefore);
    void FileReused(File& file);
    void Reused(File& file);
    void ProbeAnswered(File& file, const ResponseHead& head);
    bool Reserve(File& file, int64_t size);
    void StartTransfers(Job& job, File& file, int& budget);
    bool HasWork(const File& file) const;
    void StartOver(File& file, TransferId keep);
    void RangesWork(File& file);
    void CancelFileTransfers(File& file, TransferId keep);
    void AttemptFailed(File& file, bool refused, bool hadOtherConnections);
    void CheckFileDone(File& file);
    void Finished(File& file, const FileWriter::Completion& done);
    void FailFile(File& file, uint32_t code);
    void FailJob(Job& job, uint32_t code);
    void CheckJobDone(Job& job);
    void SaveRecord(File& file);
    void CloseFile(File& file, bool drain = true);
    void DrainWrites();
    void ForgetWrites(File& file);
    void AdaptConnections(File& file, int64_t now);
    TransferId Launch(File& file, Active active, const TransferRequest& request, int& budget);
    int IdleConnections(const File& file) const;
    static std::string HostOf(const std::string& url);
    static std::string OriginOf(const std::string& url);

    ITransferBackend& backend_;
    ISchedulerEvents& events_;
    SchedulerLimits limits_;
    Clock clock_;
    bool networkUp_ = true;
    uint32_t nextJob_ = 1;
    TransferId nextTransfer_ = 1;
    std::map<uint32_t, std::unique_ptr<Job>> jobs_;
    std::map<TransferId, Active> transfers_;
    std::map<std::string, int> hostTargets_;
    std::map<std::string, Connections> connections_; // by origin
    std::vector<uint32_t> ended_; // jobs to report and drop once the current call unwinds
    std::set<TransferId> paused_; // held back until the writer has room
    FinishedFiles* finished_ = nullptr;
    std::unique_ptr<FileWriter> writer_;
    std::map<uint64_t, File*> fileTags_; // the writer's name of each open file
    uint64_t nextTag_ = 1;
    int64_t lastRecordMs_ = 0;
};

} // namespace qm::engine
