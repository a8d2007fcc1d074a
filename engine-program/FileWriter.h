#pragma once
// The output files' one write path, off the loop: positioned writes, record saves and the finishing of
// a file, done by a few writer threads and reported back as completions that the owner drains on its
// own thread. A finish, a record or a reuse rings `wake`; a write does only while the owner waits for
// room (else it waits for the owner's next drain: rung per write, the owner would wake once per write).
// Nothing here ever makes the owner wait for the disk, except WaitIdle, which says so.
//
// - Every file (tag) has one writer thread, so no two threads contend for one file, and its tasks run
//   in the order they were submitted: a record saved after some writes describes them.
// - Bytes are copied into a bounded pool of buffers; HasRoom says whether the next bytes fit. A full
//   pool is the owner's signal to hold its transfers back until completions come.
// - Each file's pieces digest (net/EngineProtocol.h) is taken as it is written: a piece is hashed as
//   soon as its last byte is on disk, in whatever order the pieces land, by a small pool of hasher
//   threads shared by all files, read back from the file (the page cache) through a descriptor of the
//   hash's own. Finishing waits only for the pieces still being hashed; combining them is cheap.
// - A finished file is made durable before it is reported: its data, the digest and identity in
//   extended attributes, its final name and its folder's entry. Files finished close together share
//   one flush of their file system: the finisher gathers them for a moment after the first one comes.
// With no threads every task is done at once in the call that submits it.

#include "engine-program/RangeSet.h"
#include "engine-program/ResumeRecord.h"
#include "net/EngineProtocol.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::platform {
class Folder;
}

namespace qm::engine {

using nwEngine::kDigestPieceBytes;
using nwEngine::kIdentityAttribute;
using nwEngine::kPiecesDigestAttribute;

class FileWriter {
public:
    enum class Kind { Write, Record, Finish, Reuse };

    struct Completion {
        uint64_t tag = 0; // the owner's name for the file
        Kind kind = Kind::Write;
        int64_t offset = 0; // Write: the bytes written
        size_t length = 0;
        int error = 0; // errno of what failed, 0 when all went well
        int64_t size = -1; // Finish, Reuse: the file's size (a finished one is checked against the expected size)
        std::string digest; // Finish, Reuse: the pieces digest in hex, empty when it could not be taken
    };

    // What finishing a file takes: every write is done, the data file `dataName` in `folder` (open as fd)
    // gets the name `name` once its bytes, digest and identity are durable; its record goes.
    struct FinishRequest {
        int fd = -1;
        const platform::Folder* folder = nullptr; // stays open until the completion
        std::string dataName;
        std::string name;
        int64_t size = 0; // a data file of another size is not renamed (error EIO)
    };

    // threads 0: synchronous. wake: called from a writer thread when completions that matter wait (may be
    // empty).
    // writeDelayMs: every write waits this long first (a slow disk, for tests).
    FileWriter(int threads, size_t bufferBytes, size_t buffers, std::function<void()> wake, int writeDelayMs = 0);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Whether `length` more bytes fit in the pool now. After a no, the next write done rings `wake`.
    bool HasRoom(size_t length) const;
    // Copies the bytes; call only after HasRoom said yes (else it waits for room).
    void Submit(uint64_t tag, int fd, int64_t offset, const char* bytes, size_t length);
    // Flushes what was submitted for the file so far, then saves `record` (its ranges must be written).
    void SaveRecord(uint64_t tag, int fd, const platform::Folder* folder, const std::string& name,
                    const ResumeRecord& record);
    // May come before the file's writes are done: it runs after them, and fails with the error of the
    // first of them that failed.
    void Finish(uint64_t tag, const FinishRequest& request);
    // These bytes of the file were on disk before it opened (it resumes): its pieces they fill are hashed.
    void OnDisk(uint64_t tag, int fd, const RangeSet& ranges);
    // A finished file taken again as it is: it comes back (Kind::Reuse) once it carries a pieces digest
    // that speaks for it, the one it had when that still matches it, else hashed anew. fd stays open
    // until the completion.
    void Reuse(uint64_t tag, int fd);
    // The file's hashing state goes (it started over, or stopped).
    void Forget(uint64_t tag);

    // Wakes the writers for what was handed over since the last Kick: the owner calls it once it has
    // handed over what it had (at the end of its turn). WaitIdle kicks by itself.
    void Kick();
    // The completions so far, in no particular order between files, in order for one file.
    std::vector<Completion> Drain();
    // Waits until every task submitted so far is done (their completions stay for Drain).
    void WaitIdle();

private:
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        size_t length = 0;
    };
    struct Pieces;
    struct Task {
        Kind kind = Kind::Write;
        uint64_t tag = 0;
        int fd = -1;
        int64_t offset = 0;
        Buffer* buffer = nullptr;
        const platform::Folder* folder = nullptr;
        std::string name;
        std::string dataName;
        std::optional<ResumeRecord> record;
        int64_t size = 0;
        bool forget = false;
        bool settled = false; // Reuse: its attributes already spoke for it
        std::shared_ptr<Pieces> pieces; // Finish, Reuse: its digests, all taken
    };
    struct PieceJob {
        std::shared_ptr<Pieces> pieces;
        size_t index = 0;
        int64_t length = 0;
    };
    struct Scratch; // a hasher's buffer and context
    struct Lane {
        std::deque<std::unique_ptr<Task>> queue;
        std::condition_variable work;
        std::thread thread;
        bool busy = false;
        bool kick = false; // has work it was not woken for
    };

    Lane& LaneOf(uint64_t tag) { return *lanes_[tag % lanes_.size()]; }
    void Queue(std::unique_ptr<Task> task); // lock held
    std::vector<Lane*> TakeKicks(); // lock held: the lanes to wake, no longer marked
    void KickLocked(); // lock held
    bool Ring(); // lock held: whether to ring the owner for completions just added
    void QueueFilling(); // lock held: the bytes gathered so far go to their lane
    void QueueBehindFilling(std::unique_ptr<Task> task); // lock held: after the file's gathered bytes
    void DoOrQueue(std::unique_ptr<Task> task); // without threads at once, else behind the gathered bytes
    void RunLane(Lane& lane);
    void RunHasher();
    void RunFinisher();
    void RunInline(); // without threads: the pieces and finishes waiting, on the caller's thread
    void Do(Task& task); // no lock held
    void Write(Task& task);
    // Lock held: the file's state, made on first use.
    std::shared_ptr<Pieces>& StateOf(uint64_t tag, int fd);
    void Landed(uint64_t tag, int fd, int64_t start, int64_t end); // lock held
    void Failed(uint64_t tag, int fd, int error); // lock held: a write of the file failed
    void QueuePiece(const std::shared_ptr<Pieces>& pieces, size_t index, int64_t length); // lock held
    void Attach(std::unique_ptr<Task> task); // lock held: it waits for the file's last pieces
    void AttachInline(std::unique_ptr<Task> task); // without threads: attached, then done at once
    void Ready(Pieces& pieces); // lock held
    void HashPiece(PieceJob& job, Scratch& scratch, std::unique_lock<std::mutex>& hold);
    void FinishBatch(std::vector<std::unique_ptr<Task>>& batch);
    void Post(const Completion& completion);

    size_t bufferBytes_;
    std::function<void()> wake_;
    int writeDelayMs_;
    mutable std::mutex lock_;
    std::condition_variable freed_; // a buffer is free again, a lane became idle, a finish is done
    std::vector<std::unique_ptr<Buffer>> storage_;
    std::vector<Buffer*> free_;
    Task* filling_ = nullptr; // gathers bytes until it is full or the next ones go elsewhere
    std::unique_ptr<Task> fillingOwner_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::map<uint64_t, std::shared_ptr<Pieces>> pieces_; // the files being written
    std::deque<PieceJob> hashQueue_;
    std::condition_variable hashWork_;
    std::vector<std::thread> hashers_;
    int waiting_ = 0; // finishes and reuses waiting for their pieces
    std::deque<std::unique_ptr<Task>> finishing_;
    std::chrono::steady_clock::time_point firstFinishing_; // when the first of finishing_ came
    std::condition_variable finishWork_;
    bool finisherBusy_ = false;
    std::thread finisher_;
    std::vector<Completion> completions_;
    mutable bool wantRoom_ = false; // HasRoom said no: the next write done rings
    bool kicks_ = false; // some lane has work it was not woken for
    bool rung_ = false; // the owner was rung and has not drained since
    bool stopping_ = false;
};

} // namespace qm::engine
