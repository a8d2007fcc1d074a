// The message loop's two hot paths: a posted message reaching its window, and data arriving on a
// loopback socket reaching its reader as a read notification.

#include "platform/MessageLoop.h"
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using namespace qm::platform;

intptr_t CountingProc(void* user, const Message&)
{
    ++*static_cast<int64_t*>(user);
    return 0;
}

// Post from the loop's own thread, then take and dispatch.
void BM_PostAndDispatch(benchmark::State& state)
{
    int64_t dispatched = 0;
    WindowHandle window = CreateMessageWindow(&CountingProc, &dispatched);
    Message m;
    for (auto _ : state) {
        PostWindowMessage(window, 1040, 1, 2);
        GetMessage(m);
        DispatchMessage(m);
    }
    DestroyMessageWindow(window);
    state.SetItemsProcessed(dispatched);
}
BENCHMARK(BM_PostAndDispatch);

// Another thread posts as fast as it can; the loop wakes and dispatches.
void BM_PostFromAnotherThread(benchmark::State& state)
{
    int64_t dispatched = 0;
    WindowHandle window = CreateMessageWindow(&CountingProc, &dispatched);
    constexpr int kBatch = 1000;
    Message m;
    for (auto _ : state) {
        std::thread poster([window] {
            for (int i = 0; i < kBatch; ++i)
                PostWindowMessage(window, 1040, uintptr_t(i), 0);
        });
        for (int i = 0; i < kBatch; ++i) {
            GetMessage(m);
            DispatchMessage(m);
        }
        poster.join();
    }
    DestroyMessageWindow(window);
    state.SetItemsProcessed(dispatched);
}
BENCHMARK(BM_PostFromAnotherThread)->UseRealTime();

struct ReadState {
    SocketHandle socket = kNoSocket;
    char buffer[65536];
    int64_t bytes = 0;
    bool got = false;
};

intptr_t ReadingProc(void* user, const Message& message)
{
    auto* s = static_cast<ReadState*>(user);
    if (SocketEventOf(message.lparam) != kSocketRead)
        return 0;
    size_t got = 0;
    while (Recv(s->socket, s->buffer, sizeof s->buffer, &got) == 0 && got > 0)
        s->bytes += int64_t(got);
    s->got = true;
    return 0;
}

// The peer writes a chunk; the loop wakes on the socket, posts read, and the reader drains it.
void BM_LoopbackReadDispatched(benchmark::State& state)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    ReadState reader;
    WindowHandle window = CreateMessageWindow(&ReadingProc, &reader);
    reader.socket = CreateTcpSocket();
    SelectSocket(reader.socket, window, 1034, 63);
    Connect(reader.socket, address.sin_addr.s_addr, address.sin_port);
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    Message m;
    // Connect and write first.
    for (int seen = 0; seen < 2 && GetMessage(m); ++seen)
        DispatchMessage(m);

    std::string chunk(size_t(state.range(0)), 'x');
    for (auto _ : state) {
        ::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        reader.got = false;
        while (!reader.got && GetMessage(m))
            DispatchMessage(m);
    }
    state.SetBytesProcessed(reader.bytes);

    CloseSocket(reader.socket);
    DestroyMessageWindow(window);
    ::close(peer);
    ::close(listener);
}
BENCHMARK(BM_LoopbackReadDispatched)->Arg(64)->Arg(16384)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
