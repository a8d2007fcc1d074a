/*
 * Brings up the process-wide services in order and takes them down again, undoing the earlier
 * steps when the connection table cannot start. m_running marks the object that completed the
 * start-up, so the destructor of any other does nothing. SetTlsHooks has to be called before
 * construction, because the constructor reads the hooks at once.
 */
#include "core/CDax.h"

#include "core/cpCQoS.h"
#include "core/cpCTimerList.h"
#include "core/kmCGarbageCollector.h"

namespace {
cpTlsHooks g_tls;
// Set only once globalStartup has run, so globalCleanup is not called without it.
bool g_tlsStarted = false;
} // namespace

void CDax::SetTlsHooks(const cpTlsHooks& hooks)
{
    g_tls = hooks;
}

const cpTlsHooks& CDax::TlsHooks()
{
    return g_tls;
}

namespace {
void CleanupTls()
{
    if (g_tlsStarted && g_tls.globalCleanup)
        g_tls.globalCleanup();
    g_tlsStarted = false;
}
} // namespace

CDax::CDax(const kmSmartPtr& sharedLock)
{
    if (g_tls.globalStartup && !g_tlsStarted) {
        g_tls.globalStartup();
        g_tlsStarted = true;
    }
    // One runtime per process: a second one starts nothing and must not touch the first one's slots.
    if (cpCTimerList::Instance() || cpCQoS::Instance())
        return;
    cpCTimerList::Startup(sharedLock);
    if (!cpCQoS::Startup(sharedLock)) {
        cpCTimerList::Shutdown();
        CleanupTls();
        return;
    }
    auto* collector = new kmCGarbageCollector();
    collector->Init();
    kmCGarbageCollector::SetInstance(collector);
    if (g_tls.loadTrust)
        g_tls.loadTrust();
    m_running = true;
}

CDax::~CDax()
{
    if (!m_running)
        return;
    if (kmCGarbageCollector* collector = kmCGarbageCollector::Current()) {
        kmCGarbageCollector::SetInstance(nullptr);
        collector->Shutdown();
        delete collector;
    }
    cpCQoS::Shutdown();
    cpCTimerList::Shutdown();
    CleanupTls();
}
