// One large GET over loopback from a real nginx, over HTTP and HTTPS: through this library's stack
// (connection with the unlimited strategy, HTTP client layer, TLS layer for https) and with curl fetching
// the same file in the same run. Reports wall time and CPU of each and the ratios stack / curl.
//
//     qm_bench_http [size in MiB, default 1024] [rounds, default 3]
//
// The file lives on tmpfs (/dev/shm) and both clients throw the body away, so what is measured is the
// client's receive path (and, for https, decryption). The CPU of our side is this process's (the loop
// runs on this thread); curl's is the child's. Each round runs ours and curl alternately; the medians
// are reported.

#include "bench/BenchCost.h"
#include "core/CDax.h"
#include "core/cpCQoSContext.h"
#include "core/kmSmartPtr.h"
#include "net/Lib_SSL/COpenSSL.h"
#include "net/kmIHttpClientExLayer.h"
#include "net/nwIHttpClientExEventListener.h"
#include "net/nwRegisterClasses.h"
#include "platform/MessageLoop.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestCa.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

using qm::bench::Cost;
using qm::bench::CpuOf;
using qm::bench::RunMeasured;

// Sorts its own copy, so the caller's order is kept. Three values give index 1, the middle one;
// four give index 2, the upper of the middle pair.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Counts the body and stops the loop at completion or close.
class CountingListener : public nwIHttpClientExEventListener {
public:
    kmIHttpClientExLayer* layer = nullptr;
    int64_t bytes = 0;
    bool done = false;
    bool complete = false;

    // The request goes out once the connection is up, so the layer pointer has to be set before
    // Open is called.
    void OnConnected(void*) override { layer->SendGet(); }
    void OnResponseHeader(void*) override {}
    int32_t OnReceive(void*, const uint8_t*, int32_t length) override
    {
        bytes += length;
        return length;
    }
    // Sets both flags, while a close sets just done. The loop ends either way, and complete tells
    // a whole response from a connection that went away early.
    void OnResponseComplete(void*) override { complete = done = true; }
    void OnSendReady(void*) override {}
    void OnClosed(void*) override { done = true; }
    void OnConnectFailed(void*) override {}
    void OnReceiveTimeout(void*) override {}
    void OnHostUnreachable(void*) override {}
};

Cost FetchWithStack(const std::string& url, int64_t expected)
{
    kmSmartPtr holder;
    if (!holder.Create(KM_CLSID_QOS_CONTEXT))
        return {};
    auto* connection = holder.As<kmIQoSContext>();
    int32_t idle = 60;
    // Strategy 1 is the unlimited one, so no receive budget holds the transfer back.
    connection->Open(1, CP_EVENT_CONNECT_FAILED | CP_EVENT_IDLE, nullptr);
    connection->SetOption(CP_OPTION_IDLE_LIMIT, &idle);
    connection->AddLayer(KM_CLSID_HTTP_CLIENT_LAYER, 0);
    CountingListener listener;
    // The HTTP layer has just been added, so it is the top one; the listener and the layer point
    // at each other from here on.
    listener.layer = dynamic_cast<kmIHttpClientExLayer*>(connection->GetTopLayer());
    listener.layer->SetListener(&listener, nullptr);

    rusage before{};
    rusage after{};
    // Measuring starts before Open, so connecting and, for https, the handshake are included.
    // Curl's figures also cover the start of its process.
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    Cost cost;
    // If Open refuses the URL, the loop is skipped and complete stays false, so the result is not
    // ok.
    if (kmSucceeded(listener.layer->Open(url.c_str()))) {
        while (!listener.done) {
            qm::platform::Message message;
            if (qm::platform::WaitMessage(message, 1000) == qm::platform::MessageWait::kMessage)
                qm::platform::DispatchMessage(message);
        }
    }
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    cost.cpu = CpuOf(after) - CpuOf(before);
    // The byte count catches a response that completed with another length, such as an error page.
    cost.ok = listener.complete && listener.bytes == expected;
    // The listener lives on this stack, so it is detached before the close; events raised by
    // closing must not reach it.
    listener.layer->SetListener(nullptr, nullptr);
    connection->Close();
    return cost;
}

Cost FetchWithCurl(const std::string& url, const std::string& caFile)
{
    // The arguments go straight to the program without a shell, so they need no quoting. The
    // certificate option has no effect for the plain HTTP URL.
    std::vector<std::string> args = {"curl", "--silent", "--fail", "--output", "/dev/null", "--cacert", caFile, url};
    return RunMeasured("/usr/bin/curl", args);
}

// Starts from a fixed nonzero state, so each run serves the same bytes; xorshift would produce
// nothing but zeros from zero.
bool WriteBigFile(const std::string& path, int64_t mib)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    std::vector<uint32_t> block(1 << 18); // 1 MiB
    uint32_t x = 2463534242u;
    bool ok = true;
    for (int64_t i = 0; i < mib && ok; ++i) {
        for (uint32_t& word : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            word = x;
        }
        ok = std::fwrite(block.data(), 1, block.size() * 4, file) == block.size() * 4;
    }
    // Closes the file even after a failed write, and takes a flush error at this point as a
    // failure too.
    ok = std::fclose(file) == 0 && ok;
    return ok && ::chmod(path.c_str(), 0644) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [size in MiB] [rounds]\n", argv[0]);
        return 2;
    }

    // The array is writable because mkdtemp fills in the name. The wider mode set next lets a
    // server process under another user enter the folder.
    char folderTemplate[] = "/dev/shm/qm-bench-http-XXXXXX";
    if (!::mkdtemp(folderTemplate) || ::chmod(folderTemplate, 0755) != 0) {
        std::perror("mkdtemp /dev/shm");
        return 1;
    }
    std::string folder = folderTemplate;
    std::string file = folder + "/big.bin";
    // Cleans up on each later return, and after the server object is gone, since that one is
    // declared further down.
    struct Cleanup {
        std::string folder;
        ~Cleanup()
        {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } cleanup{folder};
    if (!WriteBigFile(file, mib)) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
    }

    // The certificates have to exist before the server starts, because its options name the
    // certificate and key files. Both clients are then given the same CA.
    qm::test::TestCa ca;
    if (!ca.Ok()) {
        std::fprintf(stderr, "test CA: %s\n", ca.Error().c_str());
        return 1;
    }
    qm::test::NginxServer nginx;
    qm::test::NginxServer::Options options;
    options.certificateFile = ca.ServerCertificate();
    options.keyFile = ca.ServerKey();
    options.serverConfig = "location /big/ { alias " + folder + "/; }";
    if (!nginx.Start(options)) {
        std::fprintf(stderr, "nginx: %s\n", nginx.ErrorLog().c_str());
        return 1;
    }

    ::setenv(COpenSSL::kExtraCaFileVariable, ca.CaCertificate().c_str(), 1);
    // The class ids used with Create and AddLayer have to be registered before the first
    // connection is made.
    nwRegisterClasses();
    kmSmartPtr lock;
    lock.Create(KM_CLSID_MUTEX);
    auto dax = std::make_unique<CDax>(lock);
    if (!dax->IsRunning()) {
        std::fprintf(stderr, "runtime did not start\n");
        return 1;
    }

    // The default of 1024 MiB gives 1073741824 bytes, the length a fetch must deliver to count as
    // ok.
    const int64_t expected = mib * 1024 * 1024;
    std::printf("GET of %lld MiB from nginx on 127.0.0.1 (tmpfs), %d rounds, medians\n", (long long)mib, rounds);
    std::printf("%-6s %10s %10s %10s %10s %11s %10s\n", "", "stack s", "stack cpu", "curl s", "curl cpu", "wall ratio",
                "cpu ratio");
    bool allOk = true;
    for (bool tls : {false, true}) {
        std::string url = (tls ? nginx.TlsUrl("/big/big.bin") : nginx.Url("/big/big.bin"));
        std::vector<double> stackWall, stackCpu, curlWall, curlCpu;
        // Alternating the two clients spreads slow changes in machine load over both, where
        // separate blocks would charge them to one side.
        for (int round = 0; round < rounds; ++round) {
            Cost ours = FetchWithStack(url, expected);
            Cost theirs = FetchWithCurl(url, ca.CaCertificate());
            if (!ours.ok || !theirs.ok) {
                std::fprintf(stderr, "%s: round %d failed (stack %s, curl %s)\n", url.c_str(), round,
                             ours.ok ? "ok" : "failed", theirs.ok ? "ok" : "failed");
                // One failed round makes the exit status 1, but the remaining rounds and the other
                // scheme still run.
                allOk = false;
            }
            stackWall.push_back(ours.wall);
            stackCpu.push_back(ours.cpu);
            curlWall.push_back(theirs.wall);
            curlCpu.push_back(theirs.cpu);
        }
        // Each column has its own median, so wall time and CPU in a row may come from different
        // rounds. The ratios divide these medians: 1.2 s against 1.0 s prints 1.20, and above 1
        // the stack is slower.
        double sw = Median(stackWall), sc = Median(stackCpu), cw = Median(curlWall), cc = Median(curlCpu);
        std::printf("%-6s %10.3f %10.3f %10.3f %10.3f %11.2f %10.2f\n", tls ? "https" : "http", sw, sc, cw, cc,
                    cw > 0 ? sw / cw : 0, cc > 0 ? sc / cc : 0);
    }
    // The runtime is stopped here explicitly, while the mutex it was given still exists.
    dax.reset();
    return allOk ? 0 : 1;
}
