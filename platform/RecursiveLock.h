#pragma once
// A lock its owner thread may take again while holding it; it is free once every lock has been matched
// by an unlock. Meets the standard Lockable requirements, so std::lock_guard and std::unique_lock work.

#include <mutex>

namespace qm::platform {

class RecursiveLock {
public:
    RecursiveLock() = default;
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    // Never blocks: true when the caller now holds the lock (always true for its owner).
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

} // namespace qm::platform
