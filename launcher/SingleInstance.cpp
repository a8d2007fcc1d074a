/*
 * Guards against a second running copy by binding a socket whose address is made from the user id
 * and a hash of the name. The constructor settles the role: it becomes the listener, or finds this
 * user's listener and clears first_, or stays unguarded. A later copy then calls AskFirstToRaise,
 * which sends one byte that the holder picks up in TakeRaiseRequest.
 */
#include "launcher/SingleInstance.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qm::app {
namespace {

constexpr size_t kNameUnits = 260;
constexpr char kRaise = 'R';
constexpr int kAnswerWaitMs = 500;

// Bytes in the UTF-8 sequence led by `lead`; a stray byte counts as one.
size_t SequenceLength(unsigned char lead)
{
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    // Bytes from 0xF8 up fall through to here and count as one, like a stray continuation byte.
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

uint64_t Fnv1a(const std::string& text)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

socklen_t FillAddress(const std::string& address, sockaddr_un& out)
{
    std::memset(&out, 0, sizeof out);
    out.sun_family = AF_UNIX;
    // Abstract namespace: a leading zero byte, no file on disk.
    std::memcpy(out.sun_path + 1, address.data(), address.size());
    // The length covers just the bytes used. In the abstract namespace trailing zeros are part of
    // the name, so passing the whole structure's size would name another socket.
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + address.size());
}

// Abstract sockets have no file permissions, so the kernel's record of the peer's user id is what
// tells users apart.
bool SameUser(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

// A connection to the holder when it belongs to this user; -1 otherwise.
int ConnectToHolder(const std::string& address)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un where;
    socklen_t length = FillAddress(address, where);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || !SameUser(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string SingleInstanceName(const std::string& fileListUrl)
{
    std::string whole = "RDSDownloadTV::" + fileListUrl;
    size_t units = 0, at = 0;
    while (at < whole.size()) {
        size_t length = SequenceLength(static_cast<unsigned char>(whole[at]));
        size_t needed = length == 4 ? 2 : 1;
        // The prefix takes 15 units, which leaves 245 for the URL. With 259 used, a four-byte
        // character needs two more and ends the name at 259.
        if (units + needed > kNameUnits || at + length > whole.size())
            break;
        units += needed;
        at += length;
    }
    return whole.substr(0, at);
}

SingleInstance::SingleInstance(const std::string& name)
{
    // The longest address is 19 + 10 + 1 + 16 = 46 characters, which fits here and in sun_path.
    char address[64];
    std::snprintf(address, sizeof address, "quillmark-instance-%u-%016llx", unsigned(::getuid()),
                  static_cast<unsigned long long>(Fnv1a(name)));
    address_ = address;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    sockaddr_un where;
    socklen_t length = FillAddress(address_, where);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) == 0 && ::listen(fd, 8) == 0) {
        listener_ = fd;
        return;
    }
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    if (error != EADDRINUSE)
        return;
    // Held: by this user's first copy, or by someone else, in which case it guards nothing of ours.
    int holder = ConnectToHolder(address_);
    if (holder >= 0) {
        first_ = false;
        ::close(holder);
    }
}

SingleInstance::~SingleInstance()
{
    if (listener_ >= 0)
        ::close(listener_);
}

void SingleInstance::Release()
{
    if (listener_ >= 0)
        ::close(listener_);
    listener_ = -1;
}

bool SingleInstance::AskFirstToRaise() const
{
    if (first_)
        return false;
    int fd = ConnectToHolder(address_);
    if (fd < 0)
        return false;
    // MSG_NOSIGNAL turns a holder that has already closed into a failed send instead of a SIGPIPE
    // that ends this process.
    bool sent = ::send(fd, &kRaise, 1, MSG_NOSIGNAL) == 1;
    ::close(fd);
    return sent;
}

bool SingleInstance::TakeRaiseRequest()
{
    if (listener_ < 0)
        return false;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    bool raise = false;
    if (SameUser(fd)) {
        // The asker writes its byte right after connecting; a copy that only checked for us closes.
        pollfd wait{fd, POLLIN, 0};
        char byte = 0;
        // A peer that closed without writing also makes poll report the socket, but recv then
        // gives 0 and no raise is taken. The timeout bounds the wait for a silent peer.
        raise = ::poll(&wait, 1, kAnswerWaitMs) == 1 && ::recv(fd, &byte, 1, 0) == 1 && byte == kRaise;
    }
    ::close(fd);
    return raise;
}

} // namespace qm::app
