#pragma once
// The network runtime root. Constructed on the worker thread with the shared lock; its start-up fills
// the process-wide slots (TLS, timer list, connection table with its hidden window, collector) and its
// destruction empties them in reverse. TLS is cleaned up last, after every connection that could use it
// is gone, so the runtime can be started again in the same process.

#include "core/kmSmartPtr.h"

// The TLS module plugs its global steps in here (the core does not depend on it).
struct cpTlsHooks {
    void (*globalStartup)() = nullptr; // library and BIO method set-up, first step of start-up
    void (*loadTrust)() = nullptr; // trusted certificates, last step of start-up
    void (*globalCleanup)() = nullptr; // after everything that uses TLS is gone
};

class CDax {
public:
    static void SetTlsHooks(const cpTlsHooks& hooks);
    static const cpTlsHooks& TlsHooks();

    explicit CDax(const kmSmartPtr& sharedLock);
    CDax(const CDax&) = delete;
    CDax& operator=(const CDax&) = delete;
    virtual ~CDax();

    // False when start-up could not make the runtime (no hidden window); nothing is left running then.
    bool IsRunning() const { return m_running; }

private:
    bool m_running = false;
};
