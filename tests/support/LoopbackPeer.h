#pragma once
// The far end of a test connection on 127.0.0.1, driven with plain blocking calls (not the runtime).
//
//     LoopbackListener listener;
//     Connect(socket, listener.Address(), listener.Port());
//     LoopbackPeer peer = listener.Accept();
//     peer.Write("hello");

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace qm::test {

class LoopbackPeer {
public:
    LoopbackPeer() = default;
    explicit LoopbackPeer(int fd) : fd_(fd) {}
    ~LoopbackPeer() { Close(); }
    LoopbackPeer(LoopbackPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LoopbackPeer& operator=(LoopbackPeer&& other) noexcept
    {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    bool Valid() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    bool Write(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    // Reads whatever arrives within the limit, up to max bytes; stops early at the peer's close.
    std::string ReadSome(size_t max, int timeoutMs = 10000)
    {
        std::string out;
        while (out.size() < max) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, out.empty() ? timeoutMs : 0) <= 0)
                break;
            char chunk[65536];
            size_t want = max - out.size() < sizeof chunk ? max - out.size() : sizeof chunk;
            ssize_t n = ::recv(fd_, chunk, want, 0);
            if (n <= 0)
                break;
            out.append(chunk, size_t(n));
        }
        return out;
    }

    // Shrinks the receive buffer so a sender fills the connection quickly.
    void SetSmallReceiveBuffer()
    {
        int size = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // An orderly close (FIN).
    void Close()
    {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

    // A reset (RST): linger on with time 0, then close.
    void Reset()
    {
        if (fd_ < 0)
            return;
        linger value{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &value, sizeof value);
        Close();
    }

private:
    int fd_ = -1;
};

class LoopbackListener {
public:
    LoopbackListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            Close();
            return;
        }
        port_ = address.sin_port;
    }
    ~LoopbackListener() { Close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool Valid() const { return fd_ >= 0; }
    // Network order, as Connect takes them.
    static uint32_t Address() { return htonl(INADDR_LOOPBACK); }
    uint16_t Port() const { return port_; }

    // The next connection, or an invalid peer when none comes within the limit.
    LoopbackPeer Accept(int timeoutMs = 10000)
    {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0)
            return LoopbackPeer();
        return LoopbackPeer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

    // Stops listening; connects to the port are then refused.
    void Close()
    {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace qm::test
