#pragma once
// The library's central object. It owns the network runtime, the two job downloaders, the file-list
// session, the size checker and every job, and listens to all of them: what they report leaves it as
// host events. Each library entry reaches one operation below, which takes the library lock.
//
// Built on the worker thread (with the lock held), initialised and destroyed on the host's thread.
// Downloaders: the engine downloader while it exists, else the direct one. Once the engine has failed
// (OnEngineLost) the engine downloader is dropped for good and every running job moves to the direct one.

#include "core/kmSmartPtr.h"
#include "downloadlib/CJob.h"
#include "downloadlib/IContentLengthCheckerEventListener.h"
#include "downloadlib/IDataDownloadSessionEventListener.h"
#include "downloadlib/IJobDownloadEventListener.h"
#include "downloadlib/TessloadLib.h"
#include "platform/MessageLoop.h"

#include <cstdint>
#include <memory>
#include <vector>

class CDax;
class CJobDownloader;
class IFileListSession;
class IJobManagerFactory;
class ISizeChecker;
class cpCMutex;

class CJobManager : public IJobDownloadEventListener,
                    public IDataDownloadSessionEventListener,
                    public IContentLengthCheckerEventListener {
public:
    // Takes its own reference to the lock and starts the runtime; call with the lock held, on the thread
    // whose loop is to run the runtime.
    explicit CJobManager(const kmSmartPtr& lock);
    CJobManager(const CJobManager&) = delete;
    CJobManager& operator=(const CJobManager&) = delete;
    // Under the lock: the jobs, the engine downloader, the direct downloader, the file-list session, the
    // size checker, the runtime.
    ~CJobManager() override;

    // The factory that later job managers use (null: none). Any thread.
    static void SetFactory(std::shared_ptr<IJobManagerFactory> factory);

    // False when the runtime could not start: the manager is then of no use.
    bool IsRuntimeRunning() const;

    // Stores the host's window and creates the engine downloader, then the direct downloader; DLR_OK.
    int Initialize(qm::platform::WindowHandle window);

    // The library entries.
    int RequestFileList();
    int GetFileListSize(int64_t* size);
    int GetFileListData(DownloadLibFileListData* data);
    int AddSizeCheckUrl(const char* url);
    int StartSizeCheck();
    int64_t GetCheckedTotalSize();
    int ApplyServiceName();
    int CreateJob(DownloadLibJob* job);
    int AddFile(DownloadLibJob job, const char* url, const char* folder);
    int StartJob(DownloadLibJob job);
    int StopJob(DownloadLibJob job);
    int DeleteJob(DownloadLibJob job);
    int MarkFirstStart(DownloadLibJob job);
    int SetResume(DownloadLibJob job, int resume);
    int GetRemainingSize(DownloadLibJob job, int64_t* bytes);
    int GetSizeNotice(DownloadLibJob job, DownloadLibSizeNotice* notice);
    int GetJobProgress(DownloadLibJob job, DownloadLibJobProgress* progress);
    int GetFileDone(DownloadLibJob job, DownloadLibFileDone* record);
    int GetJobResult(DownloadLibJob job, DownloadLibJobResult* result);
    int GetMessageLength(DownloadLibJob job, int32_t* length);
    int GetMessage(DownloadLibJob job, DownloadLibJobMessage* message);
    int GetEngineInfo(DownloadLibJob job, DownloadLibEngineInfo* info);

    // IJobDownloadEventListener
    void OnEngineFileSize(const char* url, int64_t size) override;
    void OnEngineFileProgress(const char* url, int64_t bytes) override;
    void OnEngineReady() override;
    void OnEngineUpdateFailed() override;
    void OnEngineLost() override;
    void OnJobReturned(CJob* job) override;
    void OnPathDenied(int32_t kind) override;
    void OnEngineStatus(int32_t value) override;
    void OnEngineNotUsed(const char* why) override;

    // IDataDownloadSessionEventListener
    void OnDataDownloaded(const char* buffer, int64_t size) override;
    void OnDataDownloadFailed(int32_t reason) override;
    void OnDataDownloadTick() override;

    // IContentLengthCheckerEventListener
    void OnSizeCheckDone(int64_t total) override;
    void OnSizeCheckFailed(const char* url) override;
    void OnSizeCheckUnreachable() override;

    // The callback that jobs created from now on copy (null: none).
    void SetNotificationCallback(DownloadLibCallback callback, int32_t user);

    // Inspection; the lock must be held.
    cpCMutex* Mutex() const { return m_mutex; }
    CJob* FindJob(DownloadLibJob handle) const;
    CJobDownloader* EngineDownloader() const { return m_engineDownloader.get(); }
    CJobDownloader* DirectDownloader() const { return m_directDownloader.get(); }
    // Call with the lock held.
    bool IsDeliveringReports() const;
    size_t JobCount() const { return m_jobs.size(); }
    const char* EngineFileUrl() const { return m_engineFileUrl; }
    int64_t EngineFileSize() const { return m_engineFileSize; }
    int64_t EngineFileBytes() const { return m_engineFileBytes; }
    int32_t EngineStatus() const { return m_engineStatus; }
    int32_t EngineStatusMark() const { return m_engineStatusMark; }

private:
    static intptr_t WindowProc(void* user, const qm::platform::Message& message);
    void RaiseEvent(int32_t code, void* object);
    bool IsOwnJob(const CJob* job) const;
    // The downloader new jobs go to.
    CJobDownloader* PreferredDownloader() const;
    // Drops the engine downloader for good (it may be inside one of its own callbacks).
    void RetireEngineDownloader();
    // Engine first, then direct; null when neither holds the job.
    CJobDownloader* DownloaderHolding(const CJob* job) const;
    void DeleteRetiredDownloaders();

    std::unique_ptr<CJobDownloader> m_directDownloader;
    std::unique_ptr<CJobDownloader> m_engineDownloader;
    kmSmartPtr m_lock;
    cpCMutex* m_mutex;
    std::unique_ptr<CDax> m_dax;
    std::unique_ptr<IFileListSession> m_fileListSession;
    std::unique_ptr<ISizeChecker> m_sizeChecker;
    std::vector<std::unique_ptr<CJob>> m_jobs;
    int32_t m_nextJobNumber = 0;
    DownloadLibCallback m_callback = nullptr;
    qm::platform::WindowHandle m_window = 0;
    int32_t m_user = 0;
    char m_engineFileUrl[1024] = {};
    int64_t m_engineFileSize = 0;
    int64_t m_engineFileBytes = 0;
    int32_t m_engineStatus = 0;
    int32_t m_engineStatusMark = 0;
    char m_directReason[256] = {};

    std::shared_ptr<IJobManagerFactory> m_factory;
    // Engine downloaders dropped while one of their own callbacks may still be running; deleted from the
    // worker's loop (a posted message) or with the manager.
    std::vector<std::unique_ptr<CJobDownloader>> m_retiredDownloaders;
    qm::platform::WindowHandle m_serviceWindow = 0; // on the worker thread
    // The engine can fail before its downloader's creation returns (a manifest host that does not
    // resolve fails at once): the loss is remembered and acted on once the downloader is stored.
    bool m_creatingEngineDownloader = false;
    bool m_engineLostWhileCreating = false;
};
