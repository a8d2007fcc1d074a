#pragma once
// The shared lock: recursive, so the timer procedure can hold it while timer callbacks take it again.

#include "core/kmIUnknown.h"

#include "platform/RecursiveLock.h"

class cpCMutex : public kmTRefCounted<kmIUnknown> {
public:
    static kmIUnknown* CreateInstance() { return new cpCMutex(); }

    virtual kmResult SetOwner(void* owner);
    virtual kmResult Lock();
    virtual kmResult Unlock();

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
