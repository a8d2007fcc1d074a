// The terminal host through the local download engine: the real quillmark-cli and library, a release of
// the real engine program made with the real release tool and served by nginx, and the product on the
// same nginx. Each test has its own data, home and save folders and its own engine port.

#include "tests/e2e/CliProcess.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support/ListenPort.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"

#include "platform/Process.h"
#include "platform/SocketOwner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::test {
namespace {

constexpr const char* kListPath = "/Quillmark/Install/LocalInstaller/";

int RunTool(const std::string& program, const std::vector<std::string>& args)
{
    platform::ProcessId pid = platform::StartProgram(program, args);
    return pid > 0 ? platform::WaitForProgram(pid) : -1;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class EngineE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.Root().empty());
        std::filesystem::create_directories(dir_.Path("home"));
        std::filesystem::create_directories(dir_.Path("save"));
        port_ = FreeListenPort();
        ASSERT_EQ(RunTool(QM_RELEASE_PATH, {"keygen", dir_.Path("key")}), 0);
        publicKey_ = ReadWholeFile(dir_.Path("key.pub"));
        while (!publicKey_.empty() && std::isspace(static_cast<unsigned char>(publicKey_.back())))
            publicKey_.pop_back();
        ASSERT_EQ(publicKey_.size(), 64u);
    }

    void TearDown() override
    {
        // An engine started by the library outlives it until it is idle; end it with the test.
        if (auto owner = platform::ListenerOwner(port_)) {
            pid_t pid = platform::ProcessWithSocket(owner->inode);
            if (pid > 0)
                ::kill(pid, SIGKILL);
        }
    }

    // The product on nginx, and the engine release beside it, signed with `key`.
    void Serve(const std::vector<std::pair<std::string, std::string>>& files, const std::string& key,
               const std::string& format = "7z", const std::string& serverConfig = "",
               const std::string& engine = QM_ENGINE_PATH)
    {
        std::string list;
        for (const auto& [name, bytes] : files) {
            ASSERT_TRUE(nginx_.WriteFile(std::string(kListPath + 1) + name, bytes));
            list += name + "\r\n";
        }
        ASSERT_TRUE(nginx_.WriteFile(std::string(kListPath + 1) + "pellam_list.txt", list));
        NginxServer::Options options;
        options.serverConfig = serverConfig;
        ASSERT_TRUE(nginx_.Start(options)) << nginx_.ErrorLog();
        ASSERT_EQ(RunTool(QM_RELEASE_PATH, {"publish", "--key", key, "--version", QM_ENGINE_VERSION_TEXT, "--base-url",
                                            nginx_.Url(""), "--out", nginx_.Root(), "--format", format, engine}),
                  0);
        // The release tool writes as this user; nginx reads as another.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(nginx_.Root()))
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }

    std::map<std::string, std::string> Env() const
    {
        return {{"QUILLMARK_FILE_LIST_URL", nginx_.Url(std::string(kListPath) + "pellam_list.txt")},
                {"QUILLMARK_ENGINE_MANIFEST_URL", nginx_.Url("/ActiveX/update/VKR_updater.xml")},
                {"QUILLMARK_ENGINE_PUBKEY", publicKey_},
                {"QUILLMARK_ENGINE_PORT", std::to_string(port_)},
                {"QUILLMARK_ENGINE_IDLE_SECONDS", "3"},
                {"XDG_DATA_HOME", dir_.Path("data")},
                {"HOME", dir_.Path("home")},
                {"XDG_CONFIG_HOME", dir_.Path("config")},
                {"QUILLMARK_REPORT_AGENT", "127.0.0.1:" + std::to_string(ClosedLoopbackPort())}};
    }

    std::string Downloader(const std::string& name = "") const { return dir_.Path("data/Torva/tvDownloader/" + name); }
    std::string ServiceLog() const { return ReadWholeFile(Downloader("config/service.log")); }
    std::string EngineLog() const { return ReadWholeFile(Downloader("tvDownload.log")); }
    std::string Save(const std::string& name = "") const { return dir_.Path("save/" + name); }

    pid_t EnginePid() const
    {
        std::optional<platform::SocketOwner> owner = platform::ListenerOwner(port_);
        return owner ? platform::ProcessWithSocket(owner->inode) : -1;
    }

    // Polls `ready` every 20 ms for at most a minute.
    static bool WaitFor(const std::function<bool()>& ready)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    int Download(std::string* output = nullptr, const std::map<std::string, std::string>& extra = {})
    {
        std::map<std::string, std::string> env = Env();
        for (const auto& [name, value] : extra)
            env[name] = value;
        CliProcess cli;
        if (!cli.Start({"--yes", "--no-install", "--save-folder", Save()}, env))
            return -1;
        std::optional<int> status = cli.WaitForExit();
        if (output)
            *output = cli.Output();
        return status.value_or(-1);
    }

    void ExpectFiles(const std::vector<std::pair<std::string, std::string>>& files)
    {
        for (const auto& [name, bytes] : files) {
            SCOPED_TRACE(name);
            std::optional<std::string> got = ReadFileIfExists(Save(std::filesystem::path(name).filename()));
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(*got == bytes) << got->size() << " bytes instead of " << bytes.size();
        }
    }

    TempDir dir_;
    NginxServer nginx_;
    uint16_t port_ = 0;
    std::string publicKey_;
};

const std::vector<std::pair<std::string, std::string>> kProduct = {
    {"Setup.run", "#!/bin/sh\nexit 0\n"},
    {"Data/pack.bin", RandomBytes(3 * 1024 * 1024 + 11, 5)},
    {"small.txt", "퀼마크\n"},
    {"Data/Sub/Pack 02 안내.bin", RandomBytes(70 * 1024 + 3, 6)}, // sent to the engine percent-encoded
};

TEST_F(EngineE2ETest, AFirstStartFetchesVerifiesAndStartsTheEngineWhichDownloadsTheJob)
{
    Serve(kProduct, dir_.Path("key"));
    std::string output;
    ASSERT_EQ(Download(&output), 0) << output << ServiceLog();
    ExpectFiles(kProduct);

    // Unpacked with its executable bit, started, and the job went through it, not the direct path.
    struct stat info {};
    ASSERT_EQ(::stat(Downloader("tvDownload.exe").c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    std::string log = ServiceLog();
    EXPECT_TRUE(Contains(log, "Patch Success")) << log;
    EXPECT_TRUE(Contains(log, "Execute OK")) << log;
    EXPECT_FALSE(Contains(log, "CPlatFormDownloader Begin")) << log;
    EXPECT_TRUE(Contains(EngineLog(), "4 files")) << EngineLog();

    // The same version again: nothing but the manifest is fetched, and the engine serves again.
    ::kill(platform::ProcessWithSocket(platform::ListenerOwner(port_).value_or(platform::SocketOwner{}).inode),
           SIGKILL);
    ino_t before = info.st_ino;
    std::filesystem::remove_all(Save());
    std::filesystem::create_directories(Save());
    ASSERT_EQ(Download(&output), 0) << output << ServiceLog();
    ExpectFiles(kProduct);
    ASSERT_EQ(::stat(Downloader("tvDownload.exe").c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, before) << "the engine was unpacked again";
    log = ServiceLog();
    EXPECT_FALSE(Contains(log, ".7z")) << log;
    EXPECT_FALSE(Contains(log, "CPlatFormDownloader Begin")) << log;
}

// How a release is spoiled after it was published.
enum class Spoil { kOtherKey, kNoSignature, kFlippedByte };

class UntrustedEngineTest : public EngineE2ETest, public ::testing::WithParamInterface<Spoil> {};

TEST_P(UntrustedEngineTest, IsNeverUnpackedAndTheDirectPathDownloads)
{
    Serve(kProduct, dir_.Path("key"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(nginx_.Root())) {
        const std::string extension = entry.path().extension();
        if (GetParam() == Spoil::kNoSignature && extension == ".sig")
            std::filesystem::remove(entry.path());
        if (GetParam() == Spoil::kFlippedByte && extension == ".7z") {
            std::string bytes = ReadWholeFile(entry.path());
            bytes[bytes.size() / 2] ^= 0x01;
            std::ofstream(entry.path(), std::ios::binary) << bytes;
        }
    }
    if (GetParam() == Spoil::kOtherKey) {
        ASSERT_EQ(RunTool(QM_RELEASE_PATH, {"keygen", dir_.Path("other")}), 0);
        publicKey_ = ReadWholeFile(dir_.Path("other.pub")).substr(0, 64);
    }
    std::string output;
    ASSERT_EQ(Download(&output), 0) << output << ServiceLog();
    ExpectFiles(kProduct);
    EXPECT_FALSE(std::filesystem::exists(Downloader("tvDownload.exe")));
    EXPECT_TRUE(Contains(ServiceLog(), "CPlatFormDownloader Begin")) << ServiceLog();
}

INSTANTIATE_TEST_SUITE_P(Releases, UntrustedEngineTest,
                         ::testing::Values(Spoil::kOtherKey, Spoil::kNoSignature, Spoil::kFlippedByte));

TEST_F(EngineE2ETest, AManifestHostThatCannotBeReachedLeavesTheJobToTheDirectPath)
{
    Serve(kProduct, dir_.Path("key"));
    // A name that fails at once, as the built-in host does where it resolves nowhere, and a refused port.
    const std::string manifests[] = {
        "http://no-such-host.invalid/ActiveX/update/VKR_updater.xml",
        "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/ActiveX/update/VKR_updater.xml",
    };
    for (const std::string& manifest : manifests) {
        SCOPED_TRACE(manifest);
        std::filesystem::remove_all(Save());
        std::filesystem::create_directories(Save());
        std::string output;
        ASSERT_EQ(Download(&output, {{"QUILLMARK_ENGINE_MANIFEST_URL", manifest}}), 0) << output << ServiceLog();
        ExpectFiles(kProduct);
        EXPECT_TRUE(Contains(ServiceLog(), "CPlatFormDownloader Begin")) << ServiceLog();
        EXPECT_FALSE(std::filesystem::exists(Downloader("tvDownload.exe")));
    }
}

// A manifest server that trickles its header, or accepts and never answers, holds the engine's update
// only within the whole update's limit (shortened here): one start spends it, no further start or try
// follows, and the direct path downloads the product.
TEST_F(EngineE2ETest, AManifestThatTricklesOrNeverAnswersEndsTheUpdateWithinItsLimit)
{
    Serve(kProduct, dir_.Path("key"));
    struct Case {
        const char* what;
        FixtureHttpServer::Reply reply;
    };
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n" + std::string(4096, 'x');
    const Case cases[] = {
        {"a header a byte a second", FixtureHttpServer::Reply::Raw(header).InPieces(1, std::chrono::seconds(1))},
        {"accepted, never answered", FixtureHttpServer::Reply::Stall()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureHttpServer manifest;
        manifest.Route("/ActiveX/update/VKR_updater.xml", c.reply);
        ASSERT_TRUE(manifest.Start());
        std::filesystem::remove_all(Save());
        std::filesystem::create_directories(Save());
        std::filesystem::remove(Downloader("config/service.log"));
        std::string output;
        ASSERT_EQ(Download(&output, {{"QUILLMARK_ENGINE_MANIFEST_URL", manifest.Url("/ActiveX/update/VKR_updater.xml")},
                                     {"QUILLMARK_ENGINE_UPDATE_LIMIT_MS", "3000"}}),
                  0)
            << output << ServiceLog();
        ExpectFiles(kProduct);
        const std::string log = ServiceLog();
        EXPECT_TRUE(Contains(log, "CPlatFormDownloader Begin")) << log;
        // The header deadline (30 s) never came into it: the limit ended the one update there was.
        size_t updates = 0;
        for (size_t at = log.find("Patch Fail"); at != std::string::npos; at = log.find("Patch Fail", at + 1))
            ++updates;
        EXPECT_EQ(updates, 1u) << log;
        EXPECT_TRUE(Contains(log, "Update took too long")) << log;
        EXPECT_FALSE(Contains(log, "no header within")) << log;
        EXPECT_LE(manifest.Requests().size(), 1u);
        manifest.Stop();
    }
}

TEST_F(EngineE2ETest, AZipReleaseServesAsWellAsA7zOne)
{
    Serve(kProduct, dir_.Path("key"), "zip");
    std::string output;
    ASSERT_EQ(Download(&output), 0) << output << ServiceLog();
    ExpectFiles(kProduct);
    EXPECT_FALSE(Contains(ServiceLog(), "CPlatFormDownloader Begin")) << ServiceLog();
    EXPECT_TRUE(Contains(EngineLog(), "4 files")) << EngineLog();
}

TEST_F(EngineE2ETest, AnEngineKilledMidJobIsStartedAgainAndTheJobFinishes)
{
    // Slow enough to be caught in the middle.
    Serve(kProduct, dir_.Path("key"), "7z", "location /Quillmark/ { limit_rate 1m; }");
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, Env()));
    // Once the engine writes the large file (under its partial name), kill it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool killed = false;
    while (!killed && std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        if (std::filesystem::exists(Save("pack.bin.qmpart"), ignored)) {
            if (auto owner = platform::ListenerOwner(port_)) {
                pid_t pid = platform::ProcessWithSocket(owner->inode);
                killed = pid > 0 && ::kill(pid, SIGKILL) == 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(killed) << cli.Output() << ServiceLog();
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output() << ServiceLog();
    ExpectFiles(kProduct);
    std::string log = ServiceLog();
    EXPECT_TRUE(Contains(log, "localClosed()")) << log;
    EXPECT_FALSE(Contains(log, "CPlatFormDownloader Begin")) << log;
}

TEST_F(EngineE2ETest, AnEnginePortHeldByAnotherUserIsLeftAndTheEngineServesFromAnother)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run a second user";
    Serve(kProduct, dir_.Path("key"));
    // Another user listens on the engine port before the library looks.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t squatter = ::fork();
    if (squatter == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
            ::_exit(3);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        for (;;)
            ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    std::string output;
    int status = Download(&output);
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(status, 0) << output << ServiceLog();
    ExpectFiles(kProduct);
    // Never connected to the other user's listener: the engine said where it listens instead.
    std::string log = ServiceLog();
    EXPECT_TRUE(Contains(log, "[TessloadLib] Engine ready on port ")) << log;
    EXPECT_FALSE(Contains(log, "Engine ready on port " + std::to_string(port_) + "\n")) << log;
    EXPECT_FALSE(Contains(log, "CPlatFormDownloader Begin")) << log;
    EXPECT_TRUE(Contains(output, "Path: the download goes through the engine")) << output;
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

TEST_F(EngineE2ETest, SixConnectionsClosedAtOnceGiveTheEngineUpAndTheDirectPathDownloads)
{
    // An "engine" that only says it is ready; the test holds the engine port and closes every connection.
    std::filesystem::create_directories(dir_.Path("fake"));
    const std::string fake = dir_.Path("fake/tvDownload.exe");
    std::ofstream(fake) << "#!/bin/sh\nprintf x > /proc/self/fd/\"$TVDOWNLOAD_READY_FD\"\n";
    ::chmod(fake.c_str(), 0755);
    Serve(kProduct, dir_.Path("key"), "7z", "", fake);

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread closer([&] {
        while (!stop) {
            pollfd wait{listener, POLLIN, 0};
            if (::poll(&wait, 1, 50) == 1) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++accepted;
                    ::close(fd);
                }
            }
        }
    });
    std::string output;
    int status = Download(&output);
    stop = true;
    closer.join();
    ::close(listener);

    ASSERT_EQ(status, 0) << output << ServiceLog();
    ExpectFiles(kProduct);
    std::string log = ServiceLog();
    EXPECT_TRUE(Contains(log, "CEngineDownloader MaxTry Over")) << log;
    EXPECT_TRUE(Contains(log, "CPlatFormDownloader Begin")) << log;
    EXPECT_EQ(accepted.load(), 6) << log;
    EXPECT_TRUE(Contains(output, "Path: the download goes through the engine")) << output;
    EXPECT_TRUE(Contains(output, "Path: the download goes on the direct way")) << output;
}

TEST_F(EngineE2ETest, AnEngineStoppedMidJobGivesItBackAndTheDirectPathFinishesIt)
{
    Serve(kProduct, dir_.Path("key"), "7z", "location /Quillmark/ { limit_rate 1m; }");
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, Env()));
    // Once the engine writes the large file (under its partial name), ask it to stop: it gives its jobs
    // back first.
    pid_t engine = -1;
    ASSERT_TRUE(WaitFor([&] {
        std::error_code ignored;
        engine = std::filesystem::exists(Save("pack.bin.qmpart"), ignored) ? EnginePid() : -1;
        return engine > 0;
    })) << cli.Output()
        << ServiceLog();
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output() << ServiceLog();
    ExpectFiles(kProduct);
    EXPECT_TRUE(Contains(EngineLog(), "giving the jobs back")) << EngineLog();
    EXPECT_TRUE(Contains(ServiceLog(), "CPlatFormDownloader Begin")) << ServiceLog();
    EXPECT_TRUE(Contains(cli.Output(), "The engine gave the download back")) << cli.Output();
    EXPECT_TRUE(Contains(cli.Output(), "Path: the download goes on the direct way")) << cli.Output();
}

// An engine stopped (SIGSTOP) in the middle of a job answers nothing: the library ends it after the
// silence limit and the terminal host finishes on the direct path.
TEST_F(EngineE2ETest, AWedgedEngineIsEndedAndTheDirectPathFinishes)
{
    Serve(kProduct, dir_.Path("key"), "7z", "location /Quillmark/ { limit_rate 1m; }");
    std::map<std::string, std::string> env = Env();
    env["QUILLMARK_ENGINE_SILENCE_MS"] = "3000";
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, env));
    pid_t engine = -1;
    ASSERT_TRUE(WaitFor([&] {
        std::error_code ignored;
        bool writing = std::filesystem::exists(Save("pack.bin"), ignored) ||
                       std::filesystem::exists(Save("pack.bin.qmpart"), ignored);
        engine = writing ? EnginePid() : -1;
        return engine > 0;
    })) << cli.Output()
        << ServiceLog();
    ASSERT_EQ(::kill(engine, SIGSTOP), 0);
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output() << ServiceLog();
    ExpectFiles(kProduct);
    EXPECT_TRUE(Contains(ServiceLog(), "Engine silent for 3 s during a job")) << ServiceLog();
    EXPECT_TRUE(Contains(ServiceLog(), "CPlatFormDownloader Begin")) << ServiceLog();
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists("/proc/" + std::to_string(engine)); }))
        << "the wedged engine lingers";
}

// Engine, then the direct way, then the engine again, each run killed in the middle but the last: the
// data the direct way wrote over must never be taken for the engine's, and only whole files count.
TEST_F(EngineE2ETest, AMixedEngineDirectEngineRunNeverEndsWithAWrongFile)
{
    Serve(kProduct, dir_.Path("key"), "7z", "location /Quillmark/ { limit_rate 1m; }");
    auto interrupted = [&](const std::map<std::string, std::string>& env) {
        CliProcess cli;
        ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, env));
        ASSERT_TRUE(WaitFor([&] {
            std::error_code ignored;
            for (const char* name : {"pack.bin", "pack.bin.qmpart"})
                if (std::filesystem::exists(Save(name), ignored) && std::filesystem::file_size(Save(name), ignored) > 0)
                    return true;
            return false;
        })) << cli.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_TRUE(cli.Signal(SIGKILL));
        cli.WaitForExit();
        if (pid_t pid = EnginePid(); pid > 0)
            ::kill(pid, SIGKILL);
        WaitFor([&] { return EnginePid() <= 0; });
    };
    interrupted(Env());
    std::map<std::string, std::string> direct = Env();
    direct["QUILLMARK_ENGINE"] = "off";
    interrupted(direct);
    std::string output;
    ASSERT_EQ(Download(&output), 0) << output << ServiceLog();
    ExpectFiles(kProduct);
}

TEST_F(EngineE2ETest, AJobTheEngineRefusesFailsWithTheEnginesReason)
{
    Serve(kProduct, dir_.Path("key"));
    // A folder where the engine is to write a file: the engine refuses the whole job.
    std::filesystem::create_directories(Save("small.txt"));
    std::string output;
    EXPECT_EQ(Download(&output), 1) << output << ServiceLog();
    EXPECT_TRUE(Contains(EngineLog(), "refused: a folder is in the way")) << EngineLog();
    EXPECT_FALSE(Contains(ServiceLog(), "CPlatFormDownloader Begin")) << ServiceLog();
    EXPECT_TRUE(Contains(output, "Download failed: a folder is in the way: " + Save("small.txt"))) << output;
    EXPECT_TRUE(Contains(output, "다운로드를 실패 했습니다")) << output;
}

// The bytes nginx sent for requests of paths ending in `name`, from its combined access log.
int64_t BytesSent(const std::string& log, const std::string& name, int* requests)
{
    std::istringstream lines(log);
    std::string line;
    int64_t sum = 0;
    *requests = 0;
    const std::regex entry("\"GET ([^ ]+) HTTP/1\\.[01]\" ([0-9]+) ([0-9]+)");
    std::smatch match;
    while (std::getline(lines, line)) {
        if (!std::regex_search(line, match, entry))
            continue;
        const std::string path = match[1];
        if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0) {
            sum += std::stoll(match[3]);
            ++*requests;
        }
    }
    return sum;
}

// When the pause comes: at once (the engine may not have accepted the job yet), or once much is on disk.
enum class PauseAt { kOnceStarted, kWhenPartIsSaved };

class EnginePauseTest : public EngineE2ETest, public ::testing::WithParamInterface<PauseAt> {};

TEST_P(EnginePauseTest, AResumedDownloadFetchesNoByteTwice)
{
    const std::vector<std::pair<std::string, std::string>> product = {
        {"Setup.run", "#!/bin/sh\nexit 0\n"},
        {"Data/first.bin", RandomBytes(512 * 1024, 8)},
        {"Data/big.bin", RandomBytes(4 * 1024 * 1024 + 5, 7)},
    };
    const std::string accessLog = dir_.Path("access.log");
    Serve(product, dir_.Path("key"), "7z",
          "access_log " + accessLog + " combined; location /Quillmark/ { limit_rate 256k; }");
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, Env()));
    ASSERT_TRUE(cli.WaitForOutput("Path: the download goes through the engine")) << cli.Output();
    if (GetParam() == PauseAt::kWhenPartIsSaved) {
        // The small file comes in one request at nginx's rate, the big one in a few at once: once the
        // engine's request for the small one is logged, about half the big one is on disk.
        ASSERT_TRUE(WaitFor([&] {
            std::string log = ReadWholeFile(accessLog);
            return std::regex_search(log, std::regex("first\\.bin HTTP/1\\.1\" 206 .*\"tvDownload\""));
        })) << cli.Output();
    }
    ASSERT_TRUE(cli.Write("p"));
    ASSERT_TRUE(cli.WaitForOutput("Paused. Press r to resume")) << cli.Output();
    ASSERT_TRUE(cli.Write("r"));
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output() << ServiceLog();
    ExpectFiles(product);
    EXPECT_FALSE(Contains(ServiceLog(), "CPlatFormDownloader Begin")) << ServiceLog();
    // The paused job is gone from the engine, and the new one goes on where it stopped. (A pause at
    // once may come before the job even reached the engine.)
    if (GetParam() == PauseAt::kWhenPartIsSaved) {
        EXPECT_TRUE(Contains(EngineLog(), "job 0 removed")) << EngineLog();
        EXPECT_TRUE(Contains(cli.Output(), "The engine asks whether to resume")) << cli.Output();
    }
    // Two jobs at once, or starting over, would send about half the big file again.
    int requests = 0;
    const int64_t sent = BytesSent(ReadWholeFile(accessLog), "big.bin", &requests);
    const int64_t size = int64_t(product[2].second.size());
    EXPECT_GE(sent, size);
    EXPECT_LT(sent, size + size * 15 / 100) << requests << " requests\n" << ReadWholeFile(accessLog) << EngineLog();
}

INSTANTIATE_TEST_SUITE_P(Pauses, EnginePauseTest, ::testing::Values(PauseAt::kOnceStarted, PauseAt::kWhenPartIsSaved));

TEST_F(EngineE2ETest, ANetworkDownDuringTheUpdateWaitsUntilItIsBack)
{
    Serve(kProduct, dir_.Path("key"));
    const std::string network = dir_.Path("network");
    std::ofstream(network) << "down\n";
    std::map<std::string, std::string> env = Env();
    env["QUILLMARK_NETWORK_STATE_FILE"] = network;
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, env));
    ASSERT_TRUE(cli.WaitForOutput("네트워크 상태가 좋지 않습니다")) << cli.Output();
    EXPECT_FALSE(Contains(ServiceLog(), "VKR_updater.xml)(Code")) << ServiceLog();
    std::ofstream(network) << "up\n";
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output() << ServiceLog();
    ExpectFiles(kProduct);
    std::string log = ServiceLog();
    EXPECT_TRUE(Contains(log, "Patch Success")) << log;
    EXPECT_FALSE(Contains(log, "CPlatFormDownloader Begin")) << log;
}

TEST_F(EngineE2ETest, AManifestHostThatCannotBeResolvedOnAWorkingNetworkMeansTheDirectPathAtOnce)
{
    Serve(kProduct, dir_.Path("key"));
    std::string output;
    ASSERT_EQ(Download(&output,
                       {{"QUILLMARK_ENGINE_MANIFEST_URL", "http://manifest.invalid/ActiveX/update/VKR_updater.xml"}}),
              0)
        << output << ServiceLog();
    ExpectFiles(kProduct);
    std::string log = ServiceLog();
    EXPECT_FALSE(Contains(log, "Waiting for network")) << log;
    EXPECT_TRUE(Contains(log, "CPlatFormDownloader Begin")) << log;
    EXPECT_FALSE(std::filesystem::exists(Downloader("tvDownload.exe")));
    EXPECT_TRUE(Contains(output, "the direct way")) << output;
}

} // namespace
} // namespace qm::test
