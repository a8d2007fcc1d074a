#include "engine-program/FileWriter.h"

#include "platform/Folder.h"

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace qm::engine {

struct FileWriter::Hashing {
    Hashing() : context(EVP_MD_CTX_new()) { ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1; }
    ~Hashing() { EVP_MD_CTX_free(context); }
    Hashing(const Hashing&) = delete;
    Hashing& operator=(const Hashing&) = delete;

    void Update(const char* bytes, size_t length)
    {
        ok = ok && EVP_DigestUpdate(context, bytes, length) == 1;
        hashed += int64_t(length);
    }
    // Hashes what the file holds from the prefix's end up to `end`, read back: mapped a MiB at a
    // time (no copy, and few pages held at once), read when the file cannot be mapped.
    void ReadBack(int fd, int64_t end)
    {
        static const int64_t page = ::sysconf(_SC_PAGESIZE);
        constexpr int64_t kWindow = 1 << 20;
        while (ok && hashed < end) {
            int64_t base = hashed - hashed % page;
            size_t span = size_t(std::min(end - base, kWindow));
            void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, off_t(base));
            if (map == MAP_FAILED)
                break;
            ::madvise(map, span, MADV_SEQUENTIAL);
            Update(static_cast<const char*>(map) + (hashed - base), size_t(base + int64_t(span) - hashed));
            ::munmap(map, span);
        }
        if (!ok || hashed >= end)
            return;
        std::vector<char> chunk(std::min<int64_t>(end - hashed, 1 << 20));
        while (ok && hashed < end) {
            ssize_t n =
                ::pread(fd, chunk.data(), size_t(std::min<int64_t>(end - hashed, int64_t(chunk.size()))), hashed);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            Update(chunk.data(), size_t(n));
        }
    }

    EVP_MD_CTX* context;
    bool ok = false;
    int64_t hashed = 0; // [0, hashed) is in the digest
    RangeSet written; // written beyond the prefix
};

namespace {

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

// Sets both attributes or neither: a digest without the identity it describes is worth nothing.
void SetDigestAttributes(int fd, const std::string& digest, const struct stat& info)
{
    if (digest.empty())
        return;
    std::string identity = std::to_string(int64_t(info.st_size)) + " " +
                           std::to_string(int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
    if (::fsetxattr(fd, kDigestAttribute, digest.data(), digest.size(), 0) != 0 ||
        ::fsetxattr(fd, kIdentityAttribute, identity.data(), identity.size(), 0) != 0) {
        ::fremovexattr(fd, kDigestAttribute);
        ::fremovexattr(fd, kIdentityAttribute);
    }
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
        lane->hasher = std::thread([this, one] { RunHasher(*one); });
    }
    finisher_ = std::thread([this] { RunFinisher(); });
}

FileWriter::~FileWriter()
{
    WaitIdle();
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    for (auto& lane : lanes_) {
        lane->work.notify_all();
        lane->hashWork.notify_all();
    }
    finishWork_.notify_all();
    for (auto& lane : lanes_) {
        lane->thread.join();
        lane->hasher.join();
    }
    if (finisher_.joinable())
        finisher_.join();
}

bool FileWriter::HasRoom(size_t length) const
{
    if (lanes_.empty())
        return true;
    std::lock_guard<std::mutex> hold(lock_);
    return free_.size() >= (length + bufferBytes_ - 1) / bufferBytes_ + 1;
}

void FileWriter::Queue(std::unique_ptr<Task> task)
{
    Lane& lane = LaneOf(task->tag);
    lane.queue.push_back(std::move(task));
    lane.work.notify_one();
}

void FileWriter::Post(const Completion& completion)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        completions_.push_back(completion);
    }
    if (wake_ && !lanes_.empty())
        wake_();
}

void FileWriter::Submit(uint64_t tag, int fd, int64_t offset, const char* bytes, size_t length)
{
    if (lanes_.empty()) {
        // Written from the caller's bytes: no copy without threads.
        Completion done = Made(tag, Kind::Write, offset, length, WriteAll(fd, bytes, length, offset));
        if (done.error == 0)
            Hash(syncLane_, tag, fd, offset, bytes, length);
        std::lock_guard<std::mutex> hold(lock_);
        completions_.push_back(done);
        return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    while (length > 0) {
        if (filling_ && (filling_->tag != tag || filling_->fd != fd ||
                         filling_->offset + int64_t(filling_->buffer->length) != offset ||
                         filling_->buffer->length == bufferBytes_)) {
            Queue(std::move(fillingOwner_));
            filling_ = nullptr;
        }
        if (!filling_) {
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
        Queue(std::move(fillingOwner_));
        filling_ = nullptr;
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
    if (lanes_.empty()) {
        Do(syncLane_, *task);
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (filling_ && filling_->tag == tag) {
        Queue(std::move(fillingOwner_));
        filling_ = nullptr;
    }
    Queue(std::move(task));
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
        Do(syncLane_, *task);
        std::vector<std::unique_ptr<Task>> batch;
        batch.push_back(std::move(task));
        FinishBatch(batch);
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (filling_ && filling_->tag == tag) {
        Queue(std::move(fillingOwner_));
        filling_ = nullptr;
    }
    Queue(std::move(task));
}

void FileWriter::Forget(uint64_t tag)
{
    auto task = std::make_unique<Task>();
    task->kind = Kind::Write;
    task->tag = tag;
    task->forget = true;
    if (lanes_.empty()) {
        syncLane_.hashes.erase(tag);
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (filling_ && filling_->tag == tag) {
        Queue(std::move(fillingOwner_));
        filling_ = nullptr;
    }
    Queue(std::move(task));
}

void FileWriter::Hash(Lane& lane, uint64_t tag, int fd, int64_t offset, const char* bytes, size_t length)
{
    std::unique_ptr<Hashing>& state = lane.hashes[tag];
    if (!state)
        state = std::make_unique<Hashing>();
    int64_t end = offset + int64_t(length);
    if (bytes && offset <= state->hashed && end > state->hashed)
        state->Update(bytes + (state->hashed - offset), size_t(end - state->hashed));
    else if (end > state->hashed)
        state->written.Add(std::max(offset, state->hashed), end);
    // Pieces that came early join the prefix once it reaches them.
    auto gap = state->written.FirstGap(state->hashed, INT64_MAX);
    if (gap.first > state->hashed)
        state->ReadBack(fd, gap.first);
}

std::string FileWriter::Digest(Lane& lane, uint64_t tag, int fd, int64_t size)
{
    std::unique_ptr<Hashing> state = std::move(lane.hashes[tag]);
    lane.hashes.erase(tag);
    if (!state)
        state = std::make_unique<Hashing>();
    if (state->hashed > size)
        return {};
    state->ReadBack(fd, size);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!state->ok || EVP_DigestFinal_ex(state->context, digest, &length) != 1)
        return {};
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

void FileWriter::Do(Lane& lane, Task& task)
{
    if (task.forget) {
        if (lanes_.empty())
            lane.hashes.erase(task.tag);
        return;
    }
    switch (task.kind) {
    case Kind::Write:
        break; // the threads' writes go through Write, the synchronous ones never come here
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
    case Kind::Finish:
        if (lanes_.empty())
            task.digest = Digest(lane, task.tag, task.fd, task.size);
        break; // else the hasher takes the digest
    }
}

void FileWriter::Write(Lane& lane, Task& task)
{
    if (writeDelayMs_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(writeDelayMs_));
    Buffer& buffer = *task.buffer;
    Completion done = Made(task.tag, Kind::Write, task.offset, buffer.length,
                           WriteAll(task.fd, buffer.bytes.get(), buffer.length, task.offset));
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (done.error == 0) {
            lane.hashQueue.push_back(HashTask{task.tag, task.fd, task.offset, buffer.length, false, nullptr});
            lane.hashWork.notify_one();
        }
        free_.push_back(task.buffer);
        task.buffer = nullptr;
        freed_.notify_all();
    }
    Post(done);
}

void FileWriter::RunLane(Lane& lane)
{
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
            Write(lane, *task);
        else
            Do(lane, *task);
        hold.lock();
        lane.busy = false;
        if (task->forget || task->kind == Kind::Finish) {
            HashTask next{task->tag, task->fd, 0, 0, task->forget, nullptr};
            if (task->kind == Kind::Finish)
                next.finish = std::move(task);
            lane.hashQueue.push_back(std::move(next));
            lane.hashWork.notify_one();
        }
        // Bytes gathered meanwhile for this lane go to it now that it is idle.
        if (lane.queue.empty() && filling_ && &LaneOf(filling_->tag) == &lane) {
            Queue(std::move(fillingOwner_));
            filling_ = nullptr;
        }
        freed_.notify_all();
    }
}

void FileWriter::RunHasher(Lane& lane)
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        lane.hashWork.wait(hold, [&] { return stopping_ || !lane.hashQueue.empty(); });
        if (lane.hashQueue.empty())
            return;
        HashTask task = std::move(lane.hashQueue.front());
        lane.hashQueue.pop_front();
        lane.hashBusy = true;
        hold.unlock();
        if (task.forget)
            lane.hashes.erase(task.tag);
        else if (task.finish)
            task.finish->digest = Digest(lane, task.tag, task.fd, task.finish->size);
        else
            Hash(lane, task.tag, task.fd, task.offset, nullptr, task.length);
        hold.lock();
        lane.hashBusy = false;
        if (task.finish) {
            finishing_.push_back(std::move(task.finish));
            finishWork_.notify_one();
        }
        freed_.notify_all();
    }
}

void FileWriter::RunFinisher()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        finishWork_.wait(hold, [&] { return stopping_ || !finishing_.empty(); });
        if (finishing_.empty())
            return;
        // Every file waiting now shares the flushes.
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
    std::vector<Completion> done(batch.size());
    std::vector<bool> going(batch.size(), true);
    std::map<dev_t, int> devices; // one descriptor of every file system in the batch
    for (size_t i = 0; i < batch.size(); ++i) {
        Task& task = *batch[i];
        done[i].tag = task.tag;
        done[i].kind = Kind::Finish;
        struct stat info {};
        if (::fstat(task.fd, &info) != 0) {
            done[i].error = errno;
            going[i] = false;
            continue;
        }
        done[i].size = int64_t(info.st_size);
        if (int64_t(info.st_size) != task.size) {
            done[i].error = EIO;
            going[i] = false;
            continue;
        }
        SetDigestAttributes(task.fd, task.digest, info);
        done[i].digest = task.digest;
        devices.emplace(info.st_dev, task.fd);
    }
    // The bytes (and attributes) are durable before the final name appears: one file is flushed by
    // itself, several by one flush of each file system they are on.
    auto flushAll = [&](bool data) {
        if (batch.size() == 1 && going[0]) {
            int fd = data ? batch[0]->fd : batch[0]->folder->Descriptor();
            if (::fsync(fd) != 0 && errno != EINVAL && data) {
                done[0].error = errno;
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
                    done[i].error = error;
                    going[i] = false;
                }
        }
    };
    flushAll(true);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!going[i])
            continue;
        Task& task = *batch[i];
        // The final name appears only now; a link planted under it is replaced, never written through.
        if (!task.folder->Rename(task.dataName, task.name)) {
            done[i].error = errno ? errno : EIO;
            going[i] = false;
        }
    }
    flushAll(false);
    for (size_t i = 0; i < batch.size(); ++i)
        if (going[i])
            ResumeRecord::Remove(*batch[i]->folder, batch[i]->name);
    if (lanes_.empty()) {
        std::lock_guard<std::mutex> hold(lock_);
        completions_.insert(completions_.end(), done.begin(), done.end());
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        completions_.insert(completions_.end(), done.begin(), done.end());
    }
    if (wake_)
        wake_();
}

std::vector<FileWriter::Completion> FileWriter::Drain()
{
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Completion> out;
    out.swap(completions_);
    return out;
}

void FileWriter::WaitIdle()
{
    if (lanes_.empty())
        return;
    std::unique_lock<std::mutex> hold(lock_);
    if (filling_) {
        Queue(std::move(fillingOwner_));
        filling_ = nullptr;
    }
    freed_.wait(hold, [this] {
        for (auto& lane : lanes_)
            if (!lane->queue.empty() || lane->busy || !lane->hashQueue.empty() || lane->hashBusy)
                return false;
        return finishing_.empty() && !finisherBusy_ && !filling_;
    });
}

} // namespace qm::engine
