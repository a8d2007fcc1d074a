// tvDownload.exe: the local download engine. Run without arguments; listens on 127.0.0.1 at the engine
// port (or, when another program holds it, at a port the kernel gives), tells its starter it is ready and
// where ("ready PORT\n" on TVDOWNLOAD_READY_FD; the port file engine.port in its data folder says the same
// to later starters), serves jobs until SIGTERM or a minute without client and job.
#include "engine-program/CurlBackend.h"
#include "engine-program/EngineLog.h"
#include "engine-program/EngineServer.h"
#include "engine-program/EventLoop.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/ReplacingFile.h"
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
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

using qm::engine::EngineLog;

constexpr int kTakeOverMs = 5000;
constexpr int kGoneWaitMs = 1000; // an engine that has just ended gives its port back within it

// "ready PORT\n" to the starter's pipe, once: its first byte ends a starter's wait, the rest says where.
void TellReady(uint16_t port)
{
    const char* value = std::getenv(qm::settings::kEngineReadyVariable);
    if (!value || !*value)
        return;
    char* end = nullptr;
    long fd = std::strtol(value, &end, 10);
    if (!end || *end != 0 || fd < 0)
        return;
    std::string text = "ready " + std::to_string(port) + "\n";
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::write(int(fd), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += size_t(n);
    }
    ::close(int(fd));
    ::unsetenv(qm::settings::kEngineReadyVariable);
}

// The port the port file names, 0 when there is none.
uint16_t PortInFile(const std::string& path)
{
    std::optional<std::string> text = qm::platform::ReadFileContents(path, 64);
    if (!text)
        return 0;
    char* end = nullptr;
    unsigned long port = std::strtoul(text->c_str(), &end, 10);
    return end != text->c_str() && (*end == '\n' || *end == 0) && port > 0 && port <= 65535 ? uint16_t(port) : 0;
}

bool WritePortFile(const std::string& path, uint16_t port)
{
    qm::platform::ReplacingFile file = qm::platform::ReplacingFile::Begin(path, 0600);
    return file.IsOpen() && file.Write(std::to_string(port) + "\n") && file.Commit();
}

// Descriptors up to the hard limit: many clients and transfers at once must not starve the one served.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 512) != 0) {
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

uint16_t BoundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// The listening socket, or an exit code in `exitCode` when this engine is not to run. `port` becomes
// the port it listens on: the engine port, or the kernel's choice when another program holds that.
int TakePort(uint16_t& port, int& exitCode)
{
    int64_t started = qm::platform::NowMs();
    int64_t deadline = started + kTakeOverMs;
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
            TellReady(port);
            exitCode = 0;
            return -1;
        }
        // In use with no listener for a while: any program's outgoing connection holds it (the port lies in
        // the kernel's range for those), and may hold it for as long as it lasts.
        if (holder == Holder::Other || (holder == Holder::Gone && qm::platform::NowMs() - started >= kGoneWaitMs)) {
            int other = Listen(0);
            if (other < 0) {
                EngineLog::Write("cannot listen on 127.0.0.1: %s", std::strerror(errno));
                exitCode = 1;
                return -1;
            }
            uint16_t chosen = BoundPort(other);
            EngineLog::Write("127.0.0.1:%u is held by another program: listening on 127.0.0.1:%u instead",
                             unsigned(port), unsigned(chosen));
            port = chosen;
            return other;
        }
        if (holder == Holder::OlderProgram && !askedToStop) {
            EngineLog::Write("an older engine (process %d) holds 127.0.0.1:%u: asking it to stop", int(pid),
                             unsigned(port));
            ::kill(pid, SIGTERM);
            askedToStop = true;
        }
        if (qm::platform::NowMs() >= deadline) {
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

    RaiseDescriptorLimit();
    std::string portFile = folder.empty() ? std::string() : folder + qm::places::kEnginePortFileName;
    uint16_t port = qm::settings::EnginePort();
    // An engine of this program serving elsewhere, as the port file says, serves this starter too.
    if (uint16_t elsewhere = portFile.empty() ? 0 : PortInFile(portFile); elsewhere && elsewhere != port) {
        pid_t pid = -1;
        if (WhoHolds(elsewhere, pid) == Holder::SameProgram) {
            EngineLog::Write("an engine of this program already serves 127.0.0.1:%u (process %d)", unsigned(elsewhere),
                             int(pid));
            TellReady(elsewhere);
            return 0;
        }
    }
    int exitCode = 0;
    int listener = TakePort(port, exitCode);
    if (listener < 0)
        return exitCode;
    EngineLog::Write("listening on 127.0.0.1:%u", unsigned(port));
    if (!portFile.empty() && !WritePortFile(portFile, port))
        EngineLog::Write("cannot write %s", portFile.c_str());
    TellReady(port);

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        EngineLog::Write("libcurl could not start");
        return 1;
    }
    qm::engine::ServerSettings server;
    server.idleExitMs = qm::settings::EngineIdleSeconds() * 1000;
    if (!folder.empty())
        server.finishedFilesPath = folder + qm::places::kFinishedFilesFileName;
    qm::engine::SchedulerLimits limits;
    // Writers take the copy into the files, the flushes and the records off the loop that reads the
    // sockets; each file has one of them.
    limits.writerThreads = 4;
    limits.maxPieceBytes = 8 << 20;
    qm::engine::CurlSettings curl;
    curl.maxConnections = limits.ConnectionCap();
    curl.caBundle = QM_TLS_CA_BUNDLE;
    if (const char* extra = std::getenv(qm::settings::kExtraCaFileVariable))
        curl.extraCaFile = extra;
    int code = 1;
    {
        // The loop first: the backend and the server register on it, and go before it.
        qm::engine::EventLoop loop;
        qm::engine::CurlBackend backend(loop, curl);
        if (!backend.Ready()) {
            EngineLog::Write("the transfer backend could not start");
        } else {
            qm::engine::EngineServer engine(loop, backend, listener, signalFd, server, limits);
            code = engine.Run();
        }
    }
    ::close(listener);
    // The port file goes with this engine, unless a later one has written its own.
    if (!portFile.empty() && PortInFile(portFile) == port)
        qm::platform::RemoveFile(portFile);
    curl_global_cleanup();
    EngineLog::Write("ended");
    return code;
}
