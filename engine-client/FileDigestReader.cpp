/*
 * Computes file digests on worker threads and hands them back through a window message. Read
 * queues a task under a new ticket, ThreadMain takes it, stores the digest and posts the message,
 * and WindowProc then has Deliver pass the results to m_done. Owner and workers share one State
 * under its mutex. The live set decides whether a ticket still counts: cancelling erases it there,
 * and the later stages check it before going on. The last two functions choose which digest a
 * signed file needs and compare the answer.
 */
#include "engine-client/FileDigestReader.h"

#include "core/cpCMutex.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace qm::engine {

namespace {

constexpr uint32_t kDigestsReadyMessage = 0x0400 + 0x51;

std::mutex& GateLock()
{
    static std::mutex lock;
    return lock;
}

std::function<void(const std::string&)>& Gate()
{
    static std::function<void(const std::string&)> gate;
    return gate;
}

std::function<void(const std::string&)> ReadGate()
{
    // Returns a copy, so the gate runs without the lock held and may be replaced meanwhile.
    std::lock_guard<std::mutex> hold(GateLock());
    return Gate();
}

} // namespace

struct FileDigestReader::State {
    struct Task {
        uint64_t ticket = 0;
        std::string path;
        DigestKind kind = DigestKind::kBoth;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue;
    std::unordered_set<uint64_t> live; // queued, running or read and not handed back yet
    std::vector<std::pair<uint64_t, Digest>> results;
    std::vector<std::thread> threads;
    platform::WindowHandle window = 0;
    // Starts at 1 because Read returns 0 for failure.
    uint64_t nextTicket = 1;
    bool stopping = false;

    bool IsLive(uint64_t ticket)
    {
        std::lock_guard<std::mutex> hold(mutex);
        return !stopping && live.count(ticket) != 0;
    }
};

FileDigestReader::FileDigestReader(const kmSmartPtr& lock, Done done)
    : m_lock(lock), m_done(std::move(done)), m_state(std::make_shared<State>())
{
}

// The order matters. Stopping is set under the mutex so that waiting workers see it and running
// reads find their ticket dead. The threads are joined after the mutex is released, since they
// need it to finish. The window goes last, when no worker can post to it any more.
FileDigestReader::~FileDigestReader()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(m_state->mutex);
        m_state->stopping = true;
        m_state->queue.clear();
        m_state->live.clear();
        m_state->results.clear();
        threads.swap(m_state->threads);
    }
    m_state->wake.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    if (m_window != 0)
        platform::DestroyMessageWindow(m_window);
}

uint64_t FileDigestReader::Read(const std::string& path, DigestKind kind)
{
    if (m_window == 0) {
        m_window = platform::CreateMessageWindow(&FileDigestReader::WindowProc, this);
        if (m_window == 0)
            return 0;
        std::lock_guard<std::mutex> hold(m_state->mutex);
        m_state->window = m_window;
    }
    std::lock_guard<std::mutex> hold(m_state->mutex);
    // One more thread while there are more reads than threads, up to the limit.
    if (m_state->threads.size() < kThreads && m_state->live.size() >= m_state->threads.size()) {
        try {
            m_state->threads.emplace_back(&FileDigestReader::ThreadMain, m_state);
        } catch (const std::system_error&) {
            // Without a new thread the existing ones still serve the queue; only having none at
            // all is a failure.
            if (m_state->threads.empty())
                return 0;
        }
    }
    uint64_t ticket = m_state->nextTicket++;
    m_state->live.insert(ticket);
    m_state->queue.push_back(State::Task{ticket, path, kind});
    m_state->wake.notify_one();
    return ticket;
}

void FileDigestReader::SetReadGateForTesting(std::function<void(const std::string& path)> gate)
{
    std::lock_guard<std::mutex> hold(GateLock());
    Gate() = std::move(gate);
}

void FileDigestReader::Cancel(uint64_t ticket)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    // The task or result itself stays where it is and is dropped when a worker or Deliver finds
    // the ticket gone.
    m_state->live.erase(ticket);
}

void FileDigestReader::CancelAll()
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->live.clear();
    m_state->queue.clear();
    m_state->results.clear();
}

size_t FileDigestReader::Pending() const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->live.size();
}

void FileDigestReader::ThreadMain(const std::shared_ptr<State>& state)
{
    for (;;) {
        State::Task task;
        {
            std::unique_lock<std::mutex> hold(state->mutex);
            state->wake.wait(hold, [&] { return state->stopping || !state->queue.empty(); });
            if (state->stopping)
                return;
            task = std::move(state->queue.front());
            state->queue.pop_front();
            if (!state->live.count(task.ticket))
                continue; // cancelled while queued
        }
        if (auto gate = ReadGate())
            gate(task.path);
        bool cancelled = false;
        Digest digest = DigestsOfFile(task.path, task.kind, [&] {
            // The answer is kept so that a read told to stop is never stored as a result.
            cancelled = !state->IsLive(task.ticket);
            return cancelled;
        });
        platform::WindowHandle window = 0;
        {
            std::lock_guard<std::mutex> hold(state->mutex);
            // Checked again because a cancel can arrive after the callback's last call.
            if (cancelled || state->stopping || !state->live.count(task.ticket))
                continue;
            state->results.emplace_back(task.ticket, digest);
            window = state->window;
        }
        platform::PostWindowMessage(window, kDigestsReadyMessage, 0, 0);
    }
}

intptr_t FileDigestReader::WindowProc(void* user, const platform::Message& message)
{
    if (message.msg == kDigestsReadyMessage)
        static_cast<FileDigestReader*>(user)->Deliver();
    return 0;
}

void FileDigestReader::Deliver()
{
    // Held through the callbacks, while the state mutex is released before each one, so m_done may
    // call Read or Cancel without deadlocking on it.
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    std::vector<std::pair<uint64_t, Digest>> ready;
    {
        std::lock_guard<std::mutex> hold(m_state->mutex);
        // Takes all finished results at once, so a later message may find none and do nothing.
        ready.swap(m_state->results);
    }
    // A callback may cancel reads of the same batch: each counts only while still live.
    for (auto& [ticket, digest] : ready) {
        {
            std::lock_guard<std::mutex> hold(m_state->mutex);
            // Erasing is both the check and the hand-over, so a ticket is delivered at most once.
            if (m_state->live.erase(ticket) == 0)
                continue;
        }
        m_done(ticket, digest);
    }
}

DigestKind DigestKindFor(const SignedFileExpectation& expected)
{
    // Must agree with MatchesExpectation, which compares only the pieces when they are expected
    // and otherwise only sha256.
    return expected.pieces ? DigestKind::kPieces : DigestKind::kWhole;
}

bool MatchesExpectation(const SignedFileExpectation& expected, const std::optional<FileDigests>& digests)
{
    // A missing digest never matches, and the size must agree before any hash is compared.
    if (!digests || digests->size != expected.size)
        return false;
    if (expected.pieces)
        return digests->pieces && *digests->pieces == *expected.pieces;
    return digests->sha256 && *digests->sha256 == expected.sha256;
}

} // namespace qm::engine
