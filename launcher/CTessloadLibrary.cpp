/*
 * Forwards each launcher operation to the library function of the same purpose, with arguments and
 * result unchanged. It holds no state and checks nothing, so the order of calls is the caller's
 * duty: Initialize before the rest and Finalize last. Within that, the dialog fetches the list,
 * checks the sizes and then runs jobs.
 */
#include "launcher/CTessloadLibrary.h"

int CTessloadLibrary::Initialize(DownloadLibWindow window)
{
    return DownloadLibInitialize(window);
}
void CTessloadLibrary::Finalize()
{
    DownloadLibFinalize();
}

// The return value covers only the request; the dialog learns the outcome later from
// DLE_FILE_LIST_READY or DLE_FILE_LIST_FAILED, and reads size and data after the former.
int CTessloadLibrary::RequestFileList()
{
    return DownloadLibRequestFileList();
}
int CTessloadLibrary::GetFileListSize(int64_t* size)
{
    return DownloadLibGetFileListSize(size);
}
int CTessloadLibrary::GetFileListData(DownloadLibFileListData* data)
{
    return DownloadLibGetFileListData(data);
}

int CTessloadLibrary::AddSizeCheckUrl(const char* url)
{
    return DownloadLibAddSizeCheckUrl(url);
}
// Called once all URLs are added; the dialog reads the total only after DLE_SIZE_CHECK_DONE.
int CTessloadLibrary::StartSizeCheck()
{
    return DownloadLibStartSizeCheck();
}
int64_t CTessloadLibrary::GetCheckedTotalSize()
{
    return DownloadLibGetCheckedTotalSize();
}

int CTessloadLibrary::ApplyServiceName()
{
    return DownloadLibApplyServiceName();
}
int CTessloadLibrary::CreateJob(DownloadLibJob* job)
{
    return DownloadLibCreateJob(job);
}
int CTessloadLibrary::AddFile(DownloadLibJob job, const char* url, const char* folder)
{
    return DownloadLibAddFile(job, url, folder);
}
int CTessloadLibrary::StartJob(DownloadLibJob job)
{
    return DownloadLibStartJob(job);
}
int CTessloadLibrary::StopJob(DownloadLibJob job)
{
    return DownloadLibStopJob(job);
}
int CTessloadLibrary::DeleteJob(DownloadLibJob job)
{
    return DownloadLibDeleteJob(job);
}
int CTessloadLibrary::MarkFirstStart(DownloadLibJob job)
{
    return DownloadLibMarkFirstStart(job);
}
int CTessloadLibrary::SetResume(DownloadLibJob job, int resume)
{
    return DownloadLibSetResume(job, resume);
}
int CTessloadLibrary::GetRemainingSize(DownloadLibJob job, int64_t* bytes)
{
    return DownloadLibGetRemainingSize(job, bytes);
}

// The dialog calls this and the readers below from the handler of the matching job event, with the
// handle that came with it.
int CTessloadLibrary::GetSizeNotice(DownloadLibJob job, DownloadLibSizeNotice* notice)
{
    return DownloadLibGetSizeNotice(job, notice);
}
int CTessloadLibrary::GetJobProgress(DownloadLibJob job, DownloadLibJobProgress* progress)
{
    return DownloadLibGetJobProgress(job, progress);
}
int CTessloadLibrary::GetFileDone(DownloadLibJob job, DownloadLibFileDone* record)
{
    return DownloadLibGetFileDone(job, record);
}
int CTessloadLibrary::GetJobResult(DownloadLibJob job, DownloadLibJobResult* result)
{
    return DownloadLibGetJobResult(job, result);
}
// Asked before GetMessage, because the caller supplies the text buffer and sizes it from this
// length.
int CTessloadLibrary::GetMessageLength(DownloadLibJob job, int32_t* length)
{
    return DownloadLibGetMessageLength(job, length);
}
int CTessloadLibrary::GetMessage(DownloadLibJob job, DownloadLibJobMessage* message)
{
    return DownloadLibGetMessage(job, message);
}
