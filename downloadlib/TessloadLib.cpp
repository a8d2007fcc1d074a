// The library's entry functions: each reaches the job manager of the running instance, or answers
// DLR_FAILED while there is none (not initialised, failed start, finalised).

#include "downloadlib/TessloadLib.h"

#include "downloadlib/CDownloadLibThread.h"
#include "downloadlib/CJobManager.h"
#include "downloadlib/LibraryStart.h"

#include <type_traits>

// Stops the build if the public window type and the platform's ever differ, since
// DownloadLibInitialize hands one straight to StartLibrary as the other.
static_assert(std::is_same_v<DownloadLibWindow, qm::platform::WindowHandle>, "window handles are platform windows");

namespace {

// Looks the instance up anew for each entry call, so no entry stores a manager pointer from one
// call to the next. Null covers both a missing instance and an instance that has no job manager.
CJobManager* Manager()
{
    CDownloadLibThread* library = CDownloadLibThread::Instance();
    return library ? library->JobManager() : nullptr;
}

} // namespace

extern "C" {

// Does not ask Manager(), as an instance need not exist yet. Which StartLibrary is linked in
// decides where the job manager's parts come from.
int DownloadLibInitialize(DownloadLibWindow window)
{
    return StartLibrary(window);
}

void DownloadLibFinalize(void)
{
    CDownloadLibThread::Finalize();
}

// DLR_FAILED does not tell a missing instance from a missing part: a manager whose factory gave no
// file-list session answers the same.
int DownloadLibRequestFileList(void)
{
    CJobManager* manager = Manager();
    return manager ? manager->RequestFileList() : DLR_FAILED;
}

// Without a manager nothing is written through the pointer, so the caller must check the return
// code before reading *size. The other entries with an out pointer behave the same way.
int DownloadLibGetFileListSize(int64_t* size)
{
    CJobManager* manager = Manager();
    return manager ? manager->GetFileListSize(size) : DLR_FAILED;
}

int DownloadLibGetFileListData(DownloadLibFileListData* data)
{
    CJobManager* manager = Manager();
    return manager ? manager->GetFileListData(data) : DLR_FAILED;
}

int DownloadLibAddSizeCheckUrl(const char* url)
{
    CJobManager* manager = Manager();
    return manager ? manager->AddSizeCheckUrl(url) : DLR_FAILED;
}

int DownloadLibStartSizeCheck(void)
{
    CJobManager* manager = Manager();
    return manager ? manager->StartSizeCheck() : DLR_FAILED;
}

// Returns a byte count and not a result code, hence 0 instead of DLR_FAILED without a manager. A
// host cannot tell that case from a total of 0 by this value alone.
int64_t DownloadLibGetCheckedTotalSize(void)
{
    CJobManager* manager = Manager();
    return manager ? manager->GetCheckedTotalSize() : 0;
}

int DownloadLibApplyServiceName(void)
{
    CJobManager* manager = Manager();
    return manager ? manager->ApplyServiceName() : DLR_FAILED;
}

// When no manager exists, *job keeps whatever the caller had in it, which is then not a handle to
// pass on.
int DownloadLibCreateJob(DownloadLibJob* job)
{
    CJobManager* manager = Manager();
    return manager ? manager->CreateJob(job) : DLR_FAILED;
}

// The folder goes on as given. No "/" is added here, while the library's folder paths are expected
// to end in one.
int DownloadLibAddFile(DownloadLibJob job, const char* url, const char* folder)
{
    CJobManager* manager = Manager();
    return manager ? manager->AddFile(job, url, folder) : DLR_FAILED;
}

// The handle is not examined here; judging an unknown or deleted job is left to the manager.
int DownloadLibStartJob(DownloadLibJob job)
{
    CJobManager* manager = Manager();
    return manager ? manager->StartJob(job) : DLR_FAILED;
}

int DownloadLibStopJob(DownloadLibJob job)
{
    CJobManager* manager = Manager();
    return manager ? manager->StopJob(job) : DLR_FAILED;
}

int DownloadLibDeleteJob(DownloadLibJob job)
{
    CJobManager* manager = Manager();
    return manager ? manager->DeleteJob(job) : DLR_FAILED;
}

int DownloadLibMarkFirstStart(DownloadLibJob job)
{
    CJobManager* manager = Manager();
    return manager ? manager->MarkFirstStart(job) : DLR_FAILED;
}

int DownloadLibSetResume(DownloadLibJob job, int resume)
{
    CJobManager* manager = Manager();
    return manager ? manager->SetResume(job, resume) : DLR_FAILED;
}

int DownloadLibGetRemainingSize(DownloadLibJob job, int64_t* bytes)
{
    CJobManager* manager = Manager();
    return manager ? manager->GetRemainingSize(job, bytes) : DLR_FAILED;
}

int DownloadLibGetSizeNotice(DownloadLibJob job, DownloadLibSizeNotice* notice)
{
    CJobManager* manager = Manager();
    return manager ? manager->GetSizeNotice(job, notice) : DLR_FAILED;
}

int DownloadLibGetJobProgress(DownloadLibJob job, DownloadLibJobProgress* progress)
{
    CJobManager* manager = Manager();
    return manager ? manager->GetJobProgress(job, progress) : DLR_FAILED;
}

int DownloadLibGetFileDone(DownloadLibJob job, DownloadLibFileDone* record)
{
    CJobManager* manager = Manager();
    return manager ? manager->GetFileDone(job, record) : DLR_FAILED;
}

int DownloadLibGetJobResult(DownloadLibJob job, DownloadLibJobResult* result)
{
    CJobManager* manager = Manager();
    return manager ? manager->GetJobResult(job, result) : DLR_FAILED;
}

// This and DownloadLibGetMessage each look the manager up separately, so a finalise between the
// two calls makes the second answer DLR_FAILED although the first succeeded.
int DownloadLibGetMessageLength(DownloadLibJob job, int32_t* length)
{
    CJobManager* manager = Manager();
    return manager ? manager->GetMessageLength(job, length) : DLR_FAILED;
}

int DownloadLibGetMessage(DownloadLibJob job, DownloadLibJobMessage* message)
{
    CJobManager* manager = Manager();
    return manager ? manager->GetMessage(job, message) : DLR_FAILED;
}

// Nothing clears *info beforehand: a struct reused from an earlier call still shows the old values
// when there is no manager.
int DownloadLibGetEngineInfo(DownloadLibJob job, DownloadLibEngineInfo* info)
{
    CJobManager* manager = Manager();
    return manager ? manager->GetEngineInfo(job, info) : DLR_FAILED;
}

} // extern "C"
