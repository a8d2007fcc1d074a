/*
 * Runs a real nginx as a child process for tests, inside a private prefix folder that holds its
 * config, logs, temporary files and document root. The constructor lays out the folders, and
 * starting picks loopback ports, writes the config, spawns nginx and polls until it accepts
 * connections. The child's pid is the shared state: it is positive only while there is a child to
 * signal and reap. Files can be put under the document root as soon as construction has succeeded,
 * before or after the start.
 */
#include "tests/support/NginxServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kNginx = "/usr/sbin/nginx";

// Owns one descriptor and closes it on every return path. A negative value is accepted, so a
// failed socket or open call can be wrapped first and checked afterwards.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// A port that was free a moment ago; nginx may still lose it to someone else, so Start retries.
uint16_t FreePort()
{
    // Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The
    // probe socket closes on return, so that nginx can bind the number. 0 means failure.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (fd.Get() < 0 || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// A completed connect is proof enough of a listener. No bytes are sent, so this works for the TLS
// port too, without a handshake.
bool Accepts(uint16_t port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = Loopback(port);
    return fd.Get() >= 0 && ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool WriteWholeFile(const std::string& path, std::string_view bytes, mode_t mode)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.Get() < 0 || ::fchmod(fd.Get(), mode) != 0) // the umask may have taken bits away
        return false;
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the view shrinks to the
    // remaining 6 and the loop goes on. A failure midway leaves a partial file behind.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A folder that already exists is no error. Only the last folder of the path gets its mode set, so
// callers that nest folders must call this for each level.
bool MakeFolder(const std::string& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    return !ec && ::chmod(path.c_str(), 0755) == 0;
}

// True when the child has ended within the time; reaps it.
bool WaitForExit(pid_t pid, Clock::duration limit)
{
    auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, for example because SIGCHLD is
        // ignored and the kernel reaped it, so it counts as ended.
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

NginxServer::NginxServer()
{
    // The temporary folder is private; the workers (nobody, when we are root) must get through it.
    const std::string& prefix = prefix_.Root();
    if (prefix.empty() || ::chmod(prefix.c_str(), 0755) != 0 || !MakeFolder(prefix + "/logs") ||
        !MakeFolder(prefix + "/tmp") || !MakeFolder(prefix + "/www"))
        return;
    // Set only once all folders exist. An empty root therefore marks a failed construction, and
    // Start and WriteFile refuse to work with it.
    root_ = prefix + "/www";
}

NginxServer::~NginxServer()
{
    Stop();
}

bool NginxServer::Start(const Options& options)
{
    if (started_ || root_.empty())
        return false;
    // Set before the first attempt, so an object gets a single Start call even if that call fails.
    started_ = true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool portClash = false;
        if (StartOnce(options, portClash))
            return true;
        // Only a lost port is worth another attempt, since each one picks new ports. A bad config
        // would fail the same way again.
        if (!portClash)
            return false;
    }
    return false;
}

bool NginxServer::StartOnce(const Options& options, bool& portClash)
{
    bool tls = !options.certificateFile.empty();
    port_ = FreePort();
    tlsPort_ = 0;
    // The first probe has already released its port, so the kernel may hand out the same number
    // again; the loop asks until the two differ. Without TLS the port stays 0, which
    // WaitUntilAccepting takes as nothing to check.
    while (tls && (tlsPort_ == 0 || tlsPort_ == port_))
        tlsPort_ = FreePort();
    if (port_ == 0)
        return false;

    // With "daemon off" the spawned process stays the nginx master, so its pid is the right one to
    // signal and wait for. The relative paths resolve against the prefix given with -p.
    std::string conf = "daemon off;\n"
                       "worker_processes 1;\n"
                       "pid logs/nginx.pid;\n"
                       "error_log logs/error.log;\n"
                       "events { worker_connections 256; }\n"
                       "http {\n"
                       "  access_log off;\n"
                       "  default_type application/octet-stream;\n"
                       "  client_body_temp_path tmp/body;\n"
                       "  proxy_temp_path tmp/proxy;\n"
                       "  fastcgi_temp_path tmp/fastcgi;\n"
                       "  uwsgi_temp_path tmp/uwsgi;\n"
                       "  scgi_temp_path tmp/scgi;\n" +
                       options.httpConfig +
                       "\n"
                       "  server {\n"
                       "    listen 127.0.0.1:" +
                       std::to_string(port_) + ";\n";
    if (tls) {
        // Relative certificate paths would resolve against the config folder, not the caller's.
        conf += "    listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl;\n";
        conf += "    ssl_certificate \"" + fs::absolute(options.certificateFile).string() + "\";\n";
        conf += "    ssl_certificate_key \"" + fs::absolute(options.keyFile).string() + "\";\n";
        conf += "    ssl_protocols TLSv1.2 TLSv1.3;\n"; // 1.22's default lacks 1.3
    }
    conf += "    root \"" + root_ + "\";\n";
    conf += options.serverConfig + "\n";
    conf += "  }\n}\n";
    std::string confPath = prefix_.Root() + "/nginx.conf";
    std::string stderrPath = prefix_.Root() + "/logs/stderr.log";
    if (!WriteWholeFile(confPath, conf, 0644))
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must come after the open of descriptor 1, so that stdout and stderr both end up in the same
    // log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The test process may block or ignore signals nginx relies on (QUIT, CHLD, PIPE, ...).
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so they have to be reset explicitly.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM, SIGIO})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and the default set above would have no effect.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // -e: without it nginx opens /var/log/nginx/error.log before reading our config.
    std::string prefixArg = prefix_.Root() + "/";
    std::string errorLog = prefix_.Root() + "/logs/error.log";
    std::vector<std::string> args = {kNginx, "-p", prefixArg, "-e", errorLog, "-c", confPath};
    // These pointers refer into the strings of args, which must stay unchanged until the spawn
    // call.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    int rc = ::posix_spawn(&pid, kNginx, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "NginxServer: cannot start %s: %s\n", kNginx, std::strerror(rc));
        return false;
    }
    pid_ = pid;
    if (WaitUntilAccepting())
        return true;
    // Ends a child that is still running after the timeout; if it already exited, this does
    // nothing. The log is read only afterwards.
    Stop();
    portClash = ErrorLog().find("Address already in use") != std::string::npos;
    return false;
}

bool NginxServer::WaitUntilAccepting()
{
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        int status = 0;
        // An early exit, such as on a rejected config, ends the wait at once. This call reaps the
        // child, so the pid is cleared to keep Stop from signalling a number the system may reuse.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (Accepts(port_) && (tlsPort_ == 0 || Accepts(tlsPort_)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "NginxServer: nginx did not accept connections in time\n");
    return false;
}

void NginxServer::Stop()
{
    if (pid_ <= 0)
        return;
    // QUIT lets the workers finish their connections; a client stuck mid-transfer gets TERM, then KILL.
    ::kill(pid_, SIGQUIT);
    // The waits add up to at most about 45 seconds: 10 after QUIT, 5 after TERM and 30 after KILL.
    if (!WaitForExit(pid_, std::chrono::seconds(10))) {
        ::kill(pid_, SIGTERM);
        if (!WaitForExit(pid_, std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            WaitForExit(pid_, std::chrono::seconds(30));
        }
    }
    pid_ = -1;
}

std::string NginxServer::Url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string NginxServer::TlsUrl(std::string_view path) const
{
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + std::string(path);
}

bool NginxServer::WriteFile(std::string_view relativePath, std::string_view bytes)
{
    fs::path relative(relativePath);
    if (root_.empty() || relative.empty() || relative.is_absolute())
        return false;
    // Compares whole components, so "a/../b" is refused while a name like "a..b" passes.
    for (const fs::path& part : relative) {
        if (part == "..")
            return false;
    }
    fs::path folder = root_;
    // Goes level by level so that each folder gets mode 0755: "a/b/c.bin" makes a, then a/b,
    // before the file is written.
    for (const fs::path& part : relative.parent_path()) {
        folder /= part;
        if (!MakeFolder(folder.string()))
            return false;
    }
    return WriteWholeFile((fs::path(root_) / relative).string(), bytes, 0644);
}

std::string NginxServer::ErrorLog() const
{
    if (prefix_.Root().empty())
        return "no prefix folder";
    return ReadWholeFile(prefix_.Root() + "/logs/error.log") + ReadWholeFile(prefix_.Root() + "/logs/stderr.log");
}

} // namespace qm::test
