#include "downloadlib/CDownloadLibThread.h"

#include "core/cpCMutex.h"
#include "downloadlib/CJobManager.h"
#include "downloadlib/ServiceLog.h"
#include "downloadlib/TessloadLib.h"
#include "platform/Event.h"

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

namespace {

std::atomic<CDownloadLibThread*> g_instance{nullptr};

} // namespace

struct CDownloadLibThread::Shared {
    // 1 while the worker's loop may dispatch.
    std::atomic<int> runFlag{0};
    // Set by the worker before it signals `started`; null when it could not be built.
    std::atomic<CJobManager*> jobManager{nullptr};
};

CDownloadLibThread::CDownloadLibThread() : m_shared(std::make_shared<Shared>()) {}

CDownloadLibThread* CDownloadLibThread::Instance()
{
    return g_instance.load(std::memory_order_acquire);
}

int CDownloadLibThread::Initialize(qm::platform::WindowHandle window)
{
    if (g_instance.load(std::memory_order_acquire))
        return DLR_ALREADY_INITIALIZED;
    auto* library = new CDownloadLibThread();
    CDownloadLibThread* none = nullptr;
    if (!g_instance.compare_exchange_strong(none, library, std::memory_order_acq_rel)) {
        delete library;
        return DLR_ALREADY_INITIALIZED;
    }

    std::shared_ptr<Shared> shared = library->m_shared;
    // Shared with the worker, which may signal it after this wait has given up.
    std::shared_ptr<qm::platform::Event> started = qm::platform::Event::Create();
    shared->runFlag.store(1);

    int result = DLR_FAILED;
    if (library->m_thread.Start([shared, started] { WorkerMain(shared, started); })) {
        library->m_threadId = library->m_thread.Id();
        if (started->WaitFor(kStartTimeoutMs)) {
            library->m_jobManager = shared->jobManager.load();
            // The worker signals while it holds the lock: Initialize takes it, so it waits until the
            // worker is done with the manager.
            if (library->m_jobManager)
                result = library->m_jobManager->Initialize(window);
        }
    }
    started.reset();

    if (result == DLR_OK)
        WriteLog("[TessloadLib] Initialize");
    else
        WriteLogF("[TessloadLib] Initialize Failed : %d", result);
    return result;
}

void CDownloadLibThread::Finalize()
{
    WriteLog("[TessloadLib] Finalize Begin");
    // Entries see "not initialised" from here on, not an instance being torn down.
    delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
    WriteLog("[TessloadLib] Finalize End");
}

CDownloadLibThread::~CDownloadLibThread()
{
    WaitForReports();
    m_shared->runFlag.store(0);
    if (m_threadId != 0)
        qm::platform::PostQuit(m_threadId, 0);
    bool ended = m_thread.JoinFor(kStopTimeoutMs);
    if (!ended) {
        WriteLog("[TessloadLib] Force TerminateThread");
        m_thread.Abandon();
    }
    WriteLog("[TessloadLib] Destroy JobManager");
    // The worker may have built a job manager after a start-up wait gave up: that one goes too. An
    // abandoned worker's manager stays: its lock may be held for ever.
    CJobManager* jobManager = m_shared->jobManager.exchange(nullptr);
    if (ended)
        delete jobManager;
    m_jobManager = nullptr;
}

void CDownloadLibThread::WaitForReports()
{
    // A host that quits right after a job ended would otherwise take the job's reports down with it.
    CJobManager* jobManager = m_shared->jobManager.load();
    if (!jobManager || m_threadId == 0)
        return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReportWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Never wait on the lock itself: a worker stuck while holding it must not hold up the host.
        cpCMutex* lock = jobManager->Mutex();
        if (lock && lock->TryLock()) {
            bool delivering = jobManager->IsDeliveringReports();
            lock->Unlock();
            if (!delivering)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CDownloadLibThread::WorkerMain(const std::shared_ptr<Shared>& shared,
                                    const std::shared_ptr<qm::platform::Event>& started)
{
    // The queue exists before anything can be posted to it; a quit posted before that finds the run flag
    // already cleared below.
    qm::platform::EnsureMessageQueue();

    kmSmartPtr lock;
    lock.Create(KM_CLSID_MUTEX);
    cpCMutex* mutex = lock.As<cpCMutex>();
    if (mutex) {
        mutex->Lock();
        auto* jobManager = new (std::nothrow) CJobManager(lock);
        if (jobManager && !jobManager->IsRuntimeRunning()) {
            // Without its runtime (the process already runs one, or the system refused its window) the
            // manager could never download: the start fails.
            delete jobManager;
            jobManager = nullptr;
        }
        shared->jobManager.store(jobManager);
        started->Set();
        mutex->Unlock();
    } else {
        started->Set();
    }

    qm::platform::Message message;
    if (shared->runFlag.load() != 0 && qm::platform::GetMessage(message)) {
        // A message taken after the flag was cleared is dropped.
        while (shared->runFlag.load() != 0) {
            qm::platform::DispatchMessage(message);
            if (!qm::platform::GetMessage(message))
                break;
        }
    }
    // The runtime's own teardown (with the job manager, on the finalising thread) cleans up TLS once
    // nothing uses it any more; nothing else is left to clean up here.
    WriteLog("[TessloadLib] Exit GetMessage Loop");
    lock.Reset();
}
