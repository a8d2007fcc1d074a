// tvDownload.exe: the local download engine. Run without arguments; listens on 127.0.0.1 at the engine
// port, tells its starter it is ready, serves jobs until SIGTERM or a minute without client and job.
#include "engine-program/EngineLog.h"
#include "engine-program/EngineServer.h"
#include "platform/FileSystem.h"
#include "platform/SocketOwner.h"
#include "settings/Places.h"
#include "settings/Settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

using qm::engine::EngineLog;

constexpr int kTakeOverMs = 5000;

// One byte to the starter's pipe, once.
void TellReady()
{
    const char* value = std::getenv(qm::settings::kEngineReadyVariable);
    if (!value || !*value)
        return;
    char* end = nullptr;
    long fd = std::strtol(value, &end, 10);
    if (!end || *end != 0 || fd < 0)
        return;
    char byte = 1;
    while (::write(int(fd), &byte, 1) < 0 && errno == EINTR) {}
    ::close(int(fd));
    ::unsetenv(qm::settings::kEngineReadyVariable);
}

int Listen(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string LinkTarget(const std::string& link)
{
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    target[n] = 0;
    std::string text(target);
    const std::string deleted = " (deleted)";
    if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
        text.erase(text.size() - deleted.size());
    return text;
}

int64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

enum class Holder { Gone, SameProgram, OlderProgram, Other };

// Who holds the port: this very program file, an older file of it (replaced on disk by an update), or
// anything else.
Holder WhoHolds(uint16_t port, pid_t& pid)
{
    pid = -1;
    std::optional<qm::platform::SocketOwner> owner = qm::platform::ListenerOwner(port);
    if (!owner)
        return Holder::Gone;
    if (owner->uid != ::geteuid())
        return Holder::Other;
    pid = qm::platform::ProcessWithSocket(owner->inode);
    if (pid <= 0 || pid == ::getpid())
        return Holder::Other;
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat theirs {
    }, ours{};
    if (::stat(exe.c_str(), &theirs) != 0 || ::stat("/proc/self/exe", &ours) != 0)
        return Holder::Other;
    if (theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino)
        return Holder::SameProgram;
    if (LinkTarget(exe) == LinkTarget("/proc/self/exe"))
        return Holder::OlderProgram;
    return Holder::Other;
}

// The listening socket, or an exit code in `exitCode` when this engine is not to run.
int TakePort(uint16_t port, int& exitCode)
{
    int64_t deadline = NowMs() + kTakeOverMs;
    bool askedToStop = false;
    for (;;) {
        int fd = Listen(port);
        if (fd >= 0)
            return fd;
        if (errno != EADDRINUSE) {
            EngineLog::Write("cannot listen on 127.0.0.1:%u: %s", unsigned(port), std::strerror(errno));
            exitCode = 1;
            return -1;
        }
        pid_t pid = -1;
        Holder holder = WhoHolds(port, pid);
        if (holder == Holder::SameProgram) {
            EngineLog::Write("an engine of this program already serves 127.0.0.1:%u (process %d)", unsigned(port),
                             int(pid));
            TellReady();
            exitCode = 0;
            return -1;
        }
        if (holder == Holder::Other) {
            EngineLog::Write("127.0.0.1:%u is held by another program; this engine cannot run", unsigned(port));
            exitCode = 1;
            return -1;
        }
        if (holder == Holder::OlderProgram && !askedToStop) {
            EngineLog::Write("an older engine (process %d) holds 127.0.0.1:%u: asking it to stop", int(pid),
                             unsigned(port));
            ::kill(pid, SIGTERM);
            askedToStop = true;
        }
        if (NowMs() >= deadline) {
            EngineLog::Write("127.0.0.1:%u was not given up within %d s", unsigned(port), kTakeOverMs / 1000);
            exitCode = 1;
            return -1;
        }
        ::usleep(50 * 1000);
    }
}

std::string DownloaderFolder()
{
    std::string base = qm::places::AppDataFolder();
    if (base.empty())
        return {};
    qm::platform::MakeDirectory(qm::places::RootFolderIn(base), 0700);
    std::string folder = qm::places::DownloaderFolderIn(base);
    qm::platform::MakeDirectory(folder, 0700);
    return folder;
}

} // namespace

int main()
{
    std::setlocale(LC_ALL, "");
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    int signalFd = ::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);

    std::string folder = DownloaderFolder();
    if (!folder.empty())
        EngineLog::Open(folder + qm::places::kEngineLogFileName);

    uint16_t port = qm::settings::EnginePort();
    int exitCode = 0;
    int listener = TakePort(port, exitCode);
    if (listener < 0)
        return exitCode;
    EngineLog::Write("listening on 127.0.0.1:%u", unsigned(port));
    TellReady();

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        EngineLog::Write("libcurl could not start");
        return 1;
    }
    qm::engine::ServerSettings server;
    server.idleExitMs = qm::settings::EngineIdleSeconds() * 1000;
    qm::engine::SchedulerLimits limits;
    // Two writers take the copy into the files off the loop that reads the sockets.
    limits.writerThreads = 2;
    qm::engine::CurlSettings curl;
    curl.caBundle = QM_TLS_CA_BUNDLE;
    if (const char* extra = std::getenv(qm::settings::kExtraCaFileVariable))
        curl.extraCaFile = extra;
    int code;
    {
        qm::engine::EngineServer engine(listener, signalFd, server, limits, curl);
        code = engine.Run();
    }
    ::close(listener);
    curl_global_cleanup();
    EngineLog::Write("ended");
    return code;
}
