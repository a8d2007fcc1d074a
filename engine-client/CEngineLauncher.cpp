/*
 * Sits between the updater and the listener: each callback tests the listener for null and hands
 * its arguments on unchanged, apart from OnUpdateFinished, which turns its three values into a log
 * line and one of two events.
 */
#include "engine-client/CEngineLauncher.h"

#include "downloadlib/ServiceLog.h"
#include "engine-client/CDownloader.h"

CEngineLauncher::CEngineLauncher(ILauncherEventListener* listener) : m_listener(listener) {}

CEngineLauncher::~CEngineLauncher()
{
    m_updater.reset();
}

void CEngineLauncher::SetUpdater(std::unique_ptr<CDownloader> updater)
{
    m_updater = std::move(updater);
}

void CEngineLauncher::OnWaitingForNetwork()
{
    if (m_listener)
        m_listener->OnEngineWaitingForNetwork();
}

void CEngineLauncher::OnFileSize(const char* url, int64_t size)
{
    if (m_listener)
        m_listener->OnEngineFileSize(url, size);
}

void CEngineLauncher::OnFileProgress(const char* url, int64_t bytes)
{
    if (m_listener)
        m_listener->OnEngineFileProgress(url, bytes);
}

void CEngineLauncher::OnUpdateFinished(int32_t launched, int32_t allOk, const char* newVersion)
{
    // Decides the log line alone. The event below has its own test, so launched 1 with allOk 0
    // logs a fail and still reports the engine as ready.
    bool success = allOk != 0 && newVersion && *newVersion;
    WriteLog(success ? "[TessloadLib] Patch Success" : "[TessloadLib] Patch Fail");
    if (!m_listener)
        return;
    if (launched == 1 || allOk == 1)
        m_listener->OnEngineReady();
    else
        m_listener->OnEngineUpdateFailed();
}

void CEngineLauncher::OnEngineDownloadFailed(int32_t code)
{
    if (m_listener)
        m_listener->OnEngineDownloadFailed(code);
}
