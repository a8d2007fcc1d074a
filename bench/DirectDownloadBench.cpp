// A whole product through the library's direct downloader: 20 files of 50 MiB on tmpfs, served by a
// loopback nginx, downloaded by one job through the library's entries (size check, then the files one
// after another) into a tmpfs folder; curl --parallel --parallel-max 5 fetches the same files in the same
// run for comparison. Reports wall time, CPU (user + system) and peak memory of each, and how close the
// library comes to its designed per-session receive budget.
//
//     qm_bench_direct [files, default 20] [MiB per file, default 50] [rounds, default 1]
//
// The library's figures are this process's (its worker thread does the work); curl's are the child's.

#include "bench/BenchCost.h"
#include "downloadlib/TessloadLib.h"
#include "jobs/CJobPartsFactory.h"
#include "jobs/CPlatformSession.h"
#include "platform/MessageLoop.h"
#include "tests/support/NginxServer.h"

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
#include <string>
#include <vector>

extern char** environ;

namespace {

using qm::bench::Cost;
using qm::bench::CpuOf;
using qm::bench::RunMeasured;

// Fills the file with a pseudo-random sequence that depends on the seed alone, so contents are
// repeatable and differ between files.
bool WriteFile(const std::string& path, int64_t mib, uint32_t seed)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    std::vector<uint32_t> block(1 << 18); // 1 MiB
    // The xorshift steps below can never leave a state of zero; the added 1 keeps seed 0 from
    // producing it.
    uint32_t x = seed * 2654435761u + 1;
    bool ok = true;
    for (int64_t i = 0; i < mib && ok; ++i) {
        for (uint32_t& word : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            word = x;
        }
        // 262144 words of 4 bytes make exactly 1 MiB, so one pass of the outer loop writes one
        // unit of the requested size.
        ok = std::fwrite(block.data(), 1, block.size() * 4, file) == block.size() * 4;
    }
    // The close comes first in the expression so that it happens after a failed write too; it also
    // flushes the buffer, so a late write error shows up here.
    ok = std::fclose(file) == 0 && ok;
    return ok && ::chmod(path.c_str(), 0644) == 0;
}

// Compares in 1 MiB steps. A file that cannot be opened counts as different, and a difference in
// length shows up as unequal read counts.
bool SameContents(const std::string& a, const std::string& b)
{
    FILE* left = std::fopen(a.c_str(), "rb");
    FILE* right = std::fopen(b.c_str(), "rb");
    bool same = left && right;
    std::vector<char> x(1 << 20), y(1 << 20);
    while (same) {
        size_t n = std::fread(x.data(), 1, x.size(), left);
        size_t m = std::fread(y.data(), 1, y.size(), right);
        same = n == m && std::memcmp(x.data(), y.data(), n) == 0;
        // Both reads gave nothing and compared equal, so the two files ended together.
        if (n == 0)
            break;
    }
    if (left)
        std::fclose(left);
    if (right)
        std::fclose(right);
    return same;
}

// Uses the overload that reports through an error code, because this also runs from a destructor,
// where an exception would end the program.
void RemoveAll(const std::string& folder)
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// One job with every file, through the library's entries, on a host window of this thread.
Cost DownloadWithLibrary(const std::vector<std::string>& urls, const std::string& folder)
{
    Cost cost;
    // Receives the library's events. The window keeps a pointer to this stack object, so the
    // window has to be destroyed before the function returns.
    struct Host {
        bool done = false;
        bool failed = false;
        static intptr_t Proc(void* user, const qm::platform::Message& message)
        {
            auto* self = static_cast<Host*>(user);
            if (message.msg == WM_DOWNLOADLIB_EVENT) {
                if (message.wparam == DLE_JOB_DONE)
                    self->done = true;
                else if (message.wparam == DLE_JOB_MESSAGE)
                    self->failed = true;
            }
            return 0;
        }
    } host;
    qm::platform::WindowHandle window = qm::platform::CreateMessageWindow(&Host::Proc, &host);
    if (DownloadLibInitialize(window) != DLR_OK) {
        qm::platform::DestroyMessageWindow(window);
        return cost;
    }
    // The baseline is taken after the library has started, so its start-up is not charged to the
    // download, while creating and filling the job is.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    DownloadLibJob job = nullptr;
    // Each later step runs only while the earlier ones succeeded. After a failure the wait is
    // skipped, but the tear-down below still runs.
    bool started = DownloadLibCreateJob(&job) == DLR_OK;
    for (const std::string& url : urls)
        started = started && DownloadLibAddFile(job, url.c_str(), folder.c_str()) == DLR_OK;
    started = started && DownloadLibStartJob(job) == DLR_OK;
    auto deadline = start + std::chrono::minutes(10);
    // The deadline is looked at between waits, and the wait can return without a message, so a
    // silent job cannot hold the benchmark forever.
    while (started && !host.done && !host.failed && std::chrono::steady_clock::now() < deadline) {
        qm::platform::Message message;
        if (qm::platform::WaitMessage(message, 1000) == qm::platform::MessageWait::kMessage)
            qm::platform::DispatchMessage(message);
    }
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // RUSAGE_SELF adds up the threads of this process, so the library's worker is included along
    // with this loop.
    cost.cpu = CpuOf(after) - CpuOf(before);
    // This is the high-water mark of the whole process, in KiB on Linux. It never falls, so it
    // also covers earlier peaks, such as those of a previous round.
    cost.peakKiB = after.ru_maxrss;
    DownloadLibJobResult result{};
    // The done event alone is not enough: with 20 files, a job that ends with 19 done is reported
    // as not ok.
    if (host.done && DownloadLibGetJobResult(job, &result) == DLR_OK)
        cost.ok = result.filesDone == int32_t(urls.size());
    // Taken down in reverse order of creation: the job belongs to the library, and the library
    // posts its events to the window.
    DownloadLibDeleteJob(job);
    DownloadLibFinalize();
    qm::platform::DestroyMessageWindow(window);
    return cost;
}

// curl runs under GNU time, which reports the peak memory of curl alone (a child spawned from this
// process would count this process's pages).
Cost DownloadWithCurl(const std::vector<std::string>& urls, const std::string& folder)
{
    std::string peakFile = folder + "/curl-peak.txt";
    // The first entry is the program's own name. "%M" makes time print the peak resident size in
    // KiB, and "-o" sends it to a file, apart from curl's output.
    std::vector<std::string> args = {"time",
                                     "-f",
                                     "%M",
                                     "-o",
                                     peakFile,
                                     "/usr/bin/curl",
                                     "--silent",
                                     "--no-progress-meter",
                                     "--fail",
                                     "--parallel",
                                     "--parallel-max",
                                     "5"};
    // Curl pairs the outputs with the URLs in order, so file i is saved as curl-i.bin.
    for (size_t i = 0; i < urls.size(); ++i) {
        args.push_back("--output");
        args.push_back(folder + "/curl-" + std::to_string(i) + ".bin");
        args.push_back(urls[i]);
    }
    // time's own share of the CPU is negligible.
    Cost cost = RunMeasured("/usr/bin/time", args);
    // RunMeasured leaves the peak at 0, and it stays so when the file is absent or holds no
    // number.
    if (FILE* peak = std::fopen(peakFile.c_str(), "r")) {
        if (std::fscanf(peak, "%ld", &cost.peakKiB) != 1)
            cost.peakKiB = 0;
        std::fclose(peak);
    }
    return cost;
}

} // namespace

int main(int argc, char** argv)
{
    int files = argc > 1 ? std::atoi(argv[1]) : 20;
    int64_t mib = argc > 2 ? std::atoll(argv[2]) : 50;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
    // Text that is not a number converts to 0, so it ends up here as well.
    if (files <= 0 || mib <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [files] [MiB per file] [rounds]\n", argv[0]);
        return 2;
    }

    // mkdtemp replaces the X characters in place, so this must be a writable array. It creates the
    // folder for its owner alone; the chmod lets a server process under another user reach the
    // files.
    char rootTemplate[] = "/dev/shm/qm-bench-direct-XXXXXX";
    if (!::mkdtemp(rootTemplate) || ::chmod(rootTemplate, 0755) != 0) {
        std::perror("mkdtemp /dev/shm");
        return 1;
    }
    std::string root = rootTemplate;
    // Removes the folder on every return from here on. It is declared before the server object and
    // is therefore destroyed after it.
    struct Cleanup {
        std::string folder;
        ~Cleanup() { RemoveAll(folder); }
    } cleanup{root};
    std::string served = root + "/served";
    std::filesystem::create_directories(served);
    ::chmod(served.c_str(), 0755);
    for (int i = 0; i < files; ++i) {
        // The seeds start at 1 and differ per file, so files saved under each other's names would
        // fail the comparison later.
        if (!WriteFile(served + "/part" + std::to_string(i) + ".bin", mib, uint32_t(i + 1))) {
            std::fprintf(stderr, "cannot write the served files\n");
            return 1;
        }
    }

    qm::test::NginxServer nginx;
    qm::test::NginxServer::Options options;
    // Maps /product/part0.bin to part0.bin in the served folder.
    options.serverConfig = "location /product/ { alias " + served + "/; }";
    if (!nginx.Start(options)) {
        std::fprintf(stderr, "nginx: %s\n", nginx.ErrorLog().c_str());
        return 1;
    }
    std::vector<std::string> urls;
    for (int i = 0; i < files; ++i)
        urls.push_back(nginx.Url("/product/part" + std::to_string(i) + ".bin"));

    // The service log and the reports stay in the benchmark's own folders.
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("QUILLMARK_REPORT_AGENT", "127.0.0.1:1", 1);
    CJobPartsFactory::Install();

    const double totalBytes = double(files) * double(mib) * 1048576.0;
    std::printf("%d files of %lld MiB from nginx on 127.0.0.1 (tmpfs to tmpfs), %d round(s)\n", files, (long long)mib,
                rounds);
    std::printf("%-22s %9s %9s %10s %11s %8s\n", "", "wall s", "cpu s", "peak MiB", "MiB/s", "ok");
    bool allOk = true;
    for (int round = 0; round < rounds; ++round) {
        std::string save = root + "/save-" + std::to_string(round);
        std::filesystem::create_directories(save);
        // The library is given the folder with a trailing slash, while the curl function adds its
        // own.
        Cost ours = DownloadWithLibrary(urls, save + "/");
        // Runs after the clock has stopped, so comparing is not measured. The first differing file
        // ends the loop and marks the round as failed.
        for (int i = 0; ours.ok && i < files; ++i)
            ours.ok = SameContents(served + "/part" + std::to_string(i) + ".bin",
                                   save + "/part" + std::to_string(i) + ".bin");
        // Emptying the folder gives the tmpfs memory back and lets curl start from the same state.
        RemoveAll(save);
        std::filesystem::create_directories(save);
        Cost curl = DownloadWithCurl(urls, save);
        RemoveAll(save);
        allOk = allOk && ours.ok && curl.ok;
        auto row = [&](const char* name, const Cost& cost) {
            std::printf("%-22s %9.3f %9.3f %10.1f %11.1f %8s\n", name, cost.wall, cost.cpu,
                        double(cost.peakKiB) / 1024.0, cost.wall > 0 ? totalBytes / 1048576.0 / cost.wall : 0.0,
                        cost.ok ? "yes" : "NO");
        };
        row("library (direct)", ours);
        row("curl --parallel-max 5", curl);
        std::printf("%-22s %9.2f %9.2f\n", "ratio library / curl", curl.wall > 0 ? ours.wall / curl.wall : 0.0,
                    curl.cpu > 0 ? ours.cpu / curl.cpu : 0.0);
        // The shortest time the rate allows for this amount of data. If that were 10 s and the
        // library took 12.5 s, the line would report 80%.
        double budgetSeconds = totalBytes / double(CPlatformSession::kFastRate);
        std::printf("designed budget %d B/s: %.1f s at best; the library reached %.0f%% of it\n",
                    CPlatformSession::kFastRate, budgetSeconds,
                    ours.wall > 0 ? 100.0 * budgetSeconds / ours.wall : 0.0);
    }
    return allOk ? 0 : 1;
}
