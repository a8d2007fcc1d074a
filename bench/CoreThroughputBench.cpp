// Loopback throughput of one connection through the runtime: the unlimited strategy, and an own receive
// limit at the direct download's two rates. Reports the rate, the runtime thread's CPU per GiB and, for
// the limited cases, how close the rate comes to the limit over 10 s.

#include "core/CDax.h"
#include "core/cpCMutex.h"
#include "core/cpCQoS.h"
#include "core/cpCQoSContext.h"
#include "platform/MessageLoop.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The id ties the registration of SinkLayer to the AddLayer call that instantiates it, so both
// must use the same value.
constexpr uint32_t kSinkLayerClassId = 0x7E01;

// Consumes everything it is handed.
class SinkLayer : public kmTRefCounted<nwIQoSNetStack> {
public:
    static kmIUnknown* CreateInstance() { return new SinkLayer(); }
    kmResult QueryInterface(uint32_t id, void** out) override
    {
        *out = id == NW_IID_QOS_NET_STACK ? static_cast<nwIQoSNetStack*>(this) : nullptr;
        return *out ? NW_OK : NW_E_FAIL;
    }
    kmResult GetReceiveRate(int32_t*) override { return NW_OK; }
    kmResult GetSendRate(int32_t*) override { return NW_OK; }
    kmResult SendFromAbove(const nwBuffer&) override { return NW_OK; }
    kmResult Close() override { return NW_OK; }
    bool OnConnected() override
    {
        connected = true;
        return true;
    }
    bool OnHostUnreachable() override { return true; }
    bool OnEvent(int32_t) override { return true; }
    // Returning the full length reports the data as consumed; nothing is copied or kept, so the
    // sink adds next to nothing to the measured CPU.
    int32_t OnReceive(const uint8_t*, int32_t length) override
    {
        received += length;
        return length;
    }
    void OnClose() override { closed = true; }
    kmResult SetEventMask(int32_t) override { return NW_OK; }
    kmResult AddEventMask(int32_t) override { return NW_OK; }
    kmResult RemoveEventMask(int32_t) override { return NW_OK; }
    kmResult Connect(const cpPeerAddress&) override { return NW_OK; }
    void NotifyConnected() override {}
    int32_t DeliverUp(const uint8_t*, int32_t) override { return 0; }
    kmResult SendDown(const nwBuffer&) override { return NW_OK; }
    void OnClosed() override {}
    bool OnConnectFailed() override { return true; }
    bool OnSendReady() override { return true; }
    bool OnReceiveTimeout() override { return true; }
    bool OnEvent64() override { return true; }
    bool RegisterHandlers() override { return true; }
    void SetConnection(kmIQoSContext*) override {}

    // Filled by the callbacks and polled by the conditions given to Pump, which is how the
    // benchmark learns of progress.
    int64_t received = 0;
    bool connected = false;
    bool closed = false;
};

// Counts the calling thread alone, so the CPU that the peer thread spends on sending stays out of
// the result.
double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Tests the condition before each wait. The wait can also return without a message, so a condition
// that depends on elapsed time is noticed even when the connection is quiet.
template <class Pred>
void Pump(Pred done)
{
    qm::platform::Message message;
    while (!done()) {
        if (qm::platform::WaitMessage(message, 50) == qm::platform::MessageWait::kMessage)
            qm::platform::DispatchMessage(message);
    }
}

// One connection receiving from a peer thread that sends as fast as it can.
void RunTransfer(benchmark::State& state, int32_t strategy, int32_t limit, int64_t bytes, double seconds)
{
    // The class has to be registered before AddLayer below can create a sink from its id.
    kmRegisterClass(kSinkLayerClassId, &SinkLayer::CreateInstance);
    // The runtime is built on this mutex, and the connection set-up below locks the same one.
    // Declared before dax, it outlives it.
    kmSmartPtr lock;
    lock.Create(KM_CLSID_MUTEX);
    auto dax = std::make_unique<CDax>(lock);

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one; getsockname then writes the chosen port back
    // into addr for the connect.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    std::atomic<bool> stop{false};
    // Accepts a single connection, so one run of this function can serve one iteration; a second
    // connection would wait in the backlog without receiving a byte.
    std::thread peer([&] {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> chunk(256 * 1024, 'q');
        while (!stop.load()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of
            // SIGPIPE, and that error ends the loop.
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                break;
        }
        ::close(fd);
    });

    for (auto _ : state) {
        kmSmartPtr holder;
        holder.Create(KM_CLSID_QOS_CONTEXT);
        auto* connection = holder.As<cpCQoSContext>();
        // Opening, limiting, layering and connecting happen under one hold of the runtime's lock,
        // so other holders of it cannot see a half-built connection.
        lock.As<cpCMutex>()->Lock();
        connection->Open(strategy, 5, nullptr);
        if (limit > 0)
            connection->SetActionLimit(0, &limit);
        connection->AddLayer(kSinkLayerClassId, 0);
        // The address is passed on in network byte order, the port in host byte order.
        cpPeerAddress peerAddress{addr.sin_addr.s_addr, ntohs(addr.sin_port)};
        connection->Connect(&peerAddress);
        lock.As<cpCMutex>()->Unlock();
        auto* sink = dynamic_cast<SinkLayer*>(connection->GetTopLayer());
        Pump([&] { return sink->connected; });

        // Budgets arrive once a second in bursts: measure from the first byte over whole seconds.
        Pump([&] { return sink->received > 0 || sink->closed; });
        double cpu0 = ThreadCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
        if (bytes > 0)
            Pump([&] { return sink->received >= bytes || sink->closed; });
        else
            Pump([&] { return elapsed() >= seconds || sink->closed; });
        double wall = elapsed();
        double cpu = ThreadCpuSeconds() - cpu0;

        double gib = double(sink->received) / double(1 << 30);
        // Passes on the self-measured interval, which the UseManualTime registrations need;
        // connecting and waiting for the first byte are not part of it.
        state.SetIterationTime(wall);
        state.counters["MiB/s"] = double(sink->received) / wall / (1 << 20);
        state.counters["cpu_s_per_GiB"] = gib > 0 ? cpu / gib : 0;
        if (limit > 0)
            state.counters["rate_vs_limit"] = double(sink->received) / wall / double(limit);
        state.SetBytesProcessed(sink->received);
        connection->Close();
    }
    // Closing the connection has already made a blocked send fail, and the flag stops a peer that
    // is between two sends, so the join can return. The listener must stay open until then because
    // the thread uses it.
    stop.store(true);
    peer.join();
    ::close(listener);
    dax.reset();
}

// Ends on a byte count of 1 GiB; the limit of 0 skips SetActionLimit.
void BM_Unlimited(benchmark::State& state)
{
    RunTransfer(state, 1, 0, int64_t(1) << 30, 0);
}

// The byte count of 0 selects the timed ending. 104857600 B/s is 100 MiB/s. If full budgets land
// at 0, 1, ... 9 s, ten of them fall within 9.95 s, and the ratio to the limit comes out near 10 /
// 9.95 = 1.005.
void BM_OwnLimitFast(benchmark::State& state)
{
    RunTransfer(state, 6, 104857600, 0, 9.95);
}

// The same timing at 384 KiB/s: ten budgets make 3.75 MiB.
void BM_OwnLimitSlow(benchmark::State& state)
{
    RunTransfer(state, 6, 393216, 0, 9.95);
}

// One iteration each, because the peer thread accepts once.
BENCHMARK(BM_Unlimited)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnLimitFast)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnLimitSlow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
