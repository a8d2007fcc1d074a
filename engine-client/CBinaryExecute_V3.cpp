#include "engine-client/CBinaryExecute_V3.h"

#include "downloadlib/CGetPath_Torva.h"
#include "downloadlib/ServiceLog.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <sys/stat.h>

int g_elevationFlag = 1;

namespace {

std::atomic<int> g_readyTimeoutMs{0};
std::atomic<int> g_lastProcess{-1};
std::atomic<uint16_t> g_readyPort{0};

bool IsRegularFile(const char* path)
{
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

struct Attempt {
    qm::platform::ProcessId pid = -1;
    qm::platform::UniqueFd ready;
    int error = 0;
};

// Every attempt starts the program the same way: there is no shell and no elevation to choose from.
Attempt Start(const std::string& path)
{
    Attempt attempt;
    int readyFd = -1;
    attempt.pid = qm::platform::StartProgramWithReadiness(path, kEngineReadyVariable, readyFd);
    attempt.ready.Reset(readyFd);
    if (attempt.pid < 0)
        attempt.error = qm::platform::LastError();
    return attempt;
}

} // namespace

bool CBinaryExecute_V3::GetExecutablePath(kmCString& out)
{
    kmCString path;
    CGetPath_Torva::Global().GetEnginePath(path);
    // Never a program from the current folder or beside the host: only the user's own data folder.
    std::string dataFolder = GetAppDataFolder();
    std::string text = path.c_str();
    if (text.empty() || dataFolder.empty() || dataFolder[0] != '/' ||
        text.compare(0, dataFolder.size(), dataFolder) != 0 || !IsRegularFile(text.c_str()))
        return false;
    out = path;
    return true;
}

void CBinaryExecute_V3::GetArguments(kmCString& out, const char* given)
{
    out.Assign(given ? given : "");
}

CBinaryExecute_V3& CBinaryExecute_V3::Global()
{
    static CBinaryExecute_V3 instance;
    return instance;
}

bool IsVistaOrLater()
{
    return false;
}

void SetEngineReadyTimeoutForTesting(int timeoutMs)
{
    g_readyTimeoutMs = timeoutMs;
}

uint16_t TakeEngineReadyPort()
{
    return g_readyPort.exchange(0);
}

uint16_t ParseEngineReadyLine(const std::string& line)
{
    constexpr std::string_view kPrefix = "ready ";
    if (line.size() <= kPrefix.size() || line.compare(0, kPrefix.size(), kPrefix) != 0 ||
        line.size() > kPrefix.size() + 5)
        return 0;
    unsigned long port = 0;
    for (size_t i = kPrefix.size(); i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        port = port * 10 + unsigned(line[i] - '0');
    }
    return port > 0 && port <= 65535 ? uint16_t(port) : 0;
}

int LastEngineProcessForTesting()
{
    return g_lastProcess;
}

bool RunEngineProgram(int readyLimitMs)
{
    kmCString path;
    if (!CBinaryExecute_V3::Global().GetExecutablePath(path)) {
        WriteLog("[TessloadLib] Run Binary (no executable file)");
        return false;
    }
    const char* verb = IsVistaOrLater() && g_elevationFlag == 1 ? "runas" : "open";
    (void)verb; // both verbs start the program alike

    // Attempt 0; a cancelled elevation (attempts 1 and 2) cannot happen here, so a failure goes on to
    // the direct start of attempt 3, as any failure other than a cancellation does.
    Attempt attempt = Start(path.c_str());
    const char* success = "[TessloadLib] Execute OK(0)";
    if (attempt.pid < 0) {
        attempt = Start(path.c_str());
        if (attempt.pid < 0) {
            WriteLogF("[TessloadLib] Execute Fail(3) %s:%d", path.c_str(), attempt.error);
            return false;
        }
        success = "[TessloadLib] Execute OK(3)";
    }
    g_lastProcess = attempt.pid;
    // Reaped whenever it ends, so it never lingers as a zombie, whether it gets ready or not.
    qm::platform::ReleaseProgram(attempt.pid);

    WriteLog(success);
    WriteLog("[TessloadLib] Begin WFII");
    int timeoutMs = g_readyTimeoutMs > 0 ? std::min(g_readyTimeoutMs.load(), readyLimitMs) : readyLimitMs;
    std::string line;
    g_readyPort = 0;
    qm::platform::Readiness readiness = qm::platform::WaitForReadiness(attempt.ready.Get(), timeoutMs, &line);
    if (readiness == qm::platform::Readiness::kReady) {
        g_readyPort = ParseEngineReadyLine(line);
        if (g_readyPort)
            WriteLogF("[TessloadLib] Engine ready on port %u", unsigned(g_readyPort.load()));
    }
    if (readiness == qm::platform::Readiness::kTimedOut)
        WriteLogF("[TessloadLib] Engine not ready after %d ms", timeoutMs);
    else if (readiness == qm::platform::Readiness::kClosed)
        WriteLog("[TessloadLib] Engine ended before it was ready");
    WriteLog("[TessloadLib] End WFII");
    return true;
}
