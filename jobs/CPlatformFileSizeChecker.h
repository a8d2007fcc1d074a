#pragma once
// The direct downloader's size check of one job: every file whose size is unknown is probed with a GET
// whose response header gives its Content-Length (at most five probes at once, three attempts per
// alternative URL each), and a file is refused when the file system of its folder does not have more
// free bytes than its size. The result, or the first failure, goes to the listener. Sizes whose sum
// does not fit in 64 bits fail the check (517), never wrap. A verified file (its record carries what the
// publisher signed) whose answer gives another size than the signed one fails the check (517) with its
// URL text. A verified file whose complete signed copy is already here (its record says so) is not probed.
//
// Owned by the downloader's run record; worker thread, library lock held by the caller. Clear the
// listener before deleting a checker from outside its callbacks; a listener may delete it from inside
// them (nothing of the checker is touched after the call).

#include "core/kmSmartPtr.h"
#include "jobs/ICheckerEventListener.h"
#include "jobs/IPlatformFileSizeCheckSessionEventListener.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CPlatformFileSizeCheckSession;
struct JobFileRecord;

class CPlatformFileSizeChecker : public IPlatformFileSizeCheckSessionEventListener {
public:
    static constexpr size_t kMaxActiveProbes = 5;

    // Free bytes this user can write on the file system that holds a folder; 0 when unknown.
    using FreeBytesSource = std::function<uint64_t(const std::string& folder)>;

    // listener: not owned; user: handed back on every listener call; lock: the library lock.
    CPlatformFileSizeChecker(ICheckerEventListener* listener, void* user, const kmSmartPtr& lock);
    CPlatformFileSizeChecker(const CPlatformFileSizeChecker&) = delete;
    CPlatformFileSizeChecker& operator=(const CPlatformFileSizeChecker&) = delete;
    ~CPlatformFileSizeChecker() override;

    void SetListener(ICheckerEventListener* listener, void* user);
    // Replaces the free-space measurement (tests); null restores the file-system query.
    void SetFreeBytesSource(FreeBytesSource source);

    // Checks the job's files (a job's Files()); reports at once when every size is known already.
    void Start(const std::vector<std::unique_ptr<JobFileRecord>>& files);

    // Inspection.
    size_t ActiveProbes() const { return m_active.size(); }
    size_t PeakActiveProbes() const { return m_peakActive; }
    size_t PendingFiles() const { return m_pending.size(); }

    // IPlatformFileSizeCheckSessionEventListener
    void OnSizeProbeDone(CPlatformFileSizeCheckSession* probe) override;
    void OnSizeProbeFailed(CPlatformFileSizeCheckSession* probe, int32_t code, const char* text) override;

private:
    // Starts probes up to the limit; reports the result once every pending file has its size.
    void Probe();
    // Adds a file of known size to a result; false when a sum would not fit in 64 bits.
    static bool Add(PlatformSizeResult& result, const JobFileRecord& file);
    // The sizes add up to more than 64 bits hold: the check fails with 517 and the file's URL text.
    void FailTotal(const JobFileRecord& file);
    void DeleteRetiredProbes();

    ICheckerEventListener* m_listener; // not owned
    void* m_user;
    kmSmartPtr m_lock;
    FreeBytesSource m_freeBytes;

    int32_t m_nextIndex = 0;
    int32_t m_finished = 0;
    std::vector<std::unique_ptr<JobFileRecord>> m_pending;
    std::vector<std::unique_ptr<CPlatformFileSizeCheckSession>> m_active;
    // Finished probes, kept until no callback of theirs can be on the stack.
    std::vector<std::unique_ptr<CPlatformFileSizeCheckSession>> m_retired;
    PlatformSizeResult m_known; // the files whose size was known before the check
    size_t m_peakActive = 0;
    int32_t m_callbackDepth = 0;
    bool m_reported = false;
    // Expires with the checker: a call that may delete it checks this before going on.
    std::shared_ptr<bool> m_life = std::make_shared<bool>(true);
};
