#pragma once
// Reads regular files whole (no link followed) for their digests on threads of its own, so a large file never holds up the library's
// worker loop. Each result comes back on the thread that made the first Read (it must run a message loop:
// the worker), with the library lock held, through the callback given at construction.
//
// A cancelled read, and every read still running when the reader goes, never reaches the callback; the
// destructor stops the threads (a running read stops within one buffer) and waits for them. The threads
// never take the library lock, so the reader may be destroyed with it held.
//
// Owner's thread, library lock held for Read, Cancel and CancelAll.

#include "core/kmSmartPtr.h"
#include "downloadlib/IFileListSession.h"
#include "engine-client/SignedDocument.h"
#include "platform/MessageLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::engine {

class FileDigestReader {
public:
    static constexpr size_t kThreads = 2;

    // The size and digests of the bytes read; nullopt when the file could not be read whole.
    using Digest = std::optional<FileDigests>;
    // ticket: what Read answered.
    using Done = std::function<void(uint64_t ticket, const Digest& digest)>;

    // lock: the library lock, taken around every callback.
    FileDigestReader(const kmSmartPtr& lock, Done done);
    ~FileDigestReader();
    FileDigestReader(const FileDigestReader&) = delete;
    FileDigestReader& operator=(const FileDigestReader&) = delete;

    // Queues a read of the file at path: a ticket (never 0, never reused), or 0 when no thread or message
    // window could be made (the caller then reads the file itself).
    uint64_t Read(const std::string& path, DigestKind kind);
    void Cancel(uint64_t ticket);
    void CancelAll();
    // Reads queued or running whose result has not been handed back.
    size_t Pending() const;

    // Tests: called on a reading thread before each file is read (it may block to hold the read back);
    // empty to remove.
    static void SetReadGateForTesting(std::function<void(const std::string& path)> gate);

private:
    struct State;

    static intptr_t WindowProc(void* user, const platform::Message& message);
    static void ThreadMain(const std::shared_ptr<State>& state);
    void Deliver();

    kmSmartPtr m_lock;
    Done m_done;
    std::shared_ptr<State> m_state;
    platform::WindowHandle m_window = 0;
};

// The digest a check of this signed file reads for: the pieces digest when the list has one.
DigestKind DigestKindFor(const SignedFileExpectation& expected);
// Whether what was read (or vouched for) is the signed file: its size, and the digest the list has.
bool MatchesExpectation(const SignedFileExpectation& expected, const std::optional<FileDigests>& digests);

} // namespace qm::engine
