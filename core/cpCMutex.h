#pragma once
// The shared lock: recursive, so the timer procedure can hold it while timer callbacks take it again.
// Its holders are copied on every thread before the lock is taken, so its count is interlocked.

#include "core/kmIUnknown.h"

#include "platform/RecursiveLock.h"

class cpCMutex : public kmTAtomicRefCounted<kmIUnknown> {
public:
    static kmIUnknown* CreateInstance() { return new cpCMutex(); }

    kmResult QueryInterface(uint32_t, void** out) override
    {
        if (out)
            *out = nullptr;
        return KM_E_NOINTERFACE;
    }

    virtual kmResult SetOwner(void* owner);
    virtual kmResult Lock();
    virtual kmResult Unlock();

    // Never waits: true when the caller now holds the lock (it must Unlock).
    bool TryLock() { return m_section.try_lock(); }

    void* Owner() const { return m_owner; }

protected:
    cpCMutex() = default;

private:
    qm::platform::RecursiveLock m_section;
    void* m_owner = nullptr;
};

// Locks a cpCMutex held in a kmSmartPtr (or nothing, for an empty holder) for one scope.
class cpCLockGuard {
public:
    explicit cpCLockGuard(cpCMutex* mutex) : m_mutex(mutex)
    {
        if (m_mutex)
            m_mutex->Lock();
    }
    ~cpCLockGuard()
    {
        if (m_mutex)
            m_mutex->Unlock();
    }
    cpCLockGuard(const cpCLockGuard&) = delete;
    cpCLockGuard& operator=(const cpCLockGuard&) = delete;

private:
    cpCMutex* m_mutex;
};
