#include "engine-program/FileWriter.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qm::engine {

FileWriter::FileWriter(int threads, size_t bufferBytes, size_t buffers, std::function<void()> wake)
    : bufferBytes_(bufferBytes), wake_(std::move(wake))
{
    if (threads <= 0)
        return;
    for (size_t i = 0; i < buffers; ++i) {
        auto buffer = std::make_unique<Buffer>();
        buffer->bytes.reset(new char[bufferBytes_]); // not touched until used: no memory until then
        free_.push_back(buffer.get());
        storage_.push_back(std::move(buffer));
    }
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { Run(); });
}

FileWriter::~FileWriter()
{
    WaitIdle();
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void FileWriter::Write(Buffer& buffer)
{
    Completion done{buffer.tag, buffer.offset, buffer.length, 0};
    const char* at = buffer.bytes.get();
    size_t left = buffer.length;
    int64_t offset = buffer.offset;
    while (left > 0) {
        ssize_t n = ::pwrite(buffer.fd, at, left, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            done.error = errno;
            break;
        }
        at += n;
        left -= size_t(n);
        offset += n;
    }
    std::lock_guard<std::mutex> hold(lock_);
    completions_.push_back(done);
}

void FileWriter::Submit(uint64_t tag, int fd, int64_t offset, const char* bytes, size_t length)
{
    if (threads_.empty()) {
        // Written from the caller's bytes: no copy without threads.
        Completion done{tag, offset, length, 0};
        size_t left = length;
        while (left > 0) {
            ssize_t n = ::pwrite(fd, bytes, left, offset);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                done.error = errno;
                break;
            }
            bytes += n;
            left -= size_t(n);
            offset += n;
        }
        completions_.push_back(done);
        return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    while (length > 0) {
        if (filling_ && (filling_->tag != tag || filling_->fd != fd ||
                         filling_->offset + int64_t(filling_->length) != offset || filling_->length == bufferBytes_)) {
            queue_.push_back(filling_);
            filling_ = nullptr;
            work_.notify_one();
        }
        if (!filling_) {
            freed_.wait(hold, [this] { return !free_.empty(); });
            filling_ = free_.back();
            free_.pop_back();
            filling_->tag = tag;
            filling_->fd = fd;
            filling_->offset = offset;
            filling_->length = 0;
        }
        size_t take = std::min(length, bufferBytes_ - filling_->length);
        std::memcpy(filling_->bytes.get() + filling_->length, bytes, take);
        filling_->length += take;
        bytes += take;
        length -= take;
        offset += int64_t(take);
    }
    // A buffer that is not full goes out at once when no writer has work, so bytes never wait for more.
    if (filling_ && queue_.empty() && inFlight_ < int(threads_.size())) {
        queue_.push_back(filling_);
        filling_ = nullptr;
        work_.notify_one();
    }
}

void FileWriter::Run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        work_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        Buffer* buffer = queue_.front();
        queue_.pop_front();
        ++inFlight_;
        hold.unlock();
        Write(*buffer);
        hold.lock();
        --inFlight_;
        free_.push_back(buffer);
        // Bytes gathered meanwhile go to this idle writer.
        if (queue_.empty() && filling_) {
            queue_.push_back(filling_);
            filling_ = nullptr;
        }
        freed_.notify_all();
        if (wake_) {
            hold.unlock();
            wake_();
            hold.lock();
        }
    }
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
    if (threads_.empty())
        return;
    std::unique_lock<std::mutex> hold(lock_);
    if (filling_) {
        queue_.push_back(filling_);
        filling_ = nullptr;
        work_.notify_one();
    }
    freed_.wait(hold, [this] { return queue_.empty() && inFlight_ == 0 && !filling_; });
}

} // namespace qm::engine
