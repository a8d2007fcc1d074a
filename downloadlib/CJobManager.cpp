/*
 * Turns the host's calls into work on jobs, downloaders, the file-list session and the size
 * checker, and turns their reports into events. Initialize has to come first, because it fetches
 * the factory that builds the workers; the session and the checker are built when first needed.
 * The host then creates a job, adds files, starts it and, when events arrive, reads the records by
 * handle. If the engine is lost, running jobs move to the direct downloader and the engine's
 * downloader is deleted later through a posted message.
 */
#include "downloadlib/CJobManager.h"

#include "core/CDax.h"
#include "core/cpCMutex.h"
#include "downloadlib/CJobDownloader.h"
#include "downloadlib/FileSystemUtil.h"
#include "downloadlib/IFileListSession.h"
#include "downloadlib/IJobManagerFactory.h"
#include "downloadlib/ISizeChecker.h"
#include "downloadlib/ServiceLog.h"
#include "platform/FileSystem.h"
#include "platform/TextConversion.h"
#include "settings/Settings.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

constexpr uint32_t kDeleteRetiredMessage = 0x8001;
constexpr const char* kServiceName = "quillmark";

// Handles count up for the whole process, so a handle is never given twice, not even by a later
// library instance.
std::atomic<uintptr_t> g_nextJobHandle{1};

// The lock and the factory live in functions so that each is built at first use, which makes
// SetFactory usable even during static initialisation.
std::mutex& FactoryLock()
{
    static std::mutex lock;
    return lock;
}

std::shared_ptr<IJobManagerFactory>& Factory()
{
    static std::shared_ptr<IJobManagerFactory> factory;
    return factory;
}

} // namespace

void CJobManager::SetFactory(std::shared_ptr<IJobManagerFactory> factory)
{
    // An initialised manager has its own shared reference, so a replaced factory lives on until
    // the last manager using it is gone.
    std::lock_guard<std::mutex> hold(FactoryLock());
    Factory() = std::move(factory);
}

// m_mutex is a plain pointer to the object behind m_lock and is valid only while m_lock keeps its
// reference.
CJobManager::CJobManager(const kmSmartPtr& lock) : m_lock(lock), m_mutex(lock.As<cpCMutex>())
{
    m_dax = std::make_unique<CDax>(m_lock);
    m_serviceWindow = qm::platform::CreateMessageWindow(&CJobManager::WindowProc, this);
}

CJobManager::~CJobManager()
{
    // Posted messages reach WindowProc with this object as their user pointer, so the window goes
    // before any member does.
    qm::platform::DestroyMessageWindow(m_serviceWindow);
    {
        cpCLockGuard guard(m_mutex);
        m_jobs.clear();
        m_engineDownloader.reset();
        m_retiredDownloaders.clear();
        m_directDownloader.reset();
        m_fileListSession.reset();
        m_sizeChecker.reset();
        // The runtime goes after the downloaders, the session and the checker, so it still exists
        // while they are being destroyed.
        m_dax.reset();
    }
    // The guard's scope has ended by now: the mutex must be released before dropping a reference
    // that may be the last one keeping it alive.
    m_mutex = nullptr;
    m_lock.Reset();
}

bool CJobManager::IsRuntimeRunning() const
{
    return m_mutex && m_dax && m_dax->IsRunning();
}

int CJobManager::Initialize(qm::platform::WindowHandle window)
{
    cpCLockGuard guard(m_mutex);
    m_window = window;
    m_callback = nullptr;
    m_user = 0;
    {
        // Held only for the copy, so the factory's own code below does not run under this lock.
        std::lock_guard<std::mutex> hold(FactoryLock());
        m_factory = Factory();
    }
    // Cleared before the downloaders are created, so a reason reported through OnEngineNotUsed
    // during creation is kept.
    m_directReason[0] = '\0';
    if (m_factory) {
        m_creatingEngineDownloader = true;
        m_engineLostWhileCreating = false;
        m_engineDownloader = m_factory->CreateEngineDownloader(*this, m_lock);
        m_creatingEngineDownloader = false;
        // When the loss was reported, m_engineDownloader was still null and there was nothing to
        // retire; now there is.
        if (m_engineLostWhileCreating)
            RetireEngineDownloader();
        m_directDownloader = m_factory->CreateDirectDownloader(*this, m_lock);
    }
    return DLR_OK;
}

void CJobManager::SetNotificationCallback(DownloadLibCallback callback, int32_t user)
{
    cpCLockGuard guard(m_mutex);
    m_callback = callback;
    m_user = user;
}

intptr_t CJobManager::WindowProc(void* user, const qm::platform::Message& message)
{
    if (message.msg == kDeleteRetiredMessage)
        static_cast<CJobManager*>(user)->DeleteRetiredDownloaders();
    return 0;
}

void CJobManager::DeleteRetiredDownloaders()
{
    std::vector<std::unique_ptr<CJobDownloader>> retired;
    cpCLockGuard guard(m_mutex);
    // Swapped out first, so a destructor that reaches back into the manager finds an empty list,
    // not one being cleared.
    retired.swap(m_retiredDownloaders);
    // Cleared by hand because the vector was declared before the guard: left to the end of the
    // function, the downloaders would be destroyed after the lock was released.
    retired.clear();
}

void CJobManager::RaiseEvent(int32_t code, void* object)
{
    // Without a window no message is posted, but the callback still runs, and it runs before this
    // method returns.
    if (m_window != 0)
        qm::platform::PostWindowMessage(m_window, WM_DOWNLOADLIB_EVENT, static_cast<uintptr_t>(code),
                                        reinterpret_cast<intptr_t>(object));
    if (m_callback)
        m_callback(code, object, m_user);
}

CJob* CJobManager::FindJob(DownloadLibJob handle) const
{
    if (!handle)
        return nullptr;
    // A handle is a counter value and is not followed as a pointer here, so a stale or invented
    // one merely fails to match.
    for (const auto& job : m_jobs) {
        if (job->Handle() == handle)
            return job.get();
    }
    return nullptr;
}

bool CJobManager::IsOwnJob(const CJob* job) const
{
    // Only addresses are compared; the job itself is not read, so the test does not depend on it
    // still being alive.
    return job && std::any_of(m_jobs.begin(), m_jobs.end(), [job](const auto& own) { return own.get() == job; });
}

CJobDownloader* CJobManager::PreferredDownloader() const
{
    // Retiring the engine downloader leaves its pointer null, which is what switches this choice
    // to the direct one. Null when neither was created.
    return m_engineDownloader ? m_engineDownloader.get() : m_directDownloader.get();
}

CJobDownloader* CJobManager::DownloaderHolding(const CJob* job) const
{
    if (m_engineDownloader && m_engineDownloader->HoldsJob(job))
        return m_engineDownloader.get();
    if (m_directDownloader && m_directDownloader->HoldsJob(job))
        return m_directDownloader.get();
    return nullptr;
}

// --- File list and size check ---

int CJobManager::RequestFileList()
{
    cpCLockGuard guard(m_mutex);
    // The session is kept and used again by later requests; only its URL is set anew from the
    // settings.
    if (!m_fileListSession && m_factory)
        m_fileListSession = m_factory->CreateFileListSession(*this);
    if (!m_fileListSession)
        return DLR_FAILED;
    m_fileListSession->SetUrl(qm::settings::FileListUrl().c_str());
    m_fileListSession->Start();
    return DLR_OK;
}

int CJobManager::GetFileListSize(int64_t* size)
{
    cpCLockGuard guard(m_mutex);
    if (!m_fileListSession || !size)
        return DLR_FAILED;
    int64_t held = m_fileListSession->ContentLength();
    // With no length known yet, the answer is still DLR_OK and *size stays untouched, so the
    // caller must set it beforehand.
    if (held > 0)
        *size = held;
    return DLR_OK;
}

int CJobManager::GetFileListData(DownloadLibFileListData* data)
{
    cpCLockGuard guard(m_mutex);
    if (!m_fileListSession || !data || !data->buffer)
        return DLR_FAILED;
    int64_t held = m_fileListSession->ContentLength();
    // The host's size must equal the held length exactly: with 1200 bytes held, 1200 is served
    // while 1199 and 1300 are refused. The host therefore asks GetFileListSize first.
    if (held <= 0 || data->size != held)
        return DLR_FAILED;
    const char* bytes = m_fileListSession->Data();
    if (!bytes)
        return DLR_FAILED;
    std::memcpy(data->buffer, bytes, static_cast<size_t>(held));
    return DLR_OK;
}

int CJobManager::AddSizeCheckUrl(const char* url)
{
    cpCLockGuard guard(m_mutex);
    if (!m_sizeChecker && m_factory)
        m_sizeChecker = m_factory->CreateSizeChecker(*this);
    if (!m_sizeChecker)
        return DLR_FAILED;
    m_sizeChecker->AddUrl(url);
    // The signed size comes from the file-list session, so the list must have been requested
    // before the URL is added for this to have an effect.
    if (url && qm::settings::ProductVerificationOn() && m_fileListSession)
        if (const SignedFileExpectation* expected = m_fileListSession->SignedFile(url))
            m_sizeChecker->ExpectSignedSize(url, expected->size);
    return DLR_OK;
}

int CJobManager::StartSizeCheck()
{
    cpCLockGuard guard(m_mutex);
    if (m_sizeChecker)
        m_sizeChecker->Start();
    return DLR_OK;
}

int64_t CJobManager::GetCheckedTotalSize()
{
    cpCLockGuard guard(m_mutex);
    // Zero is also the answer when no checker has been created.
    return m_sizeChecker ? m_sizeChecker->Total() : 0;
}

// --- Jobs ---

int CJobManager::ApplyServiceName()
{
    cpCLockGuard guard(m_mutex);
    // Only the engine downloader takes the name; without one the call changes nothing and still
    // answers DLR_OK.
    if (m_engineDownloader && m_factory)
        m_factory->ApplyServiceName(*m_engineDownloader, kServiceName);
    return DLR_OK;
}

int CJobManager::CreateJob(DownloadLibJob* job)
{
    cpCLockGuard guard(m_mutex);
    // The caller's variable is read before it is written: it must be initialised, and a value that
    // still names a live job makes the call fail.
    if (!job || FindJob(*job))
        return DLR_FAILED;
    // fetch_add answers the value before the addition, so the first handle is 1 and null is never
    // the first one given.
    auto handle = reinterpret_cast<DownloadLibJob>(g_nextJobHandle.fetch_add(1));
    m_jobs.push_back(std::make_unique<CJob>(handle, m_nextJobNumber++, m_window, m_callback, m_user));
    *job = handle;
    return DLR_OK;
}

int CJobManager::AddFile(DownloadLibJob handle, const char* url, const char* folder)
{
    cpCLockGuard guard(m_mutex);
    CJob* job = FindJob(handle);
    if (!job)
        return DLR_FAILED;
    // Too long for the fixed fields: refused before anything is created on disk.
    if (folder && std::strlen(folder) > kMaxFolderBytes)
        return DLR_BAD_PATH;
    std::string path = folder ? folder : "";
    // Only this copy, used to create the directory, is rewritten, for example "data\sub" to
    // "data/sub"; the job receives the folder as the host gave it.
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    if (!EnsureDirectoryPath(path)) {
        // Read at once, because the calls that follow may change the error number.
        int error = qm::platform::LastError();
        char text[128] = {};
        // This form of strerror_r returns the text's address, which need not be the buffer passed
        // in, so the returned pointer is the one to use.
        const char* reason = strerror_r(error, text, sizeof text);
        WriteFailureCause("folder " + path, std::string("cannot be created: ") + (reason ? reason : "unknown error") +
                                                " (errno " + std::to_string(error) + ")");
        // OnPathDenied locks m_mutex again while this method's guard holds it, so the mutex must
        // let its own thread in a second time.
        OnPathDenied(2);
        return DLR_BAD_PATH;
    }
    // Comparing the count before and after proves that a record was appended, so that back() below
    // is the new file and not an older one.
    size_t before = job->Files().size();
    int result = job->AddFile(url, folder);
    if (result == DLR_OK && job->Files().size() > before && qm::settings::ProductVerificationOn()) {
        JobFileRecord& record = *job->Files().back();
        record.verify = true;
        // Looked up by the record's trimmed URL, not by the argument. Without a session or an
        // entry, signedFile stays null while verify is already set.
        const SignedFileExpectation* expected = m_fileListSession ? m_fileListSession->SignedFile(record.url) : nullptr;
        // The job gets its own copy, so it does not depend on how long the session keeps its
        // entry.
        if (expected)
            record.signedFile = std::make_shared<const SignedFileExpectation>(*expected);
    }
    return result;
}

int CJobManager::StartJob(DownloadLibJob handle)
{
    cpCLockGuard guard(m_mutex);
    CJob* job = FindJob(handle);
    if (!job || job->Files().empty())
        return DLR_FAILED;
    CJobDownloader* downloader = PreferredDownloader();
    if (!downloader)
        return DLR_FAILED;
    job->SetStartMark(1);
    // Each file's measured size goes with it: the engine must fetch exactly that, and what it reports
    // done is checked against it.
    if (m_sizeChecker)
        for (const std::unique_ptr<JobFileRecord>& file : job->Files())
            if (file->checkedSize < 0)
                file->checkedSize = m_sizeChecker->MeasuredSize(file->url);
    // Sizes recorded at an earlier start were kept, since only files with a negative checkedSize
    // were looked up again.
    return downloader->AddJob(job);
}

int CJobManager::StopJob(DownloadLibJob handle)
{
    cpCLockGuard guard(m_mutex);
    CJob* job = FindJob(handle);
    if (!job)
        return DLR_FAILED;
    // The holder is asked, not the preferred downloader: OnJobReturned can give a job to the
    // direct downloader while the engine one still exists.
    CJobDownloader* downloader = DownloaderHolding(job);
    if (!downloader)
        return DLR_FAILED;
    return downloader->RemoveJob(job);
}

int CJobManager::DeleteJob(DownloadLibJob handle)
{
    cpCLockGuard guard(m_mutex);
    auto found = std::find_if(m_jobs.begin(), m_jobs.end(),
                              [handle](const auto& job) { return handle && job->Handle() == handle; });
    if (found == m_jobs.end())
        return DLR_FAILED;
    // The job leaves m_jobs before RemoveJob runs, so if ending it leads to OnJobReturned,
    // IsOwnJob refuses it and it is not queued again. This local owner keeps it alive until the
    // downloader has let go of the pointer.
    std::unique_ptr<CJob> job = std::move(*found);
    m_jobs.erase(found);
    if (CJobDownloader* downloader = DownloaderHolding(job.get()))
        downloader->RemoveJob(job.get());
    return DLR_OK;
}

int CJobManager::MarkFirstStart(DownloadLibJob handle)
{
    cpCLockGuard guard(m_mutex);
    CJob* job = FindJob(handle);
    if (!job)
        return DLR_FAILED;
    job->MarkFirstStart();
    return DLR_OK;
}

int CJobManager::SetResume(DownloadLibJob handle, int resume)
{
    cpCLockGuard guard(m_mutex);
    CJobDownloader* downloader = PreferredDownloader();
    CJob* job = FindJob(handle);
    if (!job || !downloader)
        return DLR_FAILED;
    return downloader->SetResumeAnswer(job, resume);
}

int CJobManager::GetRemainingSize(DownloadLibJob handle, int64_t* bytes)
{
    cpCLockGuard guard(m_mutex);
    if (!bytes)
        return DLR_FAILED;
    DownloadLibJobProgress progress{};
    // An unknown handle is no error here: progress stays zero and the size checker's total is used
    // instead.
    if (CJob* job = FindJob(handle))
        job->ReadProgress(progress);
    // With 1000 bytes in total and 400 done the answer is 600. While the job has no total, the
    // checker's sum for its URLs stands in.
    if (progress.totalBytes != 0) {
        *bytes = progress.totalBytes - progress.doneBytes;
        return DLR_OK;
    }
    if (!m_sizeChecker)
        return DLR_FAILED;
    *bytes = m_sizeChecker->Total();
    return DLR_OK;
}

// --- Event records ---

int CJobManager::GetSizeNotice(DownloadLibJob handle, DownloadLibSizeNotice* notice)
{
    cpCLockGuard guard(m_mutex);
    CJob* job = FindJob(handle);
    if (!job || !notice)
        return DLR_FAILED;
    job->ReadSizeNotice(*notice);
    return DLR_OK;
}

int CJobManager::GetJobProgress(DownloadLibJob handle, DownloadLibJobProgress* progress)
{
    cpCLockGuard guard(m_mutex);
    CJob* job = FindJob(handle);
    if (!job || !progress)
        return DLR_FAILED;
    job->ReadProgress(*progress);
    return DLR_OK;
}

int CJobManager::GetFileDone(DownloadLibJob handle, DownloadLibFileDone* record)
{
    cpCLockGuard guard(m_mutex);
    CJob* job = FindJob(handle);
    if (!job || !record)
        return DLR_FAILED;
    job->ReadFileDone(*record);
    return DLR_OK;
}

int CJobManager::GetJobResult(DownloadLibJob handle, DownloadLibJobResult* result)
{
    cpCLockGuard guard(m_mutex);
    CJob* job = FindJob(handle);
    if (!job || !result)
        return DLR_FAILED;
    job->ReadJobResult(*result);
    return DLR_OK;
}

int CJobManager::GetMessageLength(DownloadLibJob handle, int32_t* length)
{
    cpCLockGuard guard(m_mutex);
    CJob* job = FindJob(handle);
    if (!job || !length)
        return DLR_FAILED;
    *length = job->MessageLength();
    return DLR_OK;
}

int CJobManager::GetMessage(DownloadLibJob handle, DownloadLibJobMessage* message)
{
    cpCLockGuard guard(m_mutex);
    CJob* job = FindJob(handle);
    if (!job || !message)
        return DLR_FAILED;
    job->ReadMessage(*message);
    return DLR_OK;
}

int CJobManager::GetEngineInfo(DownloadLibJob handle, DownloadLibEngineInfo* info)
{
    cpCLockGuard guard(m_mutex);
    // A null handle asks for the engine fields alone and gets DLJ_ROUTE_NONE; a handle that is
    // given but unknown is refused below.
    CJob* job = handle ? FindJob(handle) : nullptr;
    if (!info || (handle && !job))
        return DLR_FAILED;
    // The length comes from the destination, so the array in the public structure must not be
    // longer than the member it is filled from.
    std::memcpy(info->fileUrl, m_engineFileUrl, sizeof info->fileUrl);
    info->fileSize = m_engineFileSize;
    info->fileBytes = m_engineFileBytes;
    info->status = m_engineStatus;
    CJobDownloader* holder = job ? DownloaderHolding(job) : nullptr;
    info->route = !holder ? DLJ_ROUTE_NONE : holder == m_engineDownloader.get() ? DLJ_ROUTE_ENGINE : DLJ_ROUTE_DIRECT;
    std::memcpy(info->directReason, m_directReason, sizeof info->directReason);
    return DLR_OK;
}

// --- What the downloaders, the session and the checker report ---

void CJobManager::OnEngineFileSize(const char* url, int64_t size)
{
    cpCLockGuard guard(m_mutex);
    std::strncpy(m_engineFileUrl, url ? url : "", sizeof m_engineFileUrl - 1);
    // strncpy writes no terminator when the text fills the space: of a 1500-byte URL the first
    // 1023 bytes are kept and this line ends them.
    m_engineFileUrl[sizeof m_engineFileUrl - 1] = '\0';
    m_engineFileSize = size;
    // The previous file's count is cleared before the event goes out, since the callback may read
    // the fields at once.
    m_engineFileBytes = 0;
    RaiseEvent(DLE_ENGINE_UPDATE_BEGIN, nullptr);
}

void CJobManager::OnEngineFileProgress(const char*, int64_t bytes)
{
    cpCLockGuard guard(m_mutex);
    m_engineFileBytes = bytes;
    RaiseEvent(DLE_ENGINE_UPDATE_PROGRESS, nullptr);
}

void CJobManager::OnEngineReady()
{
    cpCLockGuard guard(m_mutex);
    RaiseEvent(DLE_ENGINE_READY, nullptr);
}

void CJobManager::OnEngineUpdateFailed()
{
    cpCLockGuard guard(m_mutex);
    RaiseEvent(DLE_ENGINE_FAILED, nullptr);
}

void CJobManager::OnEngineNotUsed(const char* why)
{
    cpCLockGuard guard(m_mutex);
    // At most 255 bytes are kept, leaving one for the terminator, and the cut does not split a
    // UTF-8 character.
    std::string_view text = qm::platform::CutAtUtf8Boundary(why ? why : "", sizeof m_directReason - 1);
    std::memcpy(m_directReason, text.data(), text.size());
    m_directReason[text.size()] = '\0';
    WriteLogF("[TessloadLib] The engine is not used: %s", m_directReason);
}

void CJobManager::OnEngineLost()
{
    cpCLockGuard guard(m_mutex);
    // During creation the pointer is not stored yet, so the retire call below finds nothing;
    // Initialize repeats it afterwards.
    if (m_creatingEngineDownloader)
        m_engineLostWhileCreating = true;
    RetireEngineDownloader();
    if (!m_directDownloader)
        return;
    // Retire empties the downloader's list without changing any job's state, so jobs the engine
    // was running are still marked running and can be picked out here. Idle and finished jobs stay
    // where they are.
    for (const auto& job : m_jobs) {
        if (job->State() == kJobRunning)
            m_directDownloader->AddJob(job.get()); // one it holds already answers 515: nothing to do
    }
}

void CJobManager::RetireEngineDownloader()
{
    // Makes a repeated loss report harmless: after the first one the pointer is null.
    if (!m_engineDownloader)
        return;
    // Usually called from inside the engine downloader: it is dead from now on and deleted later.
    m_engineDownloader->Retire();
    // Ownership moves instead of ending, because the caller may be a method of this very object
    // that still has to return.
    m_retiredDownloaders.push_back(std::move(m_engineDownloader));
    qm::platform::PostWindowMessage(m_serviceWindow, kDeleteRetiredMessage, 0, 0);
}

void CJobManager::OnJobReturned(CJob* job)
{
    cpCLockGuard guard(m_mutex);
    // The pointer comes from a downloader, so it is checked against the manager's own jobs before
    // it is queued again.
    if (IsOwnJob(job) && m_directDownloader)
        m_directDownloader->AddJob(job);
}

void CJobManager::OnPathDenied(int32_t kind)
{
    cpCLockGuard guard(m_mutex);
    int32_t code;
    const char* line;
    if (kind == 1) {
        code = DLE_ENGINE_PATH_DENIED;
        line = "[TessloadLib] engine path access failed";
    } else if (kind == 2) {
        code = DLE_DOWNLOAD_PATH_DENIED;
        line = "[TessloadLib] download path access failed";
    } else {
        // Any other kind is dropped without a log line or an event.
        return;
    }
    if (m_window != 0)
        WriteLog(line);
    // The log line needs a host window, the event does not. Its object is this manager, where the
    // other events raised here carry null.
    RaiseEvent(code, this);
}

void CJobManager::OnEngineStatus(int32_t value)
{
    cpCLockGuard guard(m_mutex);
    m_engineStatus = value;
    // The mark starts at 0, so 2 tells a reported status of zero from no report at all; 1 stands
    // for a non-zero status.
    m_engineStatusMark = value != 0 ? 1 : 2;
    RaiseEvent(DLE_ENGINE_STATE, nullptr);
}

void CJobManager::OnDataDownloaded(const char*, int64_t)
{
    // The event carries no data: the host fetches the bytes with GetFileListSize and
    // GetFileListData.
    RaiseEvent(DLE_FILE_LIST_READY, nullptr);
}

void CJobManager::OnDataDownloadFailed(int32_t)
{
    RaiseEvent(DLE_FILE_LIST_FAILED, nullptr);
}

void CJobManager::OnDataDownloadTick()
{
    RaiseEvent(DLE_FILE_LIST_TICK, nullptr);
}

void CJobManager::OnSizeCheckDone(int64_t)
{
    // The total is not passed on; the host reads it with GetCheckedTotalSize.
    RaiseEvent(DLE_SIZE_CHECK_DONE, nullptr);
}

void CJobManager::OnSizeCheckFailed(const char*)
{
    RaiseEvent(DLE_SIZE_CHECK_FAILED, nullptr);
}

void CJobManager::OnSizeCheckUnreachable()
{
    // Raises the same event as a failed URL, so the host cannot tell the two cases apart by the
    // code.
    RaiseEvent(DLE_SIZE_CHECK_FAILED, nullptr);
}

bool CJobManager::IsDeliveringReports() const
{
    // Only the direct downloader is asked; without one the answer is false.
    return m_directDownloader && m_directDownloader->IsDeliveringReports();
}
