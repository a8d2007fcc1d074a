#pragma once
// What the job downloaders report to their owner, the job manager. Called on the worker thread; the
// operations that touch the owner's state take the library lock themselves.

#include <cstdint>

class CJob;

class IJobDownloadEventListener {
public:
    // The engine updater learned the size of an engine file it fetches.
    virtual void OnEngineFileSize(const char* url, int64_t size) = 0;
    virtual void OnEngineFileProgress(const char* url, int64_t bytes) = 0;
    virtual void OnEngineReady() = 0;
    // Always followed by OnEngineLost.
    virtual void OnEngineUpdateFailed() = 0;
    // The engine cannot be used any more: its downloader is dropped and its running jobs move on.
    virtual void OnEngineLost() = 0;
    // The engine gave one job back; it goes on without the engine.
    virtual void OnJobReturned(CJob* job) = 0;
    // kind 1: the engine folder, kind 2: a download folder could not be written.
    virtual void OnPathDenied(int32_t kind) = 0;
    virtual void OnEngineStatus(int32_t value) = 0;
    // Why jobs go the direct way from now on (one English line for the hosts), said before the engine is
    // given up or when it is never tried.
    virtual void OnEngineNotUsed(const char* why) {}

protected:
    IJobDownloadEventListener() = default;
    ~IJobDownloadEventListener() = default;
};
