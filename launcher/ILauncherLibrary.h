#pragma once
// The download library as the launcher's workflow sees it: one operation per entry function, with the
// entry's arguments and result codes. CTessloadLibrary forwards to the real entries; tests script their
// own answers and events.

#include "downloadlib/TessloadLib.h"

#include <cstdint>

class ILauncherLibrary {
public:
    virtual ~ILauncherLibrary() = default;

    virtual int Initialize(DownloadLibWindow window) = 0;
    virtual void Finalize() = 0;

    virtual int RequestFileList() = 0;
    virtual int GetFileListSize(int64_t* size) = 0;
    virtual int GetFileListData(DownloadLibFileListData* data) = 0;

    virtual int AddSizeCheckUrl(const char* url) = 0;
    virtual int StartSizeCheck() = 0;
    virtual int64_t GetCheckedTotalSize() = 0;

    virtual int ApplyServiceName() = 0;
    virtual int CreateJob(DownloadLibJob* job) = 0;
    virtual int AddFile(DownloadLibJob job, const char* url, const char* folder) = 0;
    virtual int StartJob(DownloadLibJob job) = 0;
    virtual int StopJob(DownloadLibJob job) = 0;
    virtual int DeleteJob(DownloadLibJob job) = 0;
    virtual int MarkFirstStart(DownloadLibJob job) = 0;
    virtual int SetResume(DownloadLibJob job, int resume) = 0;
    virtual int GetRemainingSize(DownloadLibJob job, int64_t* bytes) = 0;

    virtual int GetSizeNotice(DownloadLibJob job, DownloadLibSizeNotice* notice) = 0;
    virtual int GetJobProgress(DownloadLibJob job, DownloadLibJobProgress* progress) = 0;
    virtual int GetFileDone(DownloadLibJob job, DownloadLibFileDone* record) = 0;
    virtual int GetJobResult(DownloadLibJob job, DownloadLibJobResult* result) = 0;
    virtual int GetMessageLength(DownloadLibJob job, int32_t* length) = 0;
    virtual int GetMessage(DownloadLibJob job, DownloadLibJobMessage* message) = 0;

protected:
    ILauncherLibrary() = default;
};
