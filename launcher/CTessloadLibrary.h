/*
 * Declares the adapter that puts the library's plain functions behind the ILauncherLibrary
 * interface, so the dialog depends on the interface alone and can be given another implementation.
 */
#pragma once
// The launcher's view of the download library, forwarding every operation to the library's entry.

#include "launcher/ILauncherLibrary.h"

class CTessloadLibrary final : public ILauncherLibrary {
public:
    int Initialize(DownloadLibWindow window) override;
    void Finalize() override;

    // The size comes first: the caller allocates the buffer that GetFileListData fills.
    int RequestFileList() override;
    int GetFileListSize(int64_t* size) override;
    int GetFileListData(DownloadLibFileListData* data) override;

    int AddSizeCheckUrl(const char* url) override;
    int StartSizeCheck() override;
    int64_t GetCheckedTotalSize() override;

    // A job is created, given its files and then started; it ends with StopJob and DeleteJob, or
    // with DeleteJob alone if it never started.
    int ApplyServiceName() override;
    int CreateJob(DownloadLibJob* job) override;
    int AddFile(DownloadLibJob job, const char* url, const char* folder) override;
    int StartJob(DownloadLibJob job) override;
    int StopJob(DownloadLibJob job) override;
    int DeleteJob(DownloadLibJob job) override;
    int MarkFirstStart(DownloadLibJob job) override;
    int SetResume(DownloadLibJob job, int resume) override;
    int GetRemainingSize(DownloadLibJob job, int64_t* bytes) override;

    // Readers for job events; each fills a record owned by the caller, who must look at the result
    // code before using it.
    int GetSizeNotice(DownloadLibJob job, DownloadLibSizeNotice* notice) override;
    int GetJobProgress(DownloadLibJob job, DownloadLibJobProgress* progress) override;
    int GetFileDone(DownloadLibJob job, DownloadLibFileDone* record) override;
    int GetJobResult(DownloadLibJob job, DownloadLibJobResult* result) override;
    int GetMessageLength(DownloadLibJob job, int32_t* length) override;
    int GetMessage(DownloadLibJob job, DownloadLibJobMessage* message) override;
};
