#pragma once
// The terminal host's lines about the local download engine: the engine update (its file, size,
// progress, ready or failed), which way the job goes (through the engine or the direct way) and why it
// changed (the engine gave the job back, or was lost). The workflow itself ignores these events, so the
// report watches the library from beside it: every library event passes OnLibraryEvent first, and the
// workflow's library is CReportingLibrary, which shows what a job message said before the workflow acts.

#include "launcher/CTessloadLibrary.h"
#include "launcher/ILauncherLibrary.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class CEngineReport {
public:
    using PrintLine = std::function<void(const std::string&)>;
    explicit CEngineReport(PrintLine print) : print_(std::move(print)) {}

    // Any library event; `current` is the workflow's job (null: none yet).
    void OnLibraryEvent(int code, DownloadLibJob current);
    // A job message as the workflow read it.
    void OnJobMessage(DownloadLibJob job, int32_t code, const char* text);

private:
    void CheckRoute(DownloadLibJob job);

    PrintLine print_;
    int32_t route_ = DLJ_ROUTE_NONE;
    std::string updateFile_;
    int64_t updateSize_ = 0;
    int lastTenth_ = -1;
    bool readyShown_ = false;
    std::chrono::steady_clock::time_point lastProgress_{};
};

// The download library as the workflow uses it, with every job message shown to the report as well.
class CReportingLibrary final : public ILauncherLibrary {
public:
    explicit CReportingLibrary(CEngineReport& report) : report_(report) {}

    int Initialize(DownloadLibWindow window) override { return library_.Initialize(window); }
    void Finalize() override { library_.Finalize(); }
    int RequestFileList() override { return library_.RequestFileList(); }
    int GetFileListSize(int64_t* size) override { return library_.GetFileListSize(size); }
    int GetFileListData(DownloadLibFileListData* data) override { return library_.GetFileListData(data); }
    int AddSizeCheckUrl(const char* url) override { return library_.AddSizeCheckUrl(url); }
    int StartSizeCheck() override { return library_.StartSizeCheck(); }
    int64_t GetCheckedTotalSize() override { return library_.GetCheckedTotalSize(); }
    int ApplyServiceName() override { return library_.ApplyServiceName(); }
    int CreateJob(DownloadLibJob* job) override { return library_.CreateJob(job); }
    int AddFile(DownloadLibJob job, const char* url, const char* folder) override
    {
        return library_.AddFile(job, url, folder);
    }
    int StartJob(DownloadLibJob job) override;
    int StopJob(DownloadLibJob job) override { return library_.StopJob(job); }
    int DeleteJob(DownloadLibJob job) override { return library_.DeleteJob(job); }
    int MarkFirstStart(DownloadLibJob job) override { return library_.MarkFirstStart(job); }
    int SetResume(DownloadLibJob job, int resume) override { return library_.SetResume(job, resume); }
    int GetRemainingSize(DownloadLibJob job, int64_t* bytes) override { return library_.GetRemainingSize(job, bytes); }
    int GetSizeNotice(DownloadLibJob job, DownloadLibSizeNotice* notice) override
    {
        return library_.GetSizeNotice(job, notice);
    }
    int GetJobProgress(DownloadLibJob job, DownloadLibJobProgress* progress) override
    {
        return library_.GetJobProgress(job, progress);
    }
    int GetFileDone(DownloadLibJob job, DownloadLibFileDone* record) override
    {
        return library_.GetFileDone(job, record);
    }
    int GetJobResult(DownloadLibJob job, DownloadLibJobResult* result) override
    {
        return library_.GetJobResult(job, result);
    }
    int GetMessageLength(DownloadLibJob job, int32_t* length) override
    {
        return library_.GetMessageLength(job, length);
    }
    int GetMessage(DownloadLibJob job, DownloadLibJobMessage* message) override;

private:
    CEngineReport& report_;
    CTessloadLibrary library_;
};
