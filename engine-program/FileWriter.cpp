#include "engine-program/FileWriter.h"

#include "platform/Folder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace qm::engine {

using Sha256 = std::array<unsigned char, 32>;

// One file's pieces: which are hashed or on their way, and their digests.
struct FileWriter::Pieces {
    explicit Pieces(int source) : fd(source >= 0 ? ::fcntl(source, F_DUPFD_CLOEXEC, 0) : -1) { failed = fd < 0; }
    ~Pieces()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

    // Its own descriptor: the owner may close the file while a piece of it is still being read.
    int fd;
    RangeSet written;
    std::vector<bool> queued;
    std::vector<Sha256> digests;
    size_t outstanding = 0; // queued and not yet hashed
    bool failed = false; // a piece could not be read: the file gets no digest
    int writeError = 0; // the first write of the file that failed: its finish fails with it
    bool forgotten = false;
    std::unique_ptr<Task> finish; // waits for the last of them
    struct stat before {}; // Reuse: the file as it was when its hashing began
};

struct FileWriter::Scratch {
    // Left uninitialised: a hasher that never reads a large piece never touches its pages.
    Scratch() : context(EVP_MD_CTX_new()), buffer(new char[kReadBytes]) {}
    ~Scratch() { EVP_MD_CTX_free(context); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Small enough to be hashed while it is still in the core's cache.
    static constexpr size_t kReadBytes = 256 * 1024;
    EVP_MD_CTX* context;
    std::unique_ptr<char[]> buffer;
};

namespace {

// Files finished within this long of the first share its flush.
constexpr std::chrono::milliseconds kFinishGather(20);
// Files up to this size are hashed by their writer when they finish, not handed to a hasher.
constexpr int64_t kLaneHashBytes = 1 << 20;

int WriteAll(int fd, const char* bytes, size_t length, int64_t offset)
{
    while (length > 0) {
        ssize_t n = ::pwrite(fd, bytes, length, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes += n;
        length -= size_t(n);
        offset += n;
    }
    return 0;
}

FileWriter::Completion Made(uint64_t tag, FileWriter::Kind kind, int64_t offset, size_t length, int error)
{
    FileWriter::Completion done;
    done.tag = tag;
    done.kind = kind;
    done.offset = offset;
    done.length = length;
    done.error = error;
    return done;
}

size_t PieceCount(int64_t size)
{
    return size <= 0 ? 0 : size_t((size + kDigestPieceBytes - 1) / kDigestPieceBytes);
}

bool ReadPiece(int fd, int64_t start, int64_t length, EVP_MD_CTX* context, char* buffer, size_t bufferSize, Sha256& out)
{
    if (fd < 0 || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        return false;
    int64_t at = start, end = start + length;
    while (at < end) {
        ssize_t n = ::pread(fd, buffer, size_t(std::min<int64_t>(end - at, int64_t(bufferSize))), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || EVP_DigestUpdate(context, buffer, size_t(n)) != 1)
            return false;
        at += n;
    }
    unsigned int written = 0;
    return EVP_DigestFinal_ex(context, out.data(), &written) == 1 && written == out.size();
}

std::string Hex(const unsigned char* bytes, size_t length)
{
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

std::string Identity(const struct stat& info)
{
    return std::to_string(int64_t(info.st_size)) + " " +
           std::to_string(int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
}

// Sets both attributes or neither: a digest without the identity it describes is worth nothing. A file
// system without user attributes keeps none, and the reader reads the file instead.
void SetDigestAttributes(int fd, const std::string& digest, const struct stat& info)
{
    if (digest.empty())
        return;
    std::string identity = Identity(info);
    if (::fsetxattr(fd, kPiecesDigestAttribute, digest.data(), digest.size(), 0) != 0 ||
        ::fsetxattr(fd, kIdentityAttribute, identity.data(), identity.size(), 0) != 0) {
        ::fremovexattr(fd, kPiecesDigestAttribute);
        ::fremovexattr(fd, kIdentityAttribute);
    }
}

// The digest the file's attributes give while they still describe it, else empty.
std::string DigestAttribute(int fd, const struct stat& info)
{
    char digest[80], identity[64];
    ssize_t digestLength = ::fgetxattr(fd, kPiecesDigestAttribute, digest, sizeof digest);
    ssize_t identityLength = ::fgetxattr(fd, kIdentityAttribute, identity, sizeof identity);
    if (digestLength != 64 || identityLength <= 0 || std::string(identity, size_t(identityLength)) != Identity(info))
        return {};
    for (ssize_t i = 0; i < digestLength; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(digest[i])) ||
            std::isupper(static_cast<unsigned char>(digest[i])))
            return {};
    return std::string(digest, size_t(digestLength));
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

} // namespace

namespace {

// The SHA-256 over the first `count` piece digests in order.
std::string CombinedDigest(const std::vector<Sha256>& digests, size_t count)
{
    if (digests.size() < count)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(digests.data(), count * sizeof(Sha256), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return Hex(digest, length);
}

int HasherCount()
{
    unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp(cores, 1u, 4u));
}

} // namespace

FileWriter::FileWriter(int threads, size_t bufferBytes, size_t buffers, std::function<void()> wake, int writeDelayMs)
    : bufferBytes_(bufferBytes), wake_(std::move(wake)), writeDelayMs_(writeDelayMs)
{
    if (threads <= 0)
        return;
    for (size_t i = 0; i < std::max<size_t>(buffers, 2); ++i) {
        auto buffer = std::make_unique<Buffer>();
        buffer->bytes.reset(new char[bufferBytes_]); // not touched until used: no memory until then
        free_.push_back(buffer.get());
        storage_.push_back(std::move(buffer));
    }
    for (int i = 0; i < threads; ++i)
        lanes_.push_back(std::make_unique<Lane>());
    for (auto& lane : lanes_) {
        Lane* one = lane.get();
        lane->thread = std::thread([this, one] { RunLane(*one); });
    }
    for (int i = HasherCount(); i > 0; --i)
        hashers_.emplace_back([this] { RunHasher(); });
    finisher_ = std::thread([this] { RunFinisher(); });
}

FileWriter::~FileWriter()
{
    WaitIdle();
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    for (auto& lane : lanes_)
        lane->work.notify_all();
    hashWork_.notify_all();
    finishWork_.notify_all();
    for (auto& lane : lanes_)
        lane->thread.join();
    for (std::thread& hasher : hashers_)
        hasher.join();
    if (finisher_.joinable())
        finisher_.join();
}

bool FileWriter::HasRoom(size_t length) const
{
    if (lanes_.empty())
        return true;
    std::lock_guard<std::mutex> hold(lock_);
    bool room = free_.size() >= (length + bufferBytes_ - 1) / bufferBytes_ + 1;
    if (!room)
        wantRoom_ = true;
    return room;
}

void FileWriter::Queue(std::unique_ptr<Task> task)
{
    Lane& lane = LaneOf(task->tag);
    lane.queue.push_back(std::move(task));
    // A full buffer, or a pool nearly spent, goes at once: a stream must not wait for the turn's end
    // with the buffers full (its transfer would be paused).
    bool now = (lane.queue.back()->buffer && lane.queue.back()->buffer->length == bufferBytes_) || free_.size() <= 2;
    if (now) {
        lane.work.notify_one();
        return;
    }
    // Else woken at the owner's Kick: a turn's writes and the finish after them cost one wake.
    lane.kick = true;
    kicks_ = true;
}

bool FileWriter::Ring()
{
    // The owner drains every completion once rung: until it has, ringing again tells it nothing.
    bool ring = !rung_;
    rung_ = true;
    return ring;
}

std::vector<FileWriter::Lane*> FileWriter::TakeKicks()
{
    std::vector<Lane*> woken;
    if (!kicks_)
        return woken;
    kicks_ = false;
    for (auto& lane : lanes_)
        if (lane->kick) {
            lane->kick = false;
            woken.push_back(lane.get());
        }
    return woken;
}

void FileWriter::KickLocked()
{
    for (Lane* lane : TakeKicks())
        lane->work.notify_one();
}

void FileWriter::Kick()
{
    if (lanes_.empty())
        return;
    std::vector<Lane*> woken;
    {
        std::lock_guard<std::mutex> hold(lock_);
        woken = TakeKicks();
    }
    // Outside the lock: a lane woken under it would only wait for it.
    for (Lane* lane : woken)
        lane->work.notify_one();
}

void FileWriter::QueueFilling()
{
    Queue(std::move(fillingOwner_));
    filling_ = nullptr;
}

void FileWriter::QueueBehindFilling(std::unique_ptr<Task> task)
{
    if (filling_ && filling_->tag == task->tag)
        QueueFilling();
    Queue(std::move(task));
}

void FileWriter::DoOrQueue(std::unique_ptr<Task> task)
{
    if (lanes_.empty()) {
        Do(*task);
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    QueueBehindFilling(std::move(task));
}

void FileWriter::Post(const Completion& completion)
{
    bool ring = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        completions_.push_back(completion);
        ring = Ring();
    }
    if (ring && wake_ && !lanes_.empty())
        wake_();
}

void FileWriter::Submit(uint64_t tag, int fd, int64_t offset, const char* bytes, size_t length)
{
    if (lanes_.empty()) {
        // Written from the caller's bytes: no copy without threads.
        Completion done = Made(tag, Kind::Write, offset, length, WriteAll(fd, bytes, length, offset));
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (done.error == 0)
                Landed(tag, fd, offset, offset + int64_t(length));
            else
                Failed(tag, fd, done.error);
            completions_.push_back(done);
        }
        RunInline();
        return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    while (length > 0) {
        if (filling_ && (filling_->tag != tag || filling_->fd != fd ||
                         filling_->offset + int64_t(filling_->buffer->length) != offset ||
                         filling_->buffer->length == bufferBytes_)) {
            QueueFilling();
        }
        if (!filling_) {
            if (free_.empty())
                KickLocked(); // the writers that would free a buffer may not know of their work yet
            freed_.wait(hold, [this] { return !free_.empty(); });
            fillingOwner_ = std::make_unique<Task>();
            filling_ = fillingOwner_.get();
            filling_->kind = Kind::Write;
            filling_->tag = tag;
            filling_->fd = fd;
            filling_->offset = offset;
            filling_->buffer = free_.back();
            filling_->buffer->length = 0;
            free_.pop_back();
        }
        Buffer& buffer = *filling_->buffer;
        size_t take = std::min(length, bufferBytes_ - buffer.length);
        std::memcpy(buffer.bytes.get() + buffer.length, bytes, take);
        buffer.length += take;
        bytes += take;
        length -= take;
        offset += int64_t(take);
    }
    // Bytes go out at once when their writer has nothing to do, so they never wait for more.
    Lane& lane = LaneOf(tag);
    if (filling_ && lane.queue.empty() && !lane.busy) {
        QueueFilling();
    }
}

void FileWriter::SaveRecord(uint64_t tag, int fd, const platform::Folder* folder, const std::string& name,
                            const ResumeRecord& record)
{
    auto task = std::make_unique<Task>();
    task->kind = Kind::Record;
    task->tag = tag;
    task->fd = fd;
    task->folder = folder;
    task->name = name;
    task->record = record;
    DoOrQueue(std::move(task));
}

void FileWriter::Finish(uint64_t tag, const FinishRequest& request)
{
    auto task = std::make_unique<Task>();
    task->kind = Kind::Finish;
    task->tag = tag;
    task->fd = request.fd;
    task->folder = request.folder;
    task->name = request.name;
    task->dataName = request.dataName;
    task->size = request.size;
    if (lanes_.empty()) {
        AttachInline(std::move(task));
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    QueueBehindFilling(std::move(task));
}

void FileWriter::OnDisk(uint64_t tag, int fd, const RangeSet& ranges)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& [start, end] : ranges.Ranges())
            Landed(tag, fd, start, end);
    }
    if (lanes_.empty())
        RunInline();
}

void FileWriter::Reuse(uint64_t tag, int fd)
{
    auto task = std::make_unique<Task>();
    task->kind = Kind::Reuse;
    task->tag = tag;
    task->fd = fd;
    if (lanes_.empty()) {
        Do(*task);
        if (!task->settled)
            AttachInline(std::move(task));
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    Queue(std::move(task));
}

void FileWriter::Forget(uint64_t tag)
{
    auto task = std::make_unique<Task>();
    task->kind = Kind::Write;
    task->tag = tag;
    task->forget = true;
    DoOrQueue(std::move(task));
}

std::shared_ptr<FileWriter::Pieces>& FileWriter::StateOf(uint64_t tag, int fd)
{
    std::shared_ptr<Pieces>& state = pieces_[tag];
    if (!state)
        state = std::make_shared<Pieces>(fd);
    return state;
}

void FileWriter::QueuePiece(const std::shared_ptr<Pieces>& pieces, size_t index, int64_t length)
{
    if (pieces->queued.size() <= index) {
        pieces->queued.resize(index + 1);
        pieces->digests.resize(index + 1);
    }
    pieces->queued[index] = true;
    pieces->outstanding++;
    hashQueue_.push_back(PieceJob{pieces, index, length});
    hashWork_.notify_one();
}

void FileWriter::Landed(uint64_t tag, int fd, int64_t start, int64_t end)
{
    if (end <= start)
        return;
    const std::shared_ptr<Pieces>& state = StateOf(tag, fd);
    state->written.Add(start, end);
    // Only whole pieces go now; the last, shorter one waits for the file's size at its finish.
    for (size_t i = size_t(start / kDigestPieceBytes); i <= size_t((end - 1) / kDigestPieceBytes); ++i) {
        int64_t from = int64_t(i) * kDigestPieceBytes, to = from + kDigestPieceBytes;
        if ((i >= state->queued.size() || !state->queued[i]) && state->written.FirstGap(from, to).first == to)
            QueuePiece(state, i, kDigestPieceBytes);
    }
}

void FileWriter::Failed(uint64_t tag, int fd, int error)
{
    std::shared_ptr<Pieces>& state = StateOf(tag, fd);
    if (state->writeError == 0)
        state->writeError = error;
}

void FileWriter::Attach(std::unique_ptr<Task> task)
{
    std::shared_ptr<Pieces> state;
    if (task->kind == Kind::Finish) {
        state = StateOf(task->tag, task->fd);
        pieces_.erase(task->tag);
    } else {
        state = std::make_shared<Pieces>(task->fd);
        if (::fstat(task->fd, &state->before) != 0)
            state->failed = true;
        task->size = int64_t(state->before.st_size);
    }
    size_t count = PieceCount(task->size);
    // Bytes beyond the end would fail the finish anyway; its digest could not describe the file.
    if (state->queued.size() > count)
        state->failed = true;
    for (size_t i = 0; i < count && !state->failed; ++i)
        if (i >= state->queued.size() || !state->queued[i])
            QueuePiece(state, i, std::min(kDigestPieceBytes, task->size - int64_t(i) * kDigestPieceBytes));
    task->pieces = state;
    state->finish = std::move(task);
    ++waiting_;
    if (state->outstanding == 0)
        Ready(*state);
}

void FileWriter::AttachInline(std::unique_ptr<Task> task)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        Attach(std::move(task));
    }
    RunInline();
}

void FileWriter::Ready(Pieces& pieces)
{
    --waiting_;
    if (finishing_.empty())
        firstFinishing_ = std::chrono::steady_clock::now();
    finishing_.push_back(std::move(pieces.finish));
    finishWork_.notify_one();
    freed_.notify_all();
}

void FileWriter::HashPiece(PieceJob& job, Scratch& scratch, std::unique_lock<std::mutex>& hold)
{
    Pieces& pieces = *job.pieces;
    if (pieces.forgotten || pieces.failed) {
        // Nothing will use it; a finish waiting for it still needs the count.
        pieces.outstanding--;
        if (pieces.outstanding == 0 && pieces.finish)
            Ready(pieces);
        return;
    }
    int64_t start = int64_t(job.index) * kDigestPieceBytes;
    Sha256 digest{};
    hold.unlock();
    bool ok =
        ReadPiece(pieces.fd, start, job.length, scratch.context, scratch.buffer.get(), Scratch::kReadBytes, digest);
    hold.lock();
    pieces.digests[job.index] = digest;
    pieces.failed = pieces.failed || !ok;
    pieces.outstanding--;
    if (pieces.outstanding == 0 && pieces.finish)
        Ready(pieces);
}

void FileWriter::Do(Task& task)
{
    if (task.forget) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = pieces_.find(task.tag);
        if (it != pieces_.end()) {
            it->second->forgotten = true;
            pieces_.erase(it);
        }
        return;
    }
    switch (task.kind) {
    case Kind::Write:
    case Kind::Finish:
        break; // writes go through Write, a finish waits for its pieces (Attach)
    case Kind::Record: {
        Completion done = Made(task.tag, Kind::Record, 0, 0, 0);
        if (::fdatasync(task.fd) != 0 && errno != EINVAL)
            done.error = errno;
        else if (!task.record->Describe(task.fd) || !task.record->Save(*task.folder, task.name))
            done.error = errno ? errno : EIO;
        if (lanes_.empty()) {
            std::lock_guard<std::mutex> hold(lock_);
            completions_.push_back(done);
        } else {
            Post(done);
        }
        break;
    }
    case Kind::Reuse: {
        struct stat info {};
        if (::fstat(task.fd, &info) != 0)
            break;
        std::string digest = DigestAttribute(task.fd, info);
        if (digest.empty())
            break; // hashed anew
        task.settled = true;
        Completion done = Made(task.tag, Kind::Reuse, 0, 0, 0);
        done.size = int64_t(info.st_size);
        done.digest = digest;
        if (lanes_.empty()) {
            std::lock_guard<std::mutex> hold(lock_);
            completions_.push_back(done);
        } else {
            Post(done);
        }
        break;
    }
    }
}

void FileWriter::Write(Task& task)
{
    if (writeDelayMs_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(writeDelayMs_));
    Buffer& buffer = *task.buffer;
    Completion done = Made(task.tag, Kind::Write, task.offset, buffer.length,
                           WriteAll(task.fd, buffer.bytes.get(), buffer.length, task.offset));
    bool ring = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (done.error == 0)
            Landed(task.tag, task.fd, task.offset, task.offset + int64_t(buffer.length));
        else
            Failed(task.tag, task.fd, done.error);
        free_.push_back(task.buffer);
        task.buffer = nullptr;
        freed_.notify_all();
        completions_.push_back(done);
        // A write's completion waits for the owner's next turn; only an owner waiting for room is rung.
        if (wantRoom_) {
            wantRoom_ = false;
            ring = Ring();
        }
    }
    if (ring && wake_)
        wake_();
}

void FileWriter::RunLane(Lane& lane)
{
    std::unique_ptr<Scratch> scratch; // made once this lane hashes a small file
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        lane.work.wait(hold, [&] { return stopping_ || !lane.queue.empty(); });
        if (lane.queue.empty())
            return;
        std::unique_ptr<Task> task = std::move(lane.queue.front());
        lane.queue.pop_front();
        lane.busy = true;
        hold.unlock();
        if (task->kind == Kind::Write && task->buffer)
            Write(*task);
        else
            Do(*task);
        // A small file is one short piece, still in the page cache: hashed here, it needs no hasher.
        std::optional<Sha256> small;
        bool smallOk = false;
        if (task->kind == Kind::Finish && task->size > 0 && task->size <= kLaneHashBytes) {
            if (!scratch)
                scratch = std::make_unique<Scratch>();
            small.emplace();
            smallOk = ReadPiece(task->fd, 0, task->size, scratch->context, scratch->buffer.get(), Scratch::kReadBytes,
                                *small);
        }
        hold.lock();
        lane.busy = false;
        if (small) {
            const std::shared_ptr<Pieces>& state = StateOf(task->tag, task->fd);
            if (state->queued.empty()) {
                state->queued.assign(1, true);
                state->digests.assign(1, *small);
                state->failed = state->failed || !smallOk;
            }
        }
        // Every write before it is done: what is left is the pieces still being hashed.
        if (task->kind == Kind::Finish || (task->kind == Kind::Reuse && !task->settled))
            Attach(std::move(task));
        // Bytes gathered meanwhile for this lane go to it now that it is idle.
        if (lane.queue.empty() && filling_ && &LaneOf(filling_->tag) == &lane) {
            QueueFilling();
        }
        freed_.notify_all();
    }
}

void FileWriter::RunHasher()
{
    Scratch scratch;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        hashWork_.wait(hold, [&] { return stopping_ || !hashQueue_.empty(); });
        if (stopping_)
            return; // what is left belongs to files nobody waits for
        PieceJob job = std::move(hashQueue_.front());
        hashQueue_.pop_front();
        HashPiece(job, scratch, hold);
    }
}

void FileWriter::RunInline()
{
    std::unique_ptr<Scratch> scratch;
    std::vector<std::unique_ptr<Task>> batch;
    {
        std::unique_lock<std::mutex> hold(lock_);
        while (!hashQueue_.empty()) {
            if (!scratch)
                scratch = std::make_unique<Scratch>();
            PieceJob job = std::move(hashQueue_.front());
            hashQueue_.pop_front();
            HashPiece(job, *scratch, hold);
        }
        while (!finishing_.empty()) {
            batch.push_back(std::move(finishing_.front()));
            finishing_.pop_front();
        }
    }
    if (!batch.empty())
        FinishBatch(batch);
}

void FileWriter::RunFinisher()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        finishWork_.wait(hold, [&] { return stopping_ || !finishing_.empty(); });
        if (finishing_.empty())
            return;
        // Files that finish close together share the flushes: the first waits a moment for the others.
        finishWork_.wait_until(hold, firstFinishing_ + kFinishGather, [&] { return stopping_; });
        std::vector<std::unique_ptr<Task>> batch;
        while (!finishing_.empty()) {
            batch.push_back(std::move(finishing_.front()));
            finishing_.pop_front();
        }
        finisherBusy_ = true;
        hold.unlock();
        FinishBatch(batch);
        hold.lock();
        finisherBusy_ = false;
        freed_.notify_all();
    }
}

void FileWriter::FinishBatch(std::vector<std::unique_ptr<Task>>& batch)
{
    std::vector<Completion> done;
    // A reused file only takes its digest: it is already durable and named.
    for (auto it = batch.begin(); it != batch.end();) {
        Task& task = **it;
        if (task.kind != Kind::Reuse) {
            ++it;
            continue;
        }
        Completion reused = Made(task.tag, Kind::Reuse, 0, 0, 0);
        reused.size = task.size;
        if (!task.pieces->failed)
            reused.digest = CombinedDigest(task.pieces->digests, PieceCount(task.size));
        struct stat now {};
        // Changed while it was read: the digest may describe neither version.
        if (::fstat(task.fd, &now) != 0 || !SameFile(now, task.pieces->before))
            reused.digest.clear();
        SetDigestAttributes(task.fd, reused.digest, now);
        done.push_back(reused);
        it = batch.erase(it);
    }
    size_t first = done.size();
    done.resize(first + batch.size());
    std::vector<bool> going(batch.size(), true);
    std::map<dev_t, int> devices; // one descriptor of every file system in the batch
    for (size_t i = 0; i < batch.size(); ++i) {
        Task& task = *batch[i];
        Completion& one = done[first + i];
        one.tag = task.tag;
        one.kind = Kind::Finish;
        // A write before it failed: the file is not whole, and keeps its partial name.
        if (task.pieces->writeError != 0) {
            one.error = task.pieces->writeError;
            going[i] = false;
            continue;
        }
        struct stat info {};
        if (::fstat(task.fd, &info) != 0) {
            one.error = errno;
            going[i] = false;
            continue;
        }
        one.size = int64_t(info.st_size);
        if (int64_t(info.st_size) != task.size) {
            one.error = EIO;
            going[i] = false;
            continue;
        }
        if (!task.pieces->failed)
            one.digest = CombinedDigest(task.pieces->digests, PieceCount(task.size));
        SetDigestAttributes(task.fd, one.digest, info);
        devices.emplace(info.st_dev, task.fd);
    }
    // The bytes (and attributes) are durable before the final name appears: one file is flushed by
    // itself, several by one flush of each file system they are on.
    auto flushAll = [&](bool data) {
        if (batch.size() == 1 && going[0]) {
            int fd = data ? batch[0]->fd : batch[0]->folder->Descriptor();
            if (::fsync(fd) != 0 && errno != EINVAL && data) {
                done[first].error = errno;
                going[0] = false;
            }
            return;
        }
        for (const auto& [device, fd] : devices) {
            if (::syncfs(fd) == 0 || !data)
                continue;
            int error = errno;
            for (size_t i = 0; i < batch.size(); ++i)
                if (going[i]) {
                    done[first + i].error = error;
                    going[i] = false;
                }
        }
    };
    if (!batch.empty())
        flushAll(true);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!going[i])
            continue;
        Task& task = *batch[i];
        // The final name appears only now; a link planted under it is replaced, never written through.
        if (!task.folder->Rename(task.dataName, task.name)) {
            done[first + i].error = errno ? errno : EIO;
            going[i] = false;
        }
    }
    if (!batch.empty())
        flushAll(false);
    for (size_t i = 0; i < batch.size(); ++i)
        if (going[i])
            ResumeRecord::Remove(*batch[i]->folder, batch[i]->name);
    bool ring = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        completions_.insert(completions_.end(), done.begin(), done.end());
        ring = Ring();
    }
    if (ring && wake_ && !lanes_.empty())
        wake_();
}

std::vector<FileWriter::Completion> FileWriter::Drain()
{
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Completion> out;
    out.swap(completions_);
    rung_ = false;
    return out;
}

void FileWriter::WaitIdle()
{
    if (lanes_.empty())
        return;
    std::unique_lock<std::mutex> hold(lock_);
    if (filling_) {
        QueueFilling();
    }
    KickLocked();
    // Pieces hashed for files not finishing yet are not waited for: their hash has its own descriptor.
    freed_.wait(hold, [this] {
        for (auto& lane : lanes_)
            if (!lane->queue.empty() || lane->busy)
                return false;
        return waiting_ == 0 && finishing_.empty() && !finisherBusy_ && !filling_;
    });
}

} // namespace qm::engine
