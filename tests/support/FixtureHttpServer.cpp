/*
 * Serves scripted HTTP/1.1 replies over loopback TCP or TLS, one request per connection, and
 * records what clients sent. The accept loop gives each connection a thread running Serve, which
 * reads the head, parses it, takes the next reply scripted for its target, sends it through a
 * Pacer and ends the connection as the reply says. Reply's setters only store settings; Respond,
 * Send and Finish act on them. Routes, requests, workers and live sockets share one mutex, while
 * an eventfd and socket shutdowns let Stop break waits. Start must come before any client and
 * works for one run of the object.
 */
#include "tests/support/FixtureHttpServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

// A request head longer than this is not a request we script for; the connection is dropped.
constexpr size_t kMaxRequestBytes = 64 * 1024;
// How long a normal close waits for the client's side of the close.
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// Sole owner of one descriptor. A move leaves -1 in the source, so one object closes it, and Close
// may be repeated.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        // Without this check a self-move would close the very descriptor it should keep.
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int Get() const { return fd_; }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Writes to a peer that has gone raise SIGPIPE through OpenSSL's plain write(); blocked in our threads,
// the signal stays pending on the thread and dies with it, and the write reports EPIPE instead.
void BlockSigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* ReasonPhrase(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Folds ASCII letters only and ignores the locale, which is enough for header names.
bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool ParseDecimal(std::string_view s, uint64_t& value)
{
    // Eighteen digits stay below 10^18 and so fit in 64 bits, which is why the loop needs no
    // overflow check. A longer number is refused, not clamped.
    if (s.empty() || s.size() > 18)
        return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint64_t(c - '0');
    }
    return true;
}

// One range of the form "bytes=N-" or "bytes=N-M"; anything else (lists, suffixes, garbage) is
// ignored, which a server may do, and answered with the whole body.
bool ParseRange(std::string_view value, uint64_t& first, std::optional<uint64_t>& last)
{
    value = Trim(value);
    constexpr std::string_view kUnit = "bytes=";
    if (value.substr(0, kUnit.size()) != kUnit)
        return false;
    value.remove_prefix(kUnit.size());
    size_t dash = value.find('-');
    if (dash == std::string_view::npos || !ParseDecimal(value.substr(0, dash), first))
        return false;
    std::string_view end = value.substr(dash + 1);
    last.reset();
    if (end.empty())
        return true;
    uint64_t lastValue = 0;
    // Refusing "bytes=5-2" here lets Respond compute end - first + 1 without going below zero.
    if (!ParseDecimal(end, lastValue) || lastValue < first)
        return false;
    last = lastValue;
    return true;
}

// Splits a head into request line and headers; "GET /a HTTP/1.1" gives method "GET" and target
// "/a". An incomplete head is parsed as far as it goes, so its last line may be cut off.
FixtureHttpServer::Request ParseRequest(std::string raw, bool complete)
{
    FixtureHttpServer::Request request;
    request.complete = complete;
    std::string_view head = raw;
    // The + 2 keeps the CRLF of the last header line and drops the blank line along with anything
    // after it, such as a request body; raw still holds those bytes.
    if (complete)
        head = head.substr(0, head.find("\r\n\r\n") + 2);
    bool first = true;
    while (!head.empty()) {
        size_t eol = head.find('\n');
        std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (first) {
            first = false;
            request.requestLine = std::string(line);
            size_t sp1 = line.find(' ');
            request.method = std::string(line.substr(0, sp1));
            if (sp1 != std::string_view::npos) {
                std::string_view rest = line.substr(sp1 + 1);
                request.target = std::string(rest.substr(0, rest.find(' ')));
            }
            continue;
        }
        if (line.empty())
            continue;
        size_t colon = line.find(':');
        // A line without a colon is kept as a name with an empty value, so a test can still see
        // it.
        if (colon == std::string_view::npos)
            request.headers.emplace_back(std::string(line), std::string());
        else
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
    // Moved last, because head and line are views into raw.
    request.raw = std::move(raw);
    return request;
}

// One accepted connection, plain or TLS.
struct Connection {
    Fd fd;
    // Declared after fd, so it is freed first. SSL_set_fd does not pass on ownership; the
    // descriptor is still closed by fd.
    std::unique_ptr<SSL, SslFree> ssl;

    // Bytes read into buf, 0 at the end or on an error.
    size_t Read(char* buf, size_t size)
    {
        if (ssl) {
            // OpenSSL takes an int length, so the size is capped at 1 MiB before the cast. The
            // error queue belongs to the thread and is cleared on failure, so that no stale entry
            // colours a later call.
            int n = SSL_read(ssl.get(), buf, int(std::min<size_t>(size, 1 << 20)));
            if (n <= 0) {
                ERR_clear_error();
                return 0;
            }
            return size_t(n);
        }
        for (;;) {
            ssize_t n = ::recv(fd.Get(), buf, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n > 0 ? size_t(n) : 0;
        }
    }

    // On false, a first part of the bytes may already have gone out.
    bool WriteAll(std::string_view bytes)
    {
        while (!bytes.empty()) {
            size_t n = 0;
            if (ssl) {
                int w = SSL_write(ssl.get(), bytes.data(), int(std::min<size_t>(bytes.size(), 1 << 20)));
                if (w <= 0) {
                    ERR_clear_error();
                    return false;
                }
                n = size_t(w);
            } else {
                ssize_t w = ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return false;
                n = size_t(w);
            }
            bytes.remove_prefix(n);
        }
        return true;
    }
};

// Paces what one response writes and counts it against the reply's byte limit.
struct Pacer {
    // 0 means no size was asked for; Send then picks one from the rate or writes everything at
    // once.
    size_t pieceSize = 0;
    std::chrono::milliseconds pause{0};
    size_t rate = 0;
    // Like sent, counted from the first byte of the status line, so headers use up the limit too.
    // Over TLS these are the bytes before encryption.
    size_t limit = kNoLimit;
    // Rate pacing measures from here and not from the last write, so a late write is caught up
    // instead of adding to the delay.
    Clock::time_point start = Clock::now();
    size_t sent = 0;

    enum class Result { Sent, LimitReached, Failed };
};

} // namespace

// ---- Reply -------------------------------------------------------------------------------------------

FixtureHttpServer::Reply FixtureHttpServer::Reply::Ok(std::string body)
{
    Reply reply;
    reply.body_ = std::make_shared<const std::string>(std::move(body));
    // Lets Respond answer a usable Range header with 206 or 416; IgnoreRange switches it off
    // again.
    reply.rangeAware_ = true;
    return reply;
}

FixtureHttpServer::Reply FixtureHttpServer::Reply::Status(int code, std::string body)
{
    Reply reply;
    reply.status_ = code;
    reply.body_ = std::make_shared<const std::string>(std::move(body));
    return reply;
}

FixtureHttpServer::Reply FixtureHttpServer::Reply::Redirect(int code, std::string location)
{
    Reply reply = Status(code);
    reply.headers_.emplace_back("Location", std::move(location));
    return reply;
}

FixtureHttpServer::Reply FixtureHttpServer::Reply::RangeNotSatisfiable(int64_t size)
{
    Reply reply = Status(416);
    reply.headers_.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return reply;
}

FixtureHttpServer::Reply FixtureHttpServer::Reply::Stall()
{
    Reply reply;
    reply.kind_ = Kind::Stall;
    return reply;
}

FixtureHttpServer::Reply FixtureHttpServer::Reply::EndlessHeaders()
{
    Reply reply;
    reply.kind_ = Kind::EndlessHeaders;
    return reply;
}

FixtureHttpServer::Reply FixtureHttpServer::Reply::Raw(std::string bytes)
{
    // The bytes go out exactly as given: Respond adds no status line or headers and looks at
    // neither Range nor HEAD.
    Reply reply;
    reply.kind_ = Kind::Raw;
    reply.body_ = std::make_shared<const std::string>(std::move(bytes));
    return reply;
}

FixtureHttpServer::Reply& FixtureHttpServer::Reply::Header(std::string name, std::string value)
{
    // Appended after the headers Respond writes itself and replacing none of them. To script a
    // different Content-Length, call WithoutContentLength as well, or both are sent.
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

FixtureHttpServer::Reply& FixtureHttpServer::Reply::WithoutContentLength()
{
    contentLength_ = false;
    return *this;
}

FixtureHttpServer::Reply& FixtureHttpServer::Reply::IgnoreRange()
{
    rangeAware_ = false;
    return *this;
}

FixtureHttpServer::Reply& FixtureHttpServer::Reply::InPieces(size_t bytes, std::chrono::milliseconds pause)
{
    // At least 1, because a piece size of 0 tells Send that no pieces were asked for.
    pieceSize_ = std::max<size_t>(bytes, 1);
    pause_ = pause;
    return *this;
}

FixtureHttpServer::Reply& FixtureHttpServer::Reply::Rate(size_t bytesPerSecond)
{
    rate_ = bytesPerSecond;
    return *this;
}

// This and the next three setters write the same fields, so the last one called decides how the
// connection ends. The count includes status line and headers: if those take 100 bytes,
// DropAfter(150) lets 50 body bytes through.
FixtureHttpServer::Reply& FixtureHttpServer::Reply::DropAfter(size_t bytes)
{
    end_ = End::Drop;
    endAfter_ = bytes;
    endAfterHeaders_ = false;
    return *this;
}

FixtureHttpServer::Reply& FixtureHttpServer::Reply::ResetAfter(size_t bytes)
{
    end_ = End::Reset;
    endAfter_ = bytes;
    endAfterHeaders_ = false;
    return *this;
}

FixtureHttpServer::Reply& FixtureHttpServer::Reply::StallAfter(size_t bytes)
{
    end_ = End::Stall;
    endAfter_ = bytes;
    endAfterHeaders_ = false;
    return *this;
}

FixtureHttpServer::Reply& FixtureHttpServer::Reply::StallAfterHeaders()
{
    end_ = End::Stall;
    // The length of the headers is known only once Respond has built them, so the limit is set
    // there and not here.
    endAfter_.reset();
    endAfterHeaders_ = true;
    return *this;
}

// Returns the first match; repeated headers can be found in the headers list.
std::optional<std::string> FixtureHttpServer::Request::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoreCase(key, name))
            return value;
    }
    return std::nullopt;
}

// ---- Server ------------------------------------------------------------------------------------------

class FixtureHttpServer::Impl {
public:
    ~Impl() { Stop(); }

    bool Start(const std::string* certificateFile, const std::string* keyFile);
    void Stop();

    int tlsMaxVersion = 0; // 0: the library's highest

    void Route(std::string path, std::vector<Reply> replies);
    std::vector<Request> Requests() const;
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    uint16_t port = 0;
    bool tls = false;

private:
    // served counts the replies handed out and may grow past the list, in which case the last
    // reply repeats.
    struct Script {
        std::vector<Reply> replies;
        size_t served = 0;
    };

    void AcceptLoop();
    void Serve(int fd);
    bool ReadRequest(Connection& connection, std::string& raw);
    Reply TakeReply(const Request& request);
    void Respond(Connection& connection, const Request& request, const Reply& reply);
    Pacer::Result Send(Connection& connection, Pacer& pacer, std::string_view bytes);
    void Finish(Connection& connection, Reply::End end);
    bool SleepUntil(Clock::time_point deadline);
    void WaitForClose(Connection& connection, std::optional<Clock::time_point> deadline);

    // Guards routes_, requests_, liveFds_ and workers_, including each worker's done flag. It is
    // mutable because const readers lock it too.
    mutable std::mutex mutex_;
    mutable std::condition_variable requestArrived_;
    std::map<std::string, Script> routes_;
    std::vector<Request> requests_;
    struct Worker {
        std::thread thread;
        bool done = false; // set by the thread as its last step
    };

    std::set<int> liveFds_; // sockets of running connections, shut down by Stop
    std::list<Worker> workers_; // one per connection; finished ones are joined by the next accept
    std::atomic<bool> stopping_{false};

    bool started_ = false; // owner thread only
    Fd listenFd_;
    Fd stopFd_; // an eventfd that turns readable once, at Stop, and stays so
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    std::thread acceptor_;
};

bool FixtureHttpServer::Impl::Start(const std::string* certificateFile, const std::string* keyFile)
{
    // Stop leaves stopping_ set, so an object that has been stopped cannot be started again.
    if (started_ || stopping_) {
        std::fprintf(stderr, "FixtureHttpServer: Start called twice\n");
        return false;
    }
    if (certificateFile) {
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        // Below 1.2 only when asked, and then at security level 0, the only one that still offers it.
        int minVersion = tlsMaxVersion != 0 && tlsMaxVersion < TLS1_2_VERSION ? tlsMaxVersion : TLS1_2_VERSION;
        // Asked for TLS 1.1, floor and ceiling are both 1.1. Asked for 1.3, the floor stays at 1.2
        // and both versions are accepted.
        if (ctx_ && minVersion < TLS1_2_VERSION)
            SSL_CTX_set_security_level(ctx_.get(), 0);
        if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_.get(), minVersion) != 1 ||
            SSL_CTX_set_max_proto_version(ctx_.get(), tlsMaxVersion) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx_.get(), certificateFile->c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_.get(), keyFile->c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx_.get()) != 1) {
            std::fprintf(stderr, "FixtureHttpServer: cannot load %s / %s\n", certificateFile->c_str(),
                         keyFile->c_str());
            ERR_print_errors_fp(stderr);
            ctx_.reset();
            return false;
        }
        // No session tickets after the handshake: the application bytes are the only records the
        // client reads, so byte limits and pieces mean the same over TLS as over plain TCP.
        SSL_CTX_set_num_tickets(ctx_.get(), 0);
        SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
        // A client that closes without a close_notify then counts as an ordinary end of stream and
        // not as a protocol error.
        SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        tls = true;
    }

    stopFd_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    listenFd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (stopFd_.Get() < 0 || listenFd_.Get() < 0) {
        std::perror("FixtureHttpServer: socket");
        return false;
    }
    int one = 1;
    ::setsockopt(listenFd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system assigns a free one, read back by getsockname below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_.Get(), 128) != 0 ||
        ::getsockname(listenFd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("FixtureHttpServer: bind/listen");
        return false;
    }
    port = ntohs(addr.sin_port);
    started_ = true;
    // Started last: port, tls and ctx_ are written before any thread exists, so the serving
    // threads read them without the lock.
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// The order matters. The flag goes up first, then the eventfd and the shutdowns wake whoever is
// waiting, then the acceptor is joined so that no new worker can appear, and only then are the
// workers joined. Descriptors and the TLS context go last, since threads use them until they end.
void FixtureHttpServer::Impl::Stop()
{
    if (!started_)
        return;
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stopFd_.Get(), &one, sizeof one);
    {
        // Wakes every blocking recv, send and handshake at once; sleeps and stalls watch stopFd_.
        std::lock_guard lock(mutex_);
        for (int fd : liveFds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    // Joined without the mutex, because each worker locks it for its last step and would otherwise
    // never finish. Swapping a std::list keeps its iterators valid, so the one held by each thread
    // still points at its own entry.
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (Worker& worker : workers)
        worker.thread.join();
    listenFd_.Close();
    stopFd_.Close();
    ctx_.reset();
    started_ = false;
}

void FixtureHttpServer::Impl::AcceptLoop()
{
    BlockSigpipe();
    for (;;) {
        pollfd fds[2] = {{listenFd_.Get(), POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("FixtureHttpServer: poll");
            return;
        }
        if (fds[1].revents != 0)
            return;
        int fd = ::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or a connection aborted before accept: try again a little later.
            if (!SleepUntil(Clock::now() + std::chrono::milliseconds(10)))
                return;
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::list<Worker> finished;
        {
            std::lock_guard lock(mutex_);
            // Closes the gap between accept and Stop. If this block gets the lock before Stop
            // does, fd is in liveFds_ and is shut down there; if after, the flag is already set
            // and the connection is dropped here.
            if (stopping_) {
                ::close(fd);
                return;
            }
            for (auto it = workers_.begin(); it != workers_.end();) {
                // Taken before the splice, which moves the node into the other list and would lead
                // the loop there.
                auto next = std::next(it);
                if (it->done)
                    finished.splice(finished.end(), workers_, it);
                it = next;
            }
            liveFds_.insert(fd);
            // A list, because the thread keeps this iterator while other entries come and go. The
            // thread starts under the lock, so it cannot set done before its handle has been
            // stored.
            auto worker = workers_.emplace(workers_.end());
            worker->thread = std::thread([this, fd, worker] {
                Serve(fd);
                std::lock_guard done(mutex_);
                worker->done = true;
            });
        }
        // These threads have already set done, so the join waits for little more than their
        // return.
        for (Worker& worker : finished)
            worker.thread.join();
    }
}

// Runs one connection from handshake to close. A failed handshake or a client that sends nothing
// leaves no request behind, while a head cut short is recorded with complete false and uses up no
// scripted reply.
void FixtureHttpServer::Impl::Serve(int fd)
{
    BlockSigpipe();
    Connection connection;
    connection.fd = Fd(fd);
    bool handshaken = true;
    if (tls) {
        connection.ssl.reset(SSL_new(ctx_.get()));
        handshaken =
            connection.ssl && SSL_set_fd(connection.ssl.get(), fd) == 1 && SSL_accept(connection.ssl.get()) == 1;
        ERR_clear_error();
    }
    if (handshaken) {
        std::string raw;
        bool complete = ReadRequest(connection, raw);
        if (!raw.empty()) {
            Request request = ParseRequest(std::move(raw), complete);
            if (complete) {
                Reply reply = TakeReply(request);
                Respond(connection, request, reply);
            } else {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(request));
                requestArrived_.notify_all();
            }
        }
    }
    connection.ssl.reset();
    {
        std::lock_guard lock(mutex_);
        // Removed before the close: once closed, the number can be given to a new descriptor, and
        // Stop would shut down the wrong one.
        liveFds_.erase(fd);
    }
    connection.fd.Close();
}

// True once the blank line has arrived. On false, raw keeps what came before the end, the error or
// the size limit, so Serve can record it.
bool FixtureHttpServer::Impl::ReadRequest(Connection& connection, std::string& raw)
{
    char buf[4096];
    while (raw.size() < kMaxRequestBytes) {
        size_t n = connection.Read(buf, sizeof buf);
        if (n == 0)
            return false;
        // The four-byte terminator may be split between reads, so the search starts three bytes
        // back. With 100 bytes ending in CR LF CR and a new LF, it starts at 97 and finds the
        // match there.
        size_t from = raw.size() >= 3 ? raw.size() - 3 : 0;
        raw.append(buf, n);
        if (raw.find("\r\n\r\n", from) != std::string::npos)
            return true;
    }
    return false;
}

FixtureHttpServer::Reply FixtureHttpServer::Impl::TakeReply(const Request& request)
{
    std::lock_guard lock(mutex_);
    // Recorded before any reply byte is sent, so a test can wait for the request even when the
    // reply stalls.
    requests_.push_back(request);
    requestArrived_.notify_all();
    auto it = routes_.find(request.target);
    // The full target is tried first, then the part before the query: "/f?x=1" falls back to "/f",
    // unless it has a route of its own.
    if (it == routes_.end())
        it = routes_.find(request.target.substr(0, request.target.find('?')));
    if (it == routes_.end())
        return Reply::Status(404, "Not Found\n");
    Script& script = it->second;
    // With replies A and B the requests get A, B, B and so on. Route stores no empty list, so
    // size() - 1 cannot wrap. The reply is returned as a copy, so a later Route call does not
    // disturb a response in progress.
    const Reply& reply = script.replies[std::min(script.served, script.replies.size() - 1)];
    ++script.served;
    return reply;
}

void FixtureHttpServer::Impl::Respond(Connection& connection, const Request& request, const Reply& reply)
{
    // Sends nothing and holds the connection until the client closes it or the server stops.
    if (reply.kind_ == Reply::Kind::Stall) {
        WaitForClose(connection, std::nullopt);
        return;
    }

    Pacer pacer;
    pacer.pieceSize = reply.pieceSize_;
    pacer.pause = reply.pause_;
    pacer.rate = reply.rate_;
    pacer.limit = reply.endAfter_.value_or(kNoLimit);

    if (reply.kind_ == Reply::Kind::EndlessHeaders) {
        Pacer::Result result = Send(connection, pacer, "HTTP/1.1 200 OK\r\n");
        for (size_t line = 0; result == Pacer::Result::Sent;) {
            std::string batch;
            for (int i = 0; i < 16; ++i, ++line)
                batch += "X-Filler-" + std::to_string(line) + ": " + std::string(48, 'a') + "\r\n";
            result = Send(connection, pacer, batch);
        }
        if (result == Pacer::Result::LimitReached)
            Finish(connection, reply.end_);
        return;
    }

    if (reply.kind_ == Reply::Kind::Raw) {
        if (Send(connection, pacer, *reply.body_) != Pacer::Result::Failed)
            Finish(connection, reply.end_);
        return;
    }

    int status = reply.status_;
    std::string_view body = reply.body_ ? std::string_view(*reply.body_) : std::string_view();
    std::string contentRange;
    uint64_t first = 0;
    std::optional<uint64_t> last;
    std::optional<std::string> range = request.Header("Range");
    if (reply.rangeAware_ && range && ParseRange(*range, first, last)) {
        // An empty body lands here for every range that parses, which also keeps body.size() - 1
        // below from wrapping.
        if (first >= body.size()) {
            status = 416;
            contentRange = "bytes */" + std::to_string(body.size());
            body = {};
        } else {
            // The end is inclusive and cut to the body. For 10 bytes and "bytes=4-20" it is 9,
            // giving "bytes 4-9/10" and a body of 6 bytes.
            uint64_t end = std::min<uint64_t>(last.value_or(body.size() - 1), body.size() - 1);
            status = 206;
            contentRange =
                "bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" + std::to_string(body.size());
            body = body.substr(first, end - first + 1);
        }
    }

    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    if (!contentRange.empty())
        response += "Content-Range: " + contentRange + "\r\n";
    // The length of the selected part, not of the whole body. A HEAD request gets the same number
    // although its body is left out below.
    if (reply.contentLength_)
        response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    response += "Connection: close\r\n";
    for (const auto& [name, value] : reply.headers_)
        response += name + ": " + value + "\r\n";
    response += "\r\n";
    // Has to be read before the body is appended, so that the limit falls exactly on the blank
    // line. It replaces the limit taken from endAfter_.
    if (reply.endAfterHeaders_)
        pacer.limit = response.size();
    if (request.method != "HEAD")
        response += body;

    // The ending also applies when the whole response was shorter than the limit: DropAfter(1000)
    // on 200 bytes sends them all and then drops.
    if (Send(connection, pacer, response) != Pacer::Result::Failed)
        Finish(connection, reply.end_);
}

// Writes bytes piece by piece under the pacer, whose count carries over between calls. Failed
// means that a write broke or the server is stopping; the caller then skips Finish.
Pacer::Result FixtureHttpServer::Impl::Send(Connection& connection, Pacer& pacer, std::string_view bytes)
{
    size_t piece = pacer.pieceSize;
    // Without an explicit size, a rate is split into fiftieths of a second: 1000 bytes per second
    // gives pieces of 20 bytes.
    if (piece == 0)
        piece = pacer.rate > 0 ? std::max<size_t>(1, pacer.rate / 50) : bytes.size();
    while (!bytes.empty()) {
        if (pacer.sent >= pacer.limit)
            return Pacer::Result::LimitReached;
        // The pause comes between pieces, so the first one goes out at once.
        if (pacer.sent > 0 && pacer.pieceSize > 0 && pacer.pause.count() > 0 && !SleepUntil(Clock::now() + pacer.pause))
            return Pacer::Result::Failed;
        if (pacer.rate > 0) {
            // The moment at which the bytes sent so far are due: at 1000 bytes per second, 20
            // bytes sent put the next piece 20 ms after the start.
            auto due = pacer.start + std::chrono::microseconds(uint64_t(pacer.sent) * 1000000 / pacer.rate);
            if (!SleepUntil(due))
                return Pacer::Result::Failed;
        }
        size_t n = std::min({piece, bytes.size(), pacer.limit - pacer.sent});
        if (!connection.WriteAll(bytes.substr(0, n)))
            return Pacer::Result::Failed;
        pacer.sent += n;
        bytes.remove_prefix(n);
    }
    // Reaching the limit exactly with the last byte counts as LimitReached, which stops the
    // endless header loop without another round.
    return pacer.sent >= pacer.limit ? Pacer::Result::LimitReached : Pacer::Result::Sent;
}

// Carries out the ending on the wire; the descriptor itself is closed by Serve afterwards.
void FixtureHttpServer::Impl::Finish(Connection& connection, Reply::End end)
{
    switch (end) {
    case Reply::End::Close:
        if (connection.ssl) {
            // Sends our close_notify and does not wait for the client's.
            SSL_shutdown(connection.ssl.get());
            ERR_clear_error();
        }
        // Closing with the client's bytes unread would turn the FIN into a reset that can destroy
        // the response in the client's buffer; wait for the client's own close first.
        ::shutdown(connection.fd.Get(), SHUT_WR);
        WaitForClose(connection, Clock::now() + kLingerLimit);
        break;
    // Nothing to do here: Serve closes at once, and over TLS no close_notify is sent, so the
    // client sees the stream cut off.
    case Reply::End::Drop:
        break;
    case Reply::End::Reset: {
        // Lingering with a timeout of 0 makes the coming close send a reset instead of a FIN.
        linger hard{1, 0};
        ::setsockopt(connection.fd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
    }
    case Reply::End::Stall:
        WaitForClose(connection, std::nullopt);
        break;
    }
}

// True once the deadline has passed, false as soon as the server stops. A deadline already in the
// past still polls once with 0 ms, so a stop is noticed even when pacing has fallen behind.
bool FixtureHttpServer::Impl::SleepUntil(Clock::time_point deadline)
{
    for (;;) {
        auto now = Clock::now();
        int ms = 0;
        if (deadline > now)
            ms = int(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        pollfd fd{stopFd_.Get(), POLLIN, 0};
        int rc = ::poll(&fd, 1, ms);
        if (rc > 0)
            return false;
        if (rc == 0 && Clock::now() >= deadline)
            return true;
    }
}

// Returns when the client has closed, the deadline has passed or the server stops; without a
// deadline only a poll error could end it otherwise. The caller is not told which it was.
void FixtureHttpServer::Impl::WaitForClose(Connection& connection, std::optional<Clock::time_point> deadline)
{
    char buf[4096];
    for (;;) {
        int ms = -1;
        if (deadline) {
            auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return;
            ms = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd fds[2] = {{connection.fd.Get(), POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
        int rc = ::poll(fds, 2, ms);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || fds[1].revents != 0)
            return;
        if (fds[0].revents != 0) {
            // Whatever the client still sends (a TLS close_notify, say) is read past, not decrypted.
            ssize_t n = ::recv(connection.fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
            // 0 is the client's FIN. EAGAIN and EINTR go back to poll, and another error, such as
            // a reset, means the connection is gone.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
        }
    }
}

// Setting a path again replaces its script and starts it from the first reply. An empty list
// removes the route, so the path gets a 404; requests already recorded stay.
void FixtureHttpServer::Impl::Route(std::string path, std::vector<Reply> replies)
{
    std::lock_guard lock(mutex_);
    if (replies.empty())
        routes_.erase(path);
    else
        routes_[std::move(path)] = Script{std::move(replies), 0};
}

std::vector<FixtureHttpServer::Request> FixtureHttpServer::Impl::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

// Counts from the start of the server, not from this call, and includes incomplete requests. To
// wait for one more, pass the current number plus one. False means the timeout came first.
bool FixtureHttpServer::Impl::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return requestArrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// ---- Public face -------------------------------------------------------------------------------------

FixtureHttpServer::FixtureHttpServer() : impl_(std::make_unique<Impl>()) {}

FixtureHttpServer::~FixtureHttpServer() = default;

bool FixtureHttpServer::Start()
{
    return impl_->Start(nullptr, nullptr);
}

bool FixtureHttpServer::StartTls(const std::string& certificateFile, const std::string& keyFile)
{
    return impl_->Start(&certificateFile, &keyFile);
}

// The version has to be stored before Start, which reads it while building the TLS context.
bool FixtureHttpServer::StartTlsOnly(const std::string& certificateFile, const std::string& keyFile, int version)
{
    impl_->tlsMaxVersion = version;
    return impl_->Start(&certificateFile, &keyFile);
}

void FixtureHttpServer::Stop()
{
    impl_->Stop();
}

uint16_t FixtureHttpServer::Port() const
{
    return impl_->port;
}

// The path is appended as it stands, so it needs its own leading slash. The port is 0 until Start
// has succeeded.
std::string FixtureHttpServer::Url(std::string_view path) const
{
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
           std::string(path);
}

// A script of one reply, which therefore answers every request for this path until the route is
// changed.
void FixtureHttpServer::Route(std::string path, Reply reply)
{
    std::vector<Reply> replies;
    replies.push_back(std::move(reply));
    impl_->Route(std::move(path), std::move(replies));
}

void FixtureHttpServer::Route(std::string path, std::vector<Reply> replies)
{
    impl_->Route(std::move(path), std::move(replies));
}

std::vector<FixtureHttpServer::Request> FixtureHttpServer::Requests() const
{
    return impl_->Requests();
}

bool FixtureHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    return impl_->WaitForRequests(count, timeout);
}

} // namespace qm::test
