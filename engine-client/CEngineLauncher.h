#pragma once
// Owns the engine updater, logs the outcome of an update and passes the updater's events on to the
// engine downloader. Worker thread, under the library lock.

#include "core/kmSmartPtr.h"
#include "engine-client/IDownloaderEventListener.h"
#include "engine-client/ILauncherEventListener.h"

#include <memory>

class CDownloader;

class CEngineLauncher : public IDownloaderEventListener {
public:
    // listener: not owned, may be null.
    explicit CEngineLauncher(ILauncherEventListener* listener);
    CEngineLauncher(const CEngineLauncher&) = delete;
    CEngineLauncher& operator=(const CEngineLauncher&) = delete;
    // Destroys the updater.
    ~CEngineLauncher() override;

    void SetUpdater(std::unique_ptr<CDownloader> updater);
    CDownloader* Updater() const { return m_updater.get(); }
    void SetListener(ILauncherEventListener* listener) { m_listener = listener; }

    // IDownloaderEventListener
    void OnWaitingForNetwork() override;
    void OnFileSize(const char* url, int64_t size) override;
    void OnFileProgress(const char* url, int64_t bytes) override;
    void OnUpdateFinished(int32_t launched, int32_t allOk, const char* newVersion) override;
    void OnEngineDownloadFailed(int32_t code) override;

private:
    std::unique_ptr<CDownloader> m_updater;
    ILauncherEventListener* m_listener; // the engine downloader, outlives the launcher
};
