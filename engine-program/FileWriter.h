#pragma once
// Positioned writes done by a few writer threads, so that on a fast line the copy into the file runs on
// other cores than the one reading the sockets. Bytes are copied into a bounded pool of buffers (a full
// pool makes Submit wait for a writer); consecutive bytes for the same place are gathered into one
// write. Each finished write comes back as a completion, drained by the owner's thread, so a range
// counts as written only once it is. With no threads every write is done at once in Submit.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::engine {

class FileWriter {
public:
    struct Completion {
        uint64_t tag = 0; // the owner's name for the file
        int64_t offset = 0;
        size_t length = 0;
        int error = 0; // errno of a failed write, 0 when every byte is written
    };

    // threads 0: synchronous. wake: called from a writer thread when completions wait (may be empty).
    FileWriter(int threads, size_t bufferBytes, size_t buffers, std::function<void()> wake);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void Submit(uint64_t tag, int fd, int64_t offset, const char* bytes, size_t length);
    // The completions so far, in no particular order.
    std::vector<Completion> Drain();
    // Waits until every write submitted so far is done (their completions stay for Drain).
    void WaitIdle();

private:
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        size_t length = 0;
        uint64_t tag = 0;
        int fd = -1;
        int64_t offset = 0;
    };

    void Run();
    void Write(Buffer& buffer);
    void Post(Buffer* buffer);

    size_t bufferBytes_;
    std::function<void()> wake_;
    std::mutex lock_;
    std::condition_variable work_; // a buffer is queued, or the writer ends
    std::condition_variable freed_; // a buffer is free again, or nothing is in flight
    std::vector<std::unique_ptr<Buffer>> storage_;
    std::vector<Buffer*> free_;
    std::deque<Buffer*> queue_;
    Buffer* filling_ = nullptr; // gathers bytes until it is full or the next ones go elsewhere
    int inFlight_ = 0; // buffers taken by a writer
    std::vector<Completion> completions_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace qm::engine
