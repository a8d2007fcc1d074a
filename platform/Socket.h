#pragma once
// TCP sockets whose readiness arrives as window messages.
//
// Every call returns 0 or a socket error number (platform/SocketError.h); byte counts come back through
// out-parameters. A socket selected to a window gets one message per readiness, posted to the window
// with the socket in wparam and (event | error << 16) in lparam:
//
//   connect  posted once with the outcome of Connect (error 0, or refused, unreachable, timed out...).
//            Linux may refuse a connect on the spot; that still answers would-block and is reported
//            here, so a caller has one path for every outcome.
//   write    posted once after the connect succeeded; then only after a Send answered would-block and
//            space came back.
//   read     posted when data is waiting; not again until the socket is read with Recv (any Recv,
//            whatever it answers). A Recv that leaves data makes it come again.
//   close    posted once when the peer closed or reset (a reset carries its error). After an orderly
//            close it comes once the data still waiting has been read, so nothing is lost; after a reset
//            it comes at once, behind a read for data still waiting.
//
// Selecting the socket again re-evaluates it: read is posted at once if data is waiting, write at once
// if the socket is writable. A reader that stops reading is left alone (no message, no wake-up of the
// loop) until it reads or selects again. Notifications still queued for a socket that has since been
// closed, deselected, or selected to another window or message are dropped when they are taken.
//
// The notifications are produced by the loop of the thread that owns the window; only windows of a loop
// (not external windows) can be selected. The calls themselves may come from any thread.

#include "platform/MessageLoop.h"

#include <cstddef>
#include <cstdint>

namespace qm::platform {

using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1; // 0 is a valid socket

enum SocketEvent : uint32_t {
    kSocketRead = 1,
    kSocketWrite = 2,
    kSocketOutOfBand = 4, // accepted in a mask, never posted
    kSocketAccept = 8, // accepted in a mask, never posted (no listening sockets here)
    kSocketConnect = 16,
    kSocketClose = 32,
};

constexpr uint32_t SocketEventOf(intptr_t lparam)
{
    return uint32_t(lparam) & 0xFFFF;
}
constexpr int SocketErrorOf(intptr_t lparam)
{
    return int((uint32_t(lparam) >> 16) & 0xFFFF);
}

// An IPv4 TCP socket, close-on-exec, still blocking. kNoSocket when none can be made.
SocketHandle CreateTcpSocket();
int SetNonBlocking(SocketHandle socket);
// Linger on with time 0: closing the socket resets the connection at once.
int SetLingerReset(SocketHandle socket);
int CloseSocket(SocketHandle socket);

// Notifications of the events in mask to window as msg; mask 0 cancels them. Makes the socket
// non-blocking. kSocketInvalidArgument for a window that is not a loop's.
int SelectSocket(SocketHandle socket, WindowHandle window, uint32_t msg, uint32_t mask);

// Addresses and ports in network order. Non-blocking: kSocketWouldBlock while the connect is under way.
int Connect(SocketHandle socket, uint32_t ipv4, uint16_t port);

// Never raises SIGPIPE. *sent is the count written (0 on an error).
int Send(SocketHandle socket, const void* bytes, size_t length, size_t* sent);
// *got is the count read; 0 bytes with result 0 means the peer closed its side.
int Recv(SocketHandle socket, void* bytes, size_t length, size_t* got);
// Bytes waiting to be read.
int PendingBytes(SocketHandle socket, size_t* bytes);

// For tests: replaces the connect system call (nullptr restores it), to produce outcomes that no local
// address can, such as an unreachable network. The replacement sets errno like the system call.
using ConnectCall = int (*)(int socket, const void* address, unsigned length);
void SetConnectCallForTesting(ConnectCall call);

} // namespace qm::platform
