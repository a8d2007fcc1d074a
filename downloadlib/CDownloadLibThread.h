#pragma once
// The library instance: at most one per process. It owns the worker thread, which creates the library
// lock, builds the job manager (and with it the network runtime) and then only pumps its message loop,
// and the job manager, which the instance destroys on the finalising thread once the worker has ended.
//
// A worker that does not end within 3000 ms of its quit message is abandoned: it keeps what it uses
// alive by itself, and its job manager is left undestroyed (the lock may be owned by a dead thread).

#include "platform/MessageLoop.h"
#include "platform/Thread.h"
#include "platform/ThreadId.h"

#include <memory>

class CJobManager;
namespace qm::platform {
class Event;
}

class CDownloadLibThread {
public:
    static constexpr int kStartTimeoutMs = 3000;
    static constexpr int kStopTimeoutMs = 3000;
    // How long Finalize lets reports of ended jobs reach their receiver.
    static constexpr int kReportWaitMs = 3000;

    // DownloadLibInitialize and DownloadLibFinalize.
    static int Initialize(qm::platform::WindowHandle window);
    static void Finalize();

    // The instance, or null while the library is not initialised.
    static CDownloadLibThread* Instance();

    // Null after a failed start.
    CJobManager* JobManager() const { return m_jobManager; }

    CDownloadLibThread(const CDownloadLibThread&) = delete;
    CDownloadLibThread& operator=(const CDownloadLibThread&) = delete;
    // Quits the worker, waits for it and destroys the job manager.
    virtual ~CDownloadLibThread();

private:
    // What the worker uses: shared, so an abandoned worker never touches a freed instance.
    struct Shared;

    void WaitForReports();

    CDownloadLibThread();
    static void WorkerMain(const std::shared_ptr<Shared>& shared, const std::shared_ptr<qm::platform::Event>& started);

    CJobManager* m_jobManager = nullptr;
    qm::platform::Thread m_thread;
    std::shared_ptr<Shared> m_shared;
    qm::platform::ThreadId m_threadId = 0;
};
