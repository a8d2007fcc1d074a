#include "platform/Socket.h"

#include "platform/MessageQueue.h"
#include "platform/SocketError.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace qm::platform {

using detail::MessageQueue;
using detail::QueueTag;

namespace {

enum class ConnectState : uint8_t { kUnknown, kConnecting, kConnected, kFailed };

// What the layer knows of one socket. The selection (serial, window, message, mask) is replaced by every
// select to another window or message; the rest belongs to the socket's connection.
//
// The epoll entry is one-shot: once it fired it stays silent until it is armed again, so a socket whose
// condition persists (data nobody reads, a hang-up) cannot make the loop spin. It is armed only for what
// can still be posted, and every firing either posts or changes what is wanted.
struct Registration {
    uint64_t serial = 0; // 0: not selected
    WindowHandle window = 0;
    uint32_t msg = 0;
    uint32_t mask = 0;
    std::shared_ptr<MessageQueue> queue; // the loop whose epoll set holds the socket

    bool inEpoll = false;
    bool armed = false;
    uint32_t armedEvents = 0;
    uint64_t armedKey = 0;

    ConnectState connect = ConnectState::kUnknown;
    int connectErrno = 0;
    bool connectReported = false;

    bool readArmed = true; // read may be posted (re-enabled by Recv and by selecting)
    bool writeArmed = false; // write is posted once the socket is writable
    bool peerClosed = false; // no more data will arrive
    bool final = false; // hung up or reset: the socket cannot become writable again
    int resetErrno = 0;
    bool drained = false; // peer closed and nothing is left to read
    bool closeReported = false;
};

struct Sockets {
    std::mutex mutex;
    std::unordered_map<int, Registration> byFd;
    std::unordered_map<uint64_t, int> bySerial;
    uint64_t nextSerial = 1;
};

std::atomic<ConnectCall> g_connectCall{nullptr};

Sockets& TheSockets()
{
    static Sockets* sockets = new Sockets;
    return *sockets;
}

int LastError()
{
    return SocketErrorFromErrno(errno);
}

int PendingError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

bool IsSocket(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

bool HasPeer(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

size_t Waiting(int fd)
{
    int bytes = 0;
    if (::ioctl(fd, FIONREAD, &bytes) != 0 || bytes < 0)
        return 0;
    return size_t(bytes);
}

uint32_t PollNow(int fd)
{
    pollfd entry{fd, POLLIN | POLLOUT | POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) <= 0)
        return 0;
    // poll and epoll share their bit values on Linux.
    return uint32_t(entry.revents);
}

// The errors Linux may give a non-blocking connect on the spot that are the connect's outcome rather
// than a mistake of the caller; they are reported as the connect notification.
bool IsConnectOutcome(int error)
{
    return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH || error == ETIMEDOUT ||
           error == ECONNRESET;
}

void Notify(int fd, const Registration& r, uint32_t event, int error)
{
    intptr_t lparam = intptr_t(event | (uint32_t(SocketErrorFromErrno(error)) << 16));
    detail::PostTagged(r.window, r.msg, uintptr_t(fd), lparam, QueueTag{QueueTag::kSocket, r.serial, fd});
}

void ReportConnect(int fd, Registration& r)
{
    if (r.connectReported || !(r.mask & kSocketConnect))
        return;
    r.connectReported = true;
    Notify(fd, r, kSocketConnect, r.connectErrno);
}

uint32_t WantedEvents(const Registration& r)
{
    if (r.serial == 0)
        return 0;
    if (r.connect == ConnectState::kConnecting)
        return EPOLLOUT;
    if (r.connect != ConnectState::kConnected || r.closeReported)
        return 0;
    uint32_t wanted = 0;
    if ((r.mask & kSocketRead) && r.readArmed && !r.drained)
        wanted |= EPOLLIN | EPOLLRDHUP;
    if ((r.mask & kSocketClose) && !r.peerClosed)
        wanted |= EPOLLRDHUP;
    if ((r.mask & kSocketWrite) && r.writeArmed && !r.final)
        wanted |= EPOLLOUT;
    return wanted;
}

void Disarm(int fd, Registration& r)
{
    if (r.inEpoll && r.queue)
        ::epoll_ctl(r.queue->EpollFd(), EPOLL_CTL_DEL, fd, nullptr);
    r.inEpoll = false;
    r.armed = false;
}

void Arm(int fd, Registration& r)
{
    uint32_t wanted = WantedEvents(r);
    if (wanted == 0 || !r.queue) {
        // A fired one-shot entry is silent already; an armed one must go.
        if (r.armed)
            Disarm(fd, r);
        return;
    }
    uint64_t key = MessageQueue::EntryKey(MessageQueue::kSocketEntry, r.serial);
    if (r.armed && r.armedEvents == wanted && r.armedKey == key)
        return;
    epoll_event event{};
    event.events = wanted | EPOLLONESHOT;
    event.data.u64 = key;
    int epoll = r.queue->EpollFd();
    int rc = ::epoll_ctl(epoll, r.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    if (rc != 0 && errno == ENOENT)
        rc = ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    else if (rc != 0 && errno == EEXIST)
        rc = ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
    r.inEpoll = rc == 0;
    r.armed = rc == 0;
    r.armedEvents = wanted;
    r.armedKey = key;
}

// Posts what the readiness in events (epoll bits) makes due, by the rules in Socket.h.
void Evaluate(int fd, Registration& r, uint32_t events)
{
    switch (r.connect) {
    case ConnectState::kUnknown:
        return;
    case ConnectState::kFailed:
        ReportConnect(fd, r);
        return;
    case ConnectState::kConnecting: {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            return;
        int error = PendingError(fd);
        if (error == 0 && !HasPeer(fd))
            error = ENOTCONN;
        if (error != 0) {
            r.connect = ConnectState::kFailed;
            r.connectErrno = error;
            ReportConnect(fd, r);
            return;
        }
        r.connect = ConnectState::kConnected;
        r.connectErrno = 0;
        r.readArmed = true;
        r.writeArmed = true;
        ReportConnect(fd, r);
        break; // the write that follows a connect, and whatever else is due
    }
    case ConnectState::kConnected:
        break;
    }

    if (r.closeReported)
        return; // the socket has said all it will
    if (events & EPOLLERR) {
        int error = PendingError(fd);
        r.resetErrno = error != 0 ? error : ECONNRESET;
        r.final = r.peerClosed = true;
    }
    if (events & EPOLLHUP)
        r.final = r.peerClosed = true;
    if (events & EPOLLRDHUP)
        r.peerClosed = true;
    size_t waiting = Waiting(fd);
    if ((events & EPOLLIN) && waiting == 0 && !r.peerClosed) {
        char probe;
        ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            r.peerClosed = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            r.resetErrno = errno;
            r.final = r.peerClosed = true;
        }
    }
    if (r.peerClosed && waiting == 0)
        r.drained = true;

    const bool reads = r.mask & kSocketRead;
    if (reads && r.readArmed && waiting > 0) {
        r.readArmed = false;
        Notify(fd, r, kSocketRead, 0);
    }
    if ((r.mask & kSocketWrite) && r.writeArmed && (events & EPOLLOUT) && !r.final) {
        r.writeArmed = false;
        Notify(fd, r, kSocketWrite, 0);
    }
    // After an orderly close the data still waiting is read first; a reset ends the connection now.
    if (r.peerClosed && (r.mask & kSocketClose) && (r.resetErrno != 0 || r.drained || !reads)) {
        r.closeReported = true;
        Notify(fd, r, kSocketClose, r.resetErrno);
    }
}

void Deselect(Sockets& sockets, int fd, Registration& r)
{
    Disarm(fd, r);
    if (r.serial != 0)
        sockets.bySerial.erase(r.serial);
    r.serial = 0;
    r.window = 0;
    r.msg = 0;
    r.mask = 0;
}

// A new connection starts with a clean slate of readiness.
void ResetConnection(Registration& r)
{
    r.connectErrno = 0;
    r.connectReported = false;
    r.readArmed = true;
    r.writeArmed = false;
    r.peerClosed = false;
    r.final = false;
    r.resetErrno = 0;
    r.drained = false;
    r.closeReported = false;
}

} // namespace

SocketHandle CreateTcpSocket()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return kNoSocket;
    // A number left over from a socket closed behind the layer's back must not carry its state over.
    Sockets& sockets = TheSockets();
    std::lock_guard<std::mutex> hold(sockets.mutex);
    auto it = sockets.byFd.find(fd);
    if (it != sockets.byFd.end()) {
        Deselect(sockets, fd, it->second);
        sockets.byFd.erase(it);
    }
    return fd;
}

int SetNonBlocking(SocketHandle socket)
{
    int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
        return LastError();
    return 0;
}

int SetLingerReset(SocketHandle socket)
{
    linger value{1, 0};
    if (::setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0)
        return LastError();
    return 0;
}

int CloseSocket(SocketHandle socket)
{
    if (socket < 0)
        return kSocketNotSocket;
    Sockets& sockets = TheSockets();
    // Closed under the lock, so the number cannot be reused and selected before its state is gone.
    std::lock_guard<std::mutex> hold(sockets.mutex);
    auto it = sockets.byFd.find(socket);
    if (it != sockets.byFd.end()) {
        Deselect(sockets, socket, it->second);
        sockets.byFd.erase(it);
    }
    return ::close(socket) == 0 ? 0 : LastError();
}

int SelectSocket(SocketHandle socket, WindowHandle window, uint32_t msg, uint32_t mask)
{
    if (socket < 0)
        return kSocketNotSocket;
    Sockets& sockets = TheSockets();
    std::lock_guard<std::mutex> hold(sockets.mutex);
    auto it = sockets.byFd.find(socket);
    if (mask == 0) {
        if (it != sockets.byFd.end())
            Deselect(sockets, socket, it->second);
        return IsSocket(socket) ? 0 : kSocketNotSocket;
    }
    if (!IsSocket(socket))
        return kSocketNotSocket;
    std::shared_ptr<MessageQueue> queue = detail::QueueOfWindow(window);
    if (!queue)
        return kSocketInvalidArgument;
    if (int error = SetNonBlocking(socket))
        return error;

    Registration& r = sockets.byFd[socket];
    if (r.serial == 0 || r.window != window || r.msg != msg) {
        if (r.serial != 0)
            sockets.bySerial.erase(r.serial);
        r.serial = sockets.nextSerial++;
        sockets.bySerial[r.serial] = socket;
    }
    if (r.queue != queue) {
        Disarm(socket, r);
        r.queue = std::move(queue);
    }
    r.window = window;
    r.msg = msg;
    r.mask = mask;
    if (r.connect == ConnectState::kUnknown && HasPeer(socket))
        r.connect = ConnectState::kConnected;

    // Selecting re-evaluates: what holds now is posted now, the rest when it comes.
    uint32_t events = 0;
    r.readArmed = true;
    if (r.connect == ConnectState::kConnected) {
        r.writeArmed = true;
        events = PollNow(socket);
    }
    Evaluate(socket, r, events);
    Arm(socket, r);
    return 0;
}

int Connect(SocketHandle socket, uint32_t ipv4, uint16_t port)
{
    Sockets& sockets = TheSockets();
    {
        // Linux answers a second connect on a socket whose connect has completed with 0, once.
        std::lock_guard<std::mutex> hold(sockets.mutex);
        auto it = sockets.byFd.find(socket);
        if (it != sockets.byFd.end() && it->second.connect == ConnectState::kConnecting)
            return kSocketAlready;
        if (it != sockets.byFd.end() && it->second.connect == ConnectState::kConnected)
            return kSocketAlreadyConnected;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = port;
    address.sin_addr.s_addr = ipv4;
    ConnectCall replaced = g_connectCall.load();
    int rc = replaced ? replaced(socket, &address, sizeof address)
                      : ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int error = rc == 0 ? 0 : errno;
    if (error == EINTR)
        error = EINPROGRESS; // the connect goes on in the background
    if (error != 0 && error != EINPROGRESS && !IsConnectOutcome(error))
        return SocketErrorFromErrno(error);

    std::lock_guard<std::mutex> hold(sockets.mutex);
    Registration& r = sockets.byFd[socket];
    ResetConnection(r);
    if (error == 0 || error == EINPROGRESS) {
        // Even an immediate success is reported by the loop, once the socket shows writable.
        r.connect = ConnectState::kConnecting;
    } else {
        r.connect = ConnectState::kFailed;
        r.connectErrno = error;
        if (r.serial != 0)
            ReportConnect(socket, r);
    }
    Arm(socket, r);
    return error == 0 ? 0 : kSocketWouldBlock;
}

int Send(SocketHandle socket, const void* bytes, size_t length, size_t* sent)
{
    ssize_t n;
    do {
        n = ::send(socket, bytes, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (sent)
        *sent = n > 0 ? size_t(n) : 0;
    if (n >= 0)
        return 0;
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        // Space coming back is worth a write notification now.
        Sockets& sockets = TheSockets();
        std::lock_guard<std::mutex> hold(sockets.mutex);
        auto it = sockets.byFd.find(socket);
        if (it != sockets.byFd.end() && !it->second.writeArmed) {
            it->second.writeArmed = true;
            Arm(socket, it->second);
        }
    }
    return SocketErrorFromErrno(error);
}

int Recv(SocketHandle socket, void* bytes, size_t length, size_t* got)
{
    ssize_t n;
    do {
        n = ::recv(socket, bytes, length, 0);
    } while (n < 0 && errno == EINTR);
    int error = n < 0 ? errno : 0;
    if (got)
        *got = n > 0 ? size_t(n) : 0;
    {
        // Any read re-enables the read notification; data still waiting brings it back.
        Sockets& sockets = TheSockets();
        std::lock_guard<std::mutex> hold(sockets.mutex);
        auto it = sockets.byFd.find(socket);
        if (it != sockets.byFd.end() && !it->second.readArmed) {
            it->second.readArmed = true;
            Arm(socket, it->second);
        }
    }
    return SocketErrorFromErrno(error);
}

int PendingBytes(SocketHandle socket, size_t* bytes)
{
    int count = 0;
    if (::ioctl(socket, FIONREAD, &count) != 0) {
        if (bytes)
            *bytes = 0;
        return LastError();
    }
    if (bytes)
        *bytes = count > 0 ? size_t(count) : 0;
    return 0;
}

void SetConnectCallForTesting(ConnectCall call)
{
    g_connectCall.store(call);
}

namespace detail {

void OnSocketReady(uint64_t serial, uint32_t events)
{
    Sockets& sockets = TheSockets();
    std::lock_guard<std::mutex> hold(sockets.mutex);
    auto found = sockets.bySerial.find(serial);
    if (found == sockets.bySerial.end())
        return; // closed or selected elsewhere after the loop saw it ready
    int fd = found->second;
    Registration& r = sockets.byFd[fd];
    r.armed = false; // the one-shot entry fired
    Evaluate(fd, r, events);
    Arm(fd, r);
}

bool IsSocketTagCurrent(const QueueTag& tag)
{
    Sockets& sockets = TheSockets();
    std::lock_guard<std::mutex> hold(sockets.mutex);
    auto it = sockets.byFd.find(tag.fd);
    return it != sockets.byFd.end() && it->second.serial != 0 && it->second.serial == tag.id;
}

} // namespace detail

} // namespace qm::platform
