// The engine program end to end: the real tvDownload.exe against nginx on loopback, driven by a client
// on the shared codec. Every test has its own data folder, engine port, save folder and nginx.
#include "tests/engine-program/EngineHarness.h"

#include "engine-program/ResumeRecord.h"
#include "platform/ElfVersion.h"
#include "platform/Folder.h"
#include "tests/engine-program/PiecesDigest.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/PrivateTmpfs.h"
#include "tests/support/SmallExt4.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestCa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

struct LogLine {
    int64_t connection = 0; // nginx's serial number of the connection that carried it
    std::string request;
    int status = 0;
    int64_t bytes = 0;
};

class EngineProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(home.Root().empty());
        ASSERT_FALSE(save.Root().empty());
        ::chmod(save.Root().c_str(), 0755);
        stateFile = home.Path("network-state");
    }

    // nginx with an access log (connection, status and body bytes of every request) and the given
    // locations.
    void StartNginx(const std::string& locations = "", TestCa* ca = nullptr)
    {
        NginxServer::Options options;
        options.httpConfig = "log_format withConnection '$connection \"$request\" $status $body_bytes_sent';";
        options.serverConfig = "access_log \"" + home.Path("access.log") + "\" withConnection;\n" + locations;
        if (ca) {
            options.certificateFile = ca->ServerCertificate();
            options.keyFile = ca->ServerKey();
        }
        ASSERT_TRUE(nginx.Start(options)) << nginx.ErrorLog();
    }

    std::unique_ptr<EngineProcess> MakeEngine(const std::vector<std::string>& extra = {})
    {
        auto process = std::make_unique<EngineProcess>(QM_ENGINE_PROGRAM, home.Root(), port);
        process->extraEnvironment = extra;
        process->extraEnvironment.push_back("QUILLMARK_NETWORK_STATE_FILE=" + stateFile);
        return process;
    }

    void StartEngine(const std::vector<std::string>& extra = {})
    {
        engine = MakeEngine(extra);
        ASSERT_TRUE(engine->Start()) << EngineLog();
        ASSERT_TRUE(client.Connect(port));
    }

    std::string EngineLog() const
    {
        return ReadFileIfExists(home.Path("Torva/tvDownloader/tvDownload.log")).value_or("(no engine log)");
    }

    nwEngine::Job MakeJob(uint32_t key, const std::vector<std::pair<std::string, std::string>>& files,
                          const std::vector<int64_t>& sizes = {})
    {
        nwEngine::Job job;
        job.jobKey = key;
        job.serviceName = "quillmark";
        for (const auto& [name, url] : files) {
            nwEngine::FileRecord record;
            record.folder = save.Root();
            record.name = name;
            record.url = url;
            if (job.files.size() < sizes.size())
                record.size = sizes[job.files.size()];
            job.files.push_back(record);
        }
        return job;
    }

    void SendJob(const nwEngine::Job& job)
    {
        ASSERT_TRUE(client.Send(nwEngine::JobMode{nwEngine::kJobModeStartMarked}));
        ASSERT_TRUE(client.Send(job));
    }

    std::vector<LogLine> AccessLog() const
    {
        std::vector<LogLine> lines;
        std::istringstream in(ReadFileIfExists(home.Path("access.log")).value_or(""));
        std::string line;
        while (std::getline(in, line)) {
            size_t open = line.find('"');
            size_t close = open == std::string::npos ? open : line.find('"', open + 1);
            if (close == std::string::npos)
                continue;
            LogLine entry;
            entry.connection = std::atoll(line.c_str());
            entry.request = line.substr(open + 1, close - open - 1);
            std::istringstream rest(line.substr(close + 1));
            rest >> entry.status >> entry.bytes;
            lines.push_back(entry);
        }
        return lines;
    }

    std::string SavedFile(const std::string& name) const { return ReadWholeFile(save.Path(name)); }

    // The file names in the save folder, sorted.
    std::vector<std::string> SaveFolderNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(save.Root()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Waits for the job's end; its error code, or -1 when it never came.
    int64_t WaitForJobEnd(uint32_t key, int timeoutMs = 20000)
    {
        auto* finished = client.WaitFor<nwEngine::JobFinished>(
            timeoutMs, [&](const nwEngine::JobFinished& message) { return message.jobKey == key; });
        if (!finished)
            return -1;
        lastFinished = *finished;
        return finished->errorCode;
    }

    TempDir home;
    TempDir save;
    NginxServer nginx;
    uint16_t port = FreeListenPort();
    std::string stateFile;
    std::unique_ptr<EngineProcess> engine;
    EngineClient client;
    nwEngine::JobFinished lastFinished;
};

TEST_F(EngineProgramTest, ManyFilesOfAJobArriveWholeWithOneFileDoneEach)
{
    StartNginx();
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> contents;
    // 250 files: more than one frame can describe, so the job goes out file by file.
    for (int i = 0; i < 250; ++i) {
        std::string name = "f" + std::to_string(i) + ".bin";
        contents.push_back(RandomBytes(size_t(i == 0 ? 0 : 100 * i + i), uint32_t(i + 1)));
        ASSERT_TRUE(nginx.WriteFile("files/" + name, contents.back()));
        files.emplace_back(name, nginx.Url("/files/" + name));
    }
    StartEngine();
    nwEngine::Job job = MakeJob(7, files);
    ASSERT_GE(nwEngine::JobDescriptionSize(job), nwEngine::kSingleFrameJobLimit);
    SendJob(job);
    auto* accepted = client.WaitFor<nwEngine::JobAccepted>();
    ASSERT_TRUE(accepted) << EngineLog();
    EXPECT_EQ(accepted->jobKey, 7u);
    EXPECT_EQ(accepted->fileCount, 250u);
    ASSERT_EQ(WaitForJobEnd(7), 0) << EngineLog();
    EXPECT_EQ(lastFinished.giveBack, 0u);
    EXPECT_EQ(client.Count<nwEngine::FileDone>(), 250);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(SavedFile(files[i].first), contents[i]) << files[i].first;
    for (const auto& message : client.Received()) {
        if (auto* done = std::get_if<nwEngine::FileDone>(&message)) {
            EXPECT_EQ(done->path.rfind(save.Root() + "/", 0), 0u) << done->path;
        }
    }
}

// Many small files: a file whose request is out waits with the next one until a transfer ends, and the
// next request goes out over the connection that freed, so the job never holds more connections than
// files at once, whether or not it carries the sizes.
class EngineSmallFilesTest : public EngineProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EngineSmallFilesTest, ManySmallFilesShareTheFilesAtOnceConnections)
{
    // Each answer takes a while, as over a long line: a request that is out does not end at once.
    StartNginx("location /slow/ { limit_rate 1m; alias \"" + nginx.Root() + "/files/\"; }");
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> contents;
    std::vector<int64_t> sizes;
    for (int i = 0; i < 60; ++i) {
        std::string name = "s" + std::to_string(i) + ".bin";
        contents.push_back(RandomBytes(64 * 1024, uint32_t(100 + i)));
        ASSERT_TRUE(nginx.WriteFile("files/" + name, contents.back()));
        files.emplace_back(name, nginx.Url("/slow/" + name));
        sizes.push_back(int64_t(contents.back().size()));
    }
    StartEngine();
    SendJob(MakeJob(12, files, GetParam() ? sizes : std::vector<int64_t>{}));
    ASSERT_EQ(WaitForJobEnd(12), 0) << EngineLog();
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(SavedFile(files[i].first), contents[i]) << files[i].first;
    // nginx logs a request once its answer is out: the last lines may follow the job's end.
    std::vector<LogLine> log = AccessLog();
    for (int wait = 0; wait < 100 && log.size() < files.size(); ++wait) {
        std::this_thread::sleep_for(20ms);
        log = AccessLog();
    }
    EXPECT_EQ(log.size(), files.size());
    std::set<int64_t> connections;
    for (const LogLine& line : log)
        connections.insert(line.connection);
    EXPECT_LE(connections.size(), 5u) << "connections for " << files.size() << " files";
}

INSTANTIATE_TEST_SUITE_P(Sizes, EngineSmallFilesTest, ::testing::Bool(),
                         [](const auto& one) { return std::string(one.param ? "WithSizes" : "WithoutSizes"); });

TEST_F(EngineProgramTest, ALargeFileIsFetchedInRangesOverSeveralConnections)
{
    StartNginx("location /slow/ { limit_rate 2m; alias \"" + nginx.Root() + "/files/\"; }");
    std::string content = RandomBytes(8 << 20, 3);
    ASSERT_TRUE(nginx.WriteFile("files/big.bin", content));
    StartEngine();
    SendJob(MakeJob(1, {{"big.bin", nginx.Url("/slow/big.bin")}}));
    ASSERT_EQ(WaitForJobEnd(1), 0) << EngineLog();
    EXPECT_EQ(SavedFile("big.bin"), content);
    EXPECT_GE(client.Count<nwEngine::JobProgress>(), 1) << EngineLog();
    int ranged = 0;
    int64_t bytes = 0;
    for (const LogLine& line : AccessLog()) {
        ranged += line.status == 206;
        bytes += line.bytes;
    }
    EXPECT_GE(ranged, 4) << "ranges in the access log" << EngineLog();
    EXPECT_LE(bytes, int64_t(content.size()) + (1 << 20)) << "bytes served";
}

TEST_F(EngineProgramTest, AServerThatIgnoresRangeIsReadAsOneStream)
{
    StartNginx("location /norange/ { max_ranges 0; alias \"" + nginx.Root() + "/files/\"; }");
    std::string content = RandomBytes(3 << 20, 4);
    ASSERT_TRUE(nginx.WriteFile("files/one.bin", content));
    StartEngine();
    SendJob(MakeJob(2, {{"one.bin", nginx.Url("/norange/one.bin")}}));
    ASSERT_EQ(WaitForJobEnd(2), 0) << EngineLog();
    EXPECT_EQ(SavedFile("one.bin"), content);
    std::vector<LogLine> log = AccessLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
}

// Every finished file carries its pieces digest: a large one fetched in ranges over several
// connections, an empty one and a one-byte one. Run again with the attributes gone (as an older engine
// left them), a reused file has its digest again by the time its file-done comes.
TEST_F(EngineProgramTest, FinishedAndReusedFilesCarryTheirPiecesDigest)
{
    if (!KeepsUserAttributes(save.Root()))
        GTEST_SKIP() << "the save folder's file system keeps no user attributes";
    StartNginx("location /slow/ { limit_rate 8m; alias \"" + nginx.Root() + "/files/\"; }");
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"big.bin", RandomBytes((20 << 20) + 3, 51)}, {"empty.bin", ""}, {"one.bin", RandomBytes(1, 52)}};
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [name, content] : contents) {
        ASSERT_TRUE(nginx.WriteFile("files/" + name, content));
        files.emplace_back(name, nginx.Url("/slow/" + name));
    }
    StartEngine();
    nwEngine::Job job = MakeJob(30, files);
    SendJob(job);
    ASSERT_EQ(WaitForJobEnd(30, 30000), 0) << EngineLog();
    int ranged = 0;
    for (const LogLine& line : AccessLog())
        ranged += line.status == 206 && line.request.find("/big.bin") != std::string::npos;
    EXPECT_GE(ranged, 3) << "big.bin came in ranges";
    for (const auto& [name, content] : contents) {
        EXPECT_EQ(SavedFile(name), content) << name;
        ExpectPiecesDigestAttributes(save.Path(name), content);
        ::removexattr(save.Path(name).c_str(), "user.quillmark.sha256-pieces");
        ::removexattr(save.Path(name).c_str(), "user.quillmark.identity");
    }

    std::this_thread::sleep_for(200ms); // nginx has logged the first run
    size_t linesBefore = AccessLog().size();
    job.jobKey = 31;
    SendJob(job);
    auto* bigDone = client.WaitFor<nwEngine::FileDone>(
        20000, [&](const nwEngine::FileDone& done) { return done.jobKey == 31 && done.path == save.Path("big.bin"); });
    ASSERT_TRUE(bigDone) << EngineLog();
    ExpectPiecesDigestAttributes(save.Path("big.bin"), contents[0].second);
    ASSERT_EQ(WaitForJobEnd(31), 0) << EngineLog();
    for (const auto& [name, content] : contents)
        ExpectPiecesDigestAttributes(save.Path(name), content);
    std::vector<LogLine> log = AccessLog();
    for (size_t i = linesBefore; i < log.size(); ++i)
        EXPECT_LE(log[i].bytes, 1) << log[i].request << ": reused, only asked about";
}

// A file resumed with two whole pieces and a bit on disk: its digest covers the bytes that were there
// as well as those fetched now.
TEST_F(EngineProgramTest, AResumedFileCarriesThePiecesDigestOfAllItsBytes)
{
    if (!KeepsUserAttributes(save.Root()))
        GTEST_SKIP() << "the save folder's file system keeps no user attributes";
    StartNginx();
    std::string content = RandomBytes((20 << 20) + 3, 53);
    ASSERT_TRUE(nginx.WriteFile("files/r.bin", content));
    const size_t kept = (16 << 20) + 5;
    {
        // What a stopped engine leaves: the kept bytes, whatever after them, and the record of them.
        std::ofstream(save.Path("r.bin.qmpart"), std::ios::binary)
            << content.substr(0, kept) << std::string(content.size() - kept, 'x');
        platform::Folder folder = platform::Folder::Open(save.Root());
        platform::File data = folder.OpenFile("r.bin.qmpart", platform::FileMode::Read);
        ASSERT_TRUE(data.IsOpen());
        engine::ResumeRecord record;
        record.size = int64_t(content.size());
        record.done.Add(0, int64_t(kept));
        ASSERT_TRUE(record.Describe(data.Descriptor()));
        ASSERT_TRUE(record.Save(folder, "r.bin"));
    }
    StartEngine();
    SendJob(MakeJob(32, {{"r.bin", nginx.Url("/files/r.bin")}}));
    auto* accepted = client.WaitFor<nwEngine::JobAccepted>();
    ASSERT_TRUE(accepted) << EngineLog();
    ASSERT_TRUE(client.WaitFor<nwEngine::ResumeQuestion>()) << EngineLog();
    ASSERT_TRUE(client.Send(nwEngine::ResumeAnswer{accepted->engineJobId, 32, nwEngine::kResumeContinue, 0}));
    ASSERT_EQ(WaitForJobEnd(32), 0) << EngineLog();
    EXPECT_EQ(SavedFile("r.bin"), content);
    ExpectPiecesDigestAttributes(save.Path("r.bin"), content);
    int64_t fetched = 0;
    for (const LogLine& line : AccessLog())
        fetched += line.bytes;
    // A piece split in flight may have sent a little more than was read; the kept bytes never come again.
    EXPECT_LT(fetched, int64_t(kept)) << ReadFileIfExists(home.Path("access.log")).value_or("");
}

// kill -9 in the middle of a job, a new engine, the same job again: the engine asks whether to resume and
// follows the answer; a file that changed on the server meanwhile starts over by itself.
struct ResumeCase {
    const char* name;
    bool changeOnServer;
    uint8_t answer;
};

// Test names carry the case's name, not its bytes.
void PrintTo(const ResumeCase& c, std::ostream* out)
{
    *out << c.name;
}

class EngineResumeTest : public EngineProgramTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(EngineResumeTest, AKilledJobIsAskedAboutAndFollowsTheAnswer)
{
    const ResumeCase& param = GetParam();
    StartNginx("location /slow/ { limit_rate 400k; alias \"" + nginx.Root() + "/files/\"; }");
    std::string content = RandomBytes(3 << 20, 5);
    ASSERT_TRUE(nginx.WriteFile("files/r.bin", content));
    StartEngine();
    nwEngine::Job job = MakeJob(3, {{"r.bin", nginx.Url("/slow/r.bin")}});
    SendJob(job);
    ASSERT_TRUE(client.WaitFor<nwEngine::JobAccepted>()) << EngineLog();
    std::string record = engine::ResumeRecord::PathFor(save.Path("r.bin"));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(record)) << EngineLog();
    engine->Kill(SIGKILL);
    client.Close();
    ASSERT_TRUE(std::filesystem::exists(record));

    std::string expected = content;
    if (param.changeOnServer) {
        for (char& c : expected)
            c = char(c ^ 0x33);
        ASSERT_TRUE(nginx.WriteFile("files/r.bin", expected));
        // A later modification time, so the server's validator changes even within the same second.
        timespec times[2] = {{std::time(nullptr) + 100, 0}, {std::time(nullptr) + 100, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (nginx.Root() + "/files/r.bin").c_str(), times, 0), 0);
    }
    std::this_thread::sleep_for(300ms); // nginx logs the killed connections
    size_t linesBefore = AccessLog().size();

    client = EngineClient();
    StartEngine();
    SendJob(job);
    auto* accepted = client.WaitFor<nwEngine::JobAccepted>();
    ASSERT_TRUE(accepted) << EngineLog();
    uint32_t engineId = accepted->engineJobId;
    auto* question = client.WaitFor<nwEngine::ResumeQuestion>();
    ASSERT_TRUE(question) << EngineLog();
    EXPECT_EQ(question->jobKey, 3u);
    ASSERT_TRUE(client.Send(nwEngine::ResumeAnswer{engineId, 3, param.answer, 0}));
    ASSERT_EQ(WaitForJobEnd(3, 30000), 0) << EngineLog();
    EXPECT_EQ(SavedFile("r.bin"), expected);
    EXPECT_FALSE(std::filesystem::exists(record));

    int64_t fetchedAfter = 0;
    std::vector<LogLine> log = AccessLog();
    for (size_t i = linesBefore; i < log.size(); ++i)
        fetchedAfter += log[i].bytes;
    if (param.answer == nwEngine::kResumeContinue && !param.changeOnServer)
        EXPECT_LT(fetchedAfter, int64_t(content.size()));
    else
        EXPECT_GE(fetchedAfter, int64_t(content.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineResumeTest,
                         ::testing::Values(ResumeCase{"Resume", false, nwEngine::kResumeContinue},
                                           ResumeCase{"ChangedOnServer", true, nwEngine::kResumeContinue},
                                           ResumeCase{"StartOver", false, nwEngine::kResumeStartOver}),
                         [](const auto& one) { return std::string(one.param.name); });

TEST_F(EngineProgramTest, SigtermGivesTheJobBackKeepsTheRecordAndExitsCleanly)
{
    StartNginx("location /slow/ { limit_rate 100k; alias \"" + nginx.Root() + "/files/\"; }");
    ASSERT_TRUE(nginx.WriteFile("files/t.bin", RandomBytes(4 << 20, 6)));
    StartEngine();
    SendJob(MakeJob(4, {{"t.bin", nginx.Url("/slow/t.bin")}}));
    ASSERT_TRUE(client.WaitFor<nwEngine::JobProgress>(15000, [](auto& m) { return m.doneBytes > 0; })) << EngineLog();
    engine->Signal(SIGTERM);
    auto* finished = client.WaitFor<nwEngine::JobFinished>();
    ASSERT_TRUE(finished) << EngineLog();
    EXPECT_EQ(finished->jobKey, 4u);
    EXPECT_NE(finished->giveBack, 0u);
    EXPECT_EQ(engine->Wait(5000), 0);
    EXPECT_TRUE(std::filesystem::exists(engine::ResumeRecord::PathFor(save.Path("t.bin"))));
}

TEST_F(EngineProgramTest, NetworkLostAndRestoredFollowTheNetworkState)
{
    StartNginx("location /slow/ { limit_rate 300k; alias \"" + nginx.Root() + "/files/\"; }");
    std::string content = RandomBytes(1 << 20, 7);
    ASSERT_TRUE(nginx.WriteFile("files/n.bin", content));
    StartEngine();
    SendJob(MakeJob(5, {{"n.bin", nginx.Url("/slow/n.bin")}}));
    ASSERT_TRUE(client.WaitFor<nwEngine::JobAccepted>());
    {
        std::ofstream(stateFile) << "down\n";
    }
    ASSERT_TRUE(client.WaitFor<nwEngine::NetworkLost>(5000)) << EngineLog();
    EXPECT_TRUE(client.WaitFor<nwEngine::EngineState>(
        3000, [](const nwEngine::EngineState& s) { return s.state == nwEngine::kEngineWaitingForNetwork; }));
    {
        std::ofstream(stateFile) << "up\n";
    }
    ASSERT_TRUE(client.WaitFor<nwEngine::NetworkRestored>(5000)) << EngineLog();
    ASSERT_EQ(WaitForJobEnd(5), 0) << EngineLog();
    EXPECT_EQ(SavedFile("n.bin"), content);

    // Down before the job comes: the job's owner is told at once, and the job goes on once it is back.
    {
        std::ofstream(stateFile) << "down\n";
    }
    ASSERT_TRUE(client.WaitFor<nwEngine::NetworkLost>(5000)) << EngineLog();
    std::filesystem::remove(save.Path("n.bin"));
    SendJob(MakeJob(6, {{"n.bin", nginx.Url("/slow/n.bin")}}));
    ASSERT_TRUE(client.WaitFor<nwEngine::JobAccepted>());
    ASSERT_TRUE(client.WaitFor<nwEngine::NetworkLost>(5000)) << "no word of the wait. " << EngineLog();
    {
        std::ofstream(stateFile) << "up\n";
    }
    ASSERT_TRUE(client.WaitFor<nwEngine::NetworkRestored>(5000)) << EngineLog();
    ASSERT_EQ(WaitForJobEnd(6), 0) << EngineLog();
    EXPECT_EQ(SavedFile("n.bin"), content);
}

// URLs that lead somewhere or nowhere: alternatives, redirects, TLS the trust list holds or does not.
struct UrlCase {
    const char* name;
    const char* url; // {http} and {https} stand for the two listeners' bases
    bool trustTestCa;
    bool succeeds;
};

void PrintTo(const UrlCase& c, std::ostream* out)
{
    *out << c.name;
}

class EngineUrlTest : public EngineProgramTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(EngineUrlTest, FollowsTheUrlRules)
{
    const UrlCase& param = GetParam();
    TestCa ca;
    ASSERT_TRUE(ca.Ok()) << ca.Error();
    StartNginx("location = /redir { return 302 /files/u.bin; }\n"
               "location = /loop { return 302 /loop; }\n"
               "location = /down { return 302 http://127.0.0.1:" +
                   std::to_string(0) + "/files/u.bin; }\n",
               &ca);
    std::string content = RandomBytes(200000, 8);
    ASSERT_TRUE(nginx.WriteFile("files/u.bin", content));
    std::string url = param.url;
    auto replace = [&](const std::string& key, const std::string& value) {
        for (size_t at; (at = url.find(key)) != std::string::npos;)
            url.replace(at, key.size(), value);
    };
    replace("{http}", nginx.Url(""));
    replace("{https}", nginx.TlsUrl(""));
    std::vector<std::string> env;
    if (param.trustTestCa)
        env.push_back("QUILLMARK_CA_FILE=" + ca.CaCertificate());
    StartEngine(env);
    SendJob(MakeJob(6, {{"u.bin", url}}));
    int64_t code = WaitForJobEnd(6, 30000);
    if (param.succeeds) {
        ASSERT_EQ(code, 0) << EngineLog();
        EXPECT_EQ(SavedFile("u.bin"), content);
        EXPECT_EQ(client.Count<nwEngine::FileDone>(), 1);
    } else {
        EXPECT_GT(code, 0) << EngineLog();
        EXPECT_EQ(client.Count<nwEngine::FileDone>(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineUrlTest,
    ::testing::Values(UrlCase{"AlternativeAfterMissing", "{http}/none.bin|{http}/files/u.bin", false, true},
                      UrlCase{"AllAlternativesMissing", "{http}/none.bin|{http}/none2.bin", false, false},
                      UrlCase{"Redirect", "{http}/redir", false, true},
                      UrlCase{"RedirectLoop", "{http}/loop", false, false},
                      UrlCase{"TrustedTls", "{https}/files/u.bin", true, true},
                      UrlCase{"UntrustedTls", "{https}/files/u.bin", false, false},
                      UrlCase{"TlsRedirectToHttpRefused", "{https}/down", true, false}),
    [](const auto& one) { return std::string(one.param.name); });

TEST_F(EngineProgramTest, AFullDiskSendsTheNoticeAndFailsTheJob)
{
    StartNginx();
    ASSERT_TRUE(nginx.WriteFile("files/big.bin", RandomBytes(3 << 20, 9)));
    bool ran = WithPrivateTmpfs(save.Root(), 1 << 20, [&] {
        StartEngine();
        SendJob(MakeJob(8, {{"big.bin", nginx.Url("/files/big.bin")}}));
        auto* notice = client.WaitFor<nwEngine::JobNotice>();
        ASSERT_TRUE(notice) << EngineLog();
        EXPECT_EQ(notice->kind, nwEngine::kNoticeDiskFull);
        EXPECT_EQ(WaitForJobEnd(8), int64_t(2)) << EngineLog();
        EXPECT_EQ(client.Count<nwEngine::FileDone>(), 0);
        engine->Kill(SIGTERM);
    });
    if (!ran)
        GTEST_SKIP() << "no private mounts here";
}

TEST_F(EngineProgramTest, AJobItCannotTakeIsRejectedWithAReason)
{
    StartNginx();
    StartEngine();
    nwEngine::Job bad = MakeJob(9, {{"../escape.bin", nginx.Url("/files/x")}});
    SendJob(bad);
    auto* rejected = client.WaitFor<nwEngine::JobRejected>();
    ASSERT_TRUE(rejected) << EngineLog();
    EXPECT_EQ(rejected->jobKey, 9u);
    EXPECT_FALSE(rejected->reason.empty());
    nwEngine::Job twice = MakeJob(10, {{"a.bin", nginx.Url("/files/a")}, {"a.bin", nginx.Url("/files/b")}});
    SendJob(twice);
    EXPECT_TRUE(client.WaitFor<nwEngine::JobRejected>(5000, [](auto& m) { return m.jobKey == 10; }));
}

TEST_F(EngineProgramTest, AConnectionFromAnotherUserIsClosedAtOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    StartEngine();
    pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        EngineClient other;
        if (!other.Connect(port))
            ::_exit(3);
        other.Send(nwEngine::ReconnectNotice{});
        // Refused: closed without a single message (an accepted client gets the engine's state first).
        bool closed = other.WaitForClose(5000);
        ::_exit(closed && other.Received().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // This user's client is served.
    EXPECT_TRUE(client.WaitFor<nwEngine::EngineState>(5000));
    EXPECT_NE(EngineLog().find("refused a connection"), std::string::npos);
}

TEST_F(EngineProgramTest, ASecondEngineOnAHeldPortFollowsTheStartRules)
{
    // The same program already serves: the second one says it is ready and leaves.
    StartEngine();
    auto second = MakeEngine();
    EXPECT_TRUE(second->Start());
    EXPECT_EQ(second->Wait(5000), 0);
    EXPECT_TRUE(engine->Running());
    engine->Kill(SIGTERM);

    // Anything else holds the port: the engine listens on another one and says which, to its starter and
    // in the port file; the file goes when it ends.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); // past the first engine's TIME_WAIT
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    auto elsewhere = MakeEngine();
    ASSERT_TRUE(elsewhere->Start(5000)) << EngineLog();
    unsigned other = 0;
    ASSERT_EQ(std::sscanf(elsewhere->ReadyText().c_str(), "ready %u\n", &other), 1) << elsewhere->ReadyText();
    EXPECT_NE(other, port);
    std::string portFile = home.Path("Torva/tvDownloader/engine.port");
    EXPECT_EQ(ReadFileIfExists(portFile).value_or(""), std::to_string(other) + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(portFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EngineClient there;
    ASSERT_TRUE(there.Connect(uint16_t(other)));
    EXPECT_TRUE(there.WaitFor<nwEngine::EngineState>(5000));
    // A second start finds it through the port file instead of opening a third port.
    auto again = MakeEngine();
    ASSERT_TRUE(again->Start(5000));
    EXPECT_EQ(again->ReadyText(), "ready " + std::to_string(other) + "\n");
    EXPECT_EQ(again->Wait(5000), 0);
    elsewhere->Kill(SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(portFile));
    ::close(holder);

    // An engine whose program file was replaced by an update is asked to stop; the new one takes over.
    std::string program = home.Path("tvDownload.exe");
    std::filesystem::copy_file(QM_ENGINE_PROGRAM, program);
    ::chmod(program.c_str(), 0755);
    EngineProcess old(program, home.Root(), port);
    ASSERT_TRUE(old.Start());
    std::string update = home.Path("tvDownload.exe.new");
    std::filesystem::copy_file(QM_ENGINE_PROGRAM, update);
    ::chmod(update.c_str(), 0755);
    ASSERT_EQ(::rename(update.c_str(), program.c_str()), 0);
    EngineProcess fresh(program, home.Root(), port);
    ASSERT_TRUE(fresh.Start(10000)) << EngineLog();
    EXPECT_EQ(old.Wait(5000), 0);
    EXPECT_TRUE(fresh.Running());
}

TEST_F(EngineProgramTest, WithoutClientAndJobItEndsByItself)
{
    StartEngine({"QUILLMARK_ENGINE_IDLE_SECONDS=1"});
    ASSERT_TRUE(client.WaitFor<nwEngine::EngineState>());
    EXPECT_EQ(engine->Wait(1500), -1) << "a connected client keeps it";
    client.Close();
    EXPECT_EQ(engine->Wait(5000), 0) << EngineLog();
}

TEST_F(EngineProgramTest, WhenTheLastClientLeavesWithNoJobItEndsSoon)
{
    // The idle rule would keep it for two minutes; a client that came and left ends it within seconds.
    StartEngine({"QUILLMARK_ENGINE_IDLE_SECONDS=120"});
    ASSERT_TRUE(client.WaitFor<nwEngine::EngineState>());
    client.Close();
    EXPECT_EQ(engine->Wait(30000), 0) << EngineLog();
    EXPECT_NE(EngineLog().find("the last client left and no job is left: ending"), std::string::npos) << EngineLog();
}

TEST_F(EngineProgramTest, TheProgramFileCarriesItsVersion)
{
    std::optional<std::string> version = platform::ReadElfVersion(QM_ENGINE_PROGRAM);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, QM_ENGINE_VERSION);
}

// Answers that must never make a file complete. The job carries the size the library's check measured
// (or -1); each answer is a failed try, and a file whose every try fails ends with the job failed, after
// a bounded number of requests, leaving no file under its final name.
struct HostileCase {
    const char* name;
    int64_t jobSize;
    std::function<FixtureHttpServer::Reply(const std::string& body)> reply;
};

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.name;
}

class EngineHostileAnswerTest : public EngineProgramTest, public ::testing::WithParamInterface<HostileCase> {};

constexpr int64_t kHostileSize = 200000;

TEST_P(EngineHostileAnswerTest, NeverCallsTheFileCompleteAndGivesUp)
{
    const HostileCase& param = GetParam();
    std::string body = RandomBytes(size_t(kHostileSize), 31);
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/h.bin", param.reply(body));
    StartEngine();
    SendJob(MakeJob(11, {{"h.bin", server.Url("/h.bin")}}, {param.jobSize}));
    EXPECT_EQ(WaitForJobEnd(11, 30000), int64_t(1)) << EngineLog();
    EXPECT_EQ(client.Count<nwEngine::FileDone>(), 0);
    EXPECT_FALSE(std::filesystem::exists(save.Path("h.bin")));
    EXPECT_GE(server.Requests().size(), 3u) << "every try is made";
    EXPECT_LE(server.Requests().size(), 12u) << "the tries are bounded";
}

std::string Head(const std::string& lines)
{
    return lines + "Connection: close\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineHostileAnswerTest,
    ::testing::Values(HostileCase{"ShortBodyWithItsLength", kHostileSize,
                                  [](const std::string& body) {
                                      return FixtureHttpServer::Reply::Raw(
                                          Head("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n") +
                                          body.substr(0, 100000));
                                  }},
                      HostileCase{"AnotherContentLength", kHostileSize,
                                  [](const std::string& body) {
                                      return FixtureHttpServer::Reply::Ok(body.substr(0, 100000)).IgnoreRange();
                                  }},
                      HostileCase{"NoLengthCleanClose", kHostileSize,
                                  [](const std::string& body) {
                                      return FixtureHttpServer::Reply::Ok(body).IgnoreRange().WithoutContentLength();
                                  }},
                      HostileCase{"NoLengthUnknownSize", -1,
                                  [](const std::string& body) {
                                      return FixtureHttpServer::Reply::Ok(body).IgnoreRange().WithoutContentLength();
                                  }},
                      HostileCase{"ChunkedEndingEarly", kHostileSize,
                                  [](const std::string& body) {
                                      return FixtureHttpServer::Reply::Raw(
                                          Head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n") + "186a0\r\n" +
                                          body.substr(0, 100000) + "\r\n");
                                  }},
                      HostileCase{"RangeOfAnotherTotal", kHostileSize,
                                  [](const std::string& body) {
                                      return FixtureHttpServer::Reply::Raw(
                                          Head("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99999/100000\r\n"
                                               "Content-Length: 100000\r\n") +
                                          body.substr(0, 100000));
                                  }},
                      HostileCase{"AlwaysCutsTheBody", kHostileSize,
                                  [](const std::string& body) {
                                      return FixtureHttpServer::Reply::Ok(body).IgnoreRange().DropAfter(150000);
                                  }},
                      HostileCase{"AlwaysCutsTheBodyUnknownSize", -1,
                                  [](const std::string& body) {
                                      return FixtureHttpServer::Reply::Ok(body).IgnoreRange().DropAfter(150000);
                                  }}),
    [](const auto& one) { return std::string(one.param.name); });

TEST_F(EngineProgramTest, AFileOfTheJobsSizeIsDoneWithAnAgreeingAnswer)
{
    std::string body = RandomBytes(size_t(kHostileSize), 32);
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/ok.bin", FixtureHttpServer::Reply::Ok(body));
    server.Route("/plain.bin", FixtureHttpServer::Reply::Ok(body).IgnoreRange());
    StartEngine();
    SendJob(MakeJob(12, {{"ok.bin", server.Url("/ok.bin")}, {"plain.bin", server.Url("/plain.bin")}},
                    {kHostileSize, kHostileSize}));
    ASSERT_EQ(WaitForJobEnd(12), 0) << EngineLog();
    EXPECT_EQ(SavedFile("ok.bin"), body);
    EXPECT_EQ(SavedFile("plain.bin"), body);
    EXPECT_EQ(SaveFolderNames(), (std::vector<std::string>{"ok.bin", "plain.bin"}));
}

// A link planted under the partial or the final name (as another user of a shared folder would) is never
// written through: the user's file it points at stays as it was.
TEST_F(EngineProgramTest, APlantedLinkIsNeverWrittenThrough)
{
    StartNginx();
    std::string content = RandomBytes(300000, 33);
    ASSERT_TRUE(nginx.WriteFile("files/l.bin", content));
    TempDir mine;
    std::string precious = mine.Path("precious.txt");
    std::ofstream(precious) << "the user's own file";
    ::chmod(save.Root().c_str(), 01777);
    StartEngine();

    // Under the final name: the finished file replaces the link itself.
    std::filesystem::create_symlink(precious, save.Path("l.bin"));
    SendJob(MakeJob(13, {{"l.bin", nginx.Url("/files/l.bin")}}, {int64_t(content.size())}));
    ASSERT_EQ(WaitForJobEnd(13), 0) << EngineLog();
    EXPECT_FALSE(std::filesystem::is_symlink(save.Path("l.bin")));
    EXPECT_EQ(SavedFile("l.bin"), content);
    EXPECT_EQ(ReadWholeFile(precious), "the user's own file");

    // Under the partial name: the file fails with its cause.
    std::filesystem::create_symlink(precious, save.Path("m.bin.qmpart"));
    SendJob(MakeJob(14, {{"m.bin", nginx.Url("/files/l.bin")}}, {int64_t(content.size())}));
    EXPECT_EQ(WaitForJobEnd(14), int64_t(3)) << EngineLog();
    EXPECT_EQ(ReadWholeFile(precious), "the user's own file");
    EXPECT_FALSE(std::filesystem::exists(save.Path("m.bin")));
    EXPECT_NE(EngineLog().find("a link is in the way"), std::string::npos);
}

// As root: another user plants the links in a sticky shared folder. The one under the partial name fails
// the file; the one under the final name is replaced by the finished file where this user may (root
// may), else the file fails; the target stays either way.
TEST_F(EngineProgramTest, AnotherUsersLinkInAStickyFolderIsLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    StartNginx();
    std::string content = RandomBytes(100000, 34);
    ASSERT_TRUE(nginx.WriteFile("files/k.bin", content));
    TempDir mine;
    std::string precious = mine.Path("precious.txt");
    std::ofstream(precious) << "the user's own file";
    ::chmod(save.Root().c_str(), 01777);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        bool planted = ::symlink(precious.c_str(), save.Path("k.bin").c_str()) == 0 &&
                       ::symlink(precious.c_str(), save.Path("j.bin.qmpart").c_str()) == 0;
        ::_exit(planted ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "cannot plant links as another user here";
    StartEngine();
    SendJob(MakeJob(15, {{"k.bin", nginx.Url("/files/k.bin")}}, {int64_t(content.size())}));
    int64_t finalName = WaitForJobEnd(15);
    if (finalName == 0)
        EXPECT_EQ(SavedFile("k.bin"), content);
    else
        EXPECT_EQ(finalName, int64_t(3)) << EngineLog();
    SendJob(MakeJob(16, {{"j.bin", nginx.Url("/files/k.bin")}}, {int64_t(content.size())}));
    EXPECT_EQ(WaitForJobEnd(16), int64_t(3)) << EngineLog();
    EXPECT_EQ(ReadWholeFile(precious), "the user's own file");
}

// A claimed length far beyond the disk: "not enough free space" at once, and nothing left behind.
TEST_F(EngineProgramTest, AClaimedLengthBeyondTheDiskLeavesNothingBehind)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/huge.bin",
                 FixtureHttpServer::Reply::Raw(Head("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n") +
                                               std::string(1000, 'x')));
    TempDir images;
    bool ran = WithSmallExt4(images.Path("disk.img"), save.Root(), [&] {
        StartEngine();
        SendJob(MakeJob(17, {{"huge.bin", server.Url("/huge.bin")}}));
        auto* notice = client.WaitFor<nwEngine::JobNotice>();
        ASSERT_TRUE(notice) << EngineLog();
        EXPECT_EQ(notice->kind, nwEngine::kNoticeDiskFull);
        EXPECT_EQ(WaitForJobEnd(17), int64_t(2)) << EngineLog();
        std::vector<std::string> names = SaveFolderNames();
        names.erase(std::remove(names.begin(), names.end(), "lost+found"), names.end());
        EXPECT_TRUE(names.empty()) << names.front();
        EXPECT_NE(EngineLog().find("not enough free space"), std::string::npos);
        engine->Kill(SIGTERM);
    });
    if (!ran)
        GTEST_SKIP() << "no loop-mounted ext4 here";
}

// A finished folder run again: every file is checked with one small request and reused unless it changed
// on the server or on disk, also across an engine restart or a kill.
struct ReuseCase {
    const char* name;
    const char* between; // "none", "restart", "kill", "server", "truncate", "touch"
    bool secondFetched; // b.bin must come again
};

void PrintTo(const ReuseCase& c, std::ostream* out)
{
    *out << c.name;
}

class EngineReuseTest : public EngineProgramTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(EngineReuseTest, AFinishedFileIsReusedUnlessItChanged)
{
    const ReuseCase& param = GetParam();
    const std::string between = param.between;
    StartNginx();
    std::string a = RandomBytes(1 << 20, 41), b = RandomBytes(1 << 20, 42);
    ASSERT_TRUE(nginx.WriteFile("files/a.bin", a));
    ASSERT_TRUE(nginx.WriteFile("files/b.bin", b));
    StartEngine();
    nwEngine::Job job = MakeJob(20, {{"a.bin", nginx.Url("/files/a.bin")}, {"b.bin", nginx.Url("/files/b.bin")}},
                                {int64_t(a.size()), int64_t(b.size())});
    SendJob(job);
    ASSERT_EQ(WaitForJobEnd(20), 0) << EngineLog();

    if (between == "restart" || between == "kill") {
        engine->Kill(between == "kill" ? SIGKILL : SIGTERM);
        client = EngineClient();
        StartEngine();
    } else if (between == "server") {
        for (char& c : b)
            c = char(c ^ 0x77);
        ASSERT_TRUE(nginx.WriteFile("files/b.bin", b));
        timespec later[2] = {{std::time(nullptr) + 100, 0}, {std::time(nullptr) + 100, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (nginx.Root() + "/files/b.bin").c_str(), later, 0), 0);
    } else if (between == "truncate") {
        std::filesystem::resize_file(save.Path("b.bin"), 1000);
    } else if (between == "touch") {
        timespec later[2] = {{std::time(nullptr) + 100, 0}, {std::time(nullptr) + 100, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, save.Path("b.bin").c_str(), later, 0), 0);
    }
    std::this_thread::sleep_for(200ms); // nginx has logged the first run
    size_t linesBefore = AccessLog().size();

    job.jobKey = 21;
    SendJob(job);
    auto* first = client.WaitFor<nwEngine::JobProgress>(15000, [](auto& m) { return m.jobKey == 21; });
    ASSERT_TRUE(first) << EngineLog();
    int64_t credited = first->doneBytes;
    ASSERT_EQ(WaitForJobEnd(21), 0) << EngineLog();
    int doneMessages = 0;
    for (const auto& message : client.Received())
        if (auto* done = std::get_if<nwEngine::FileDone>(&message))
            doneMessages += done->jobKey == 21;
    EXPECT_EQ(doneMessages, 2);
    EXPECT_EQ(SavedFile("a.bin"), a);
    EXPECT_EQ(SavedFile("b.bin"), b);
    // What is unchanged on disk counts from the first figure on (the server is asked only later).
    bool changedOnDisk = between == "truncate" || between == "touch";
    EXPECT_EQ(credited, int64_t(a.size()) + (changedOnDisk ? 0 : int64_t(b.size())));

    std::map<std::string, int64_t> fetched;
    std::vector<LogLine> log = AccessLog();
    for (size_t i = linesBefore; i < log.size(); ++i)
        fetched[log[i].request.find("/a.bin") != std::string::npos ? "a" : "b"] += log[i].bytes;
    EXPECT_LE(fetched["a"], 1) << "a.bin is asked about, not fetched";
    if (param.secondFetched)
        EXPECT_GE(fetched["b"], int64_t(b.size()));
    else
        EXPECT_LE(fetched["b"], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineReuseTest,
    ::testing::Values(ReuseCase{"Rerun", "none", false}, ReuseCase{"AfterARestart", "restart", false},
                      ReuseCase{"AfterAKill", "kill", false}, ReuseCase{"ChangedOnTheServer", "server", true},
                      ReuseCase{"TruncatedOnDisk", "truncate", true}, ReuseCase{"TouchedOnDisk", "touch", true}),
    [](const auto& one) { return std::string(one.param.name); });

// Paused (the job removed) or killed with one file complete and one half done, then the job again: the
// complete one is reused, the half one resumed, and neither ever shows under its final name unfinished.
class EngineInterruptTest : public EngineProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EngineInterruptTest, OneFileCompleteAndOneHalfDoneLoseNothing)
{
    const std::string how = GetParam();
    StartNginx("location /slow/ { limit_rate 500k; alias \"" + nginx.Root() + "/files/\"; }");
    std::string a = RandomBytes(256 << 10, 43), b = RandomBytes(3 << 20, 44);
    ASSERT_TRUE(nginx.WriteFile("files/a.bin", a));
    ASSERT_TRUE(nginx.WriteFile("files/b.bin", b));
    StartEngine();
    nwEngine::Job job = MakeJob(22, {{"a.bin", nginx.Url("/files/a.bin")}, {"b.bin", nginx.Url("/slow/b.bin")}},
                                {int64_t(a.size()), int64_t(b.size())});
    SendJob(job);
    auto* accepted = client.WaitFor<nwEngine::JobAccepted>();
    ASSERT_TRUE(accepted) << EngineLog();
    uint32_t engineId = accepted->engineJobId;
    // Watched while it runs: b.bin has no final name until it is done.
    std::string record = save.Path("b.bin.qmresume");
    auto deadline = std::chrono::steady_clock::now() + 15s;
    bool sawPartial = false;
    while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(record)) {
        EXPECT_FALSE(std::filesystem::exists(save.Path("b.bin")));
        sawPartial = sawPartial || std::filesystem::exists(save.Path("b.bin.qmpart"));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(std::filesystem::exists(record)) << EngineLog();
    EXPECT_TRUE(sawPartial);
    ASSERT_EQ(SavedFile("a.bin"), a);
    if (how == "pause") {
        ASSERT_TRUE(client.Send(nwEngine::RemoveJob{22, engineId}));
        ASSERT_TRUE(
            client.WaitFor<nwEngine::EngineState>(5000, [](auto& m) { return m.state == nwEngine::kEngineIdle; }));
    } else {
        engine->Kill(SIGKILL);
        client = EngineClient();
        StartEngine();
    }
    EXPECT_FALSE(std::filesystem::exists(save.Path("b.bin")));
    std::this_thread::sleep_for(200ms);
    size_t linesBefore = AccessLog().size();

    job.jobKey = 23;
    SendJob(job);
    accepted = client.WaitFor<nwEngine::JobAccepted>(15000, [](auto& m) { return m.jobKey == 23; });
    ASSERT_TRUE(accepted) << EngineLog();
    uint32_t secondId = accepted->engineJobId; // the next wait may move the messages it points into
    ASSERT_TRUE(client.WaitFor<nwEngine::ResumeQuestion>()) << EngineLog();
    ASSERT_TRUE(client.Send(nwEngine::ResumeAnswer{secondId, 23, nwEngine::kResumeContinue, 0}));
    auto* first = client.WaitFor<nwEngine::JobProgress>(15000, [](auto& m) { return m.jobKey == 23; });
    ASSERT_TRUE(first) << EngineLog();
    int64_t credited = first->doneBytes; // the message goes with the next wait
    EXPECT_GT(credited, int64_t(a.size())) << "a.bin and b.bin's saved bytes count at once";
    ASSERT_EQ(WaitForJobEnd(23, 30000), 0) << EngineLog();
    EXPECT_EQ(SavedFile("a.bin"), a);
    EXPECT_EQ(SavedFile("b.bin"), b);
    EXPECT_EQ(SaveFolderNames(), (std::vector<std::string>{"a.bin", "b.bin"}));

    int64_t fetchedA = 0, fetchedB = 0;
    std::vector<LogLine> log = AccessLog();
    for (size_t i = linesBefore; i < log.size(); ++i)
        (log[i].request.find("/a.bin") != std::string::npos ? fetchedA : fetchedB) += log[i].bytes;
    EXPECT_LE(fetchedA, 1);
    EXPECT_LE(fetchedB, int64_t(b.size()) - (credited - int64_t(a.size()))) << "only what b.bin missed";
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineInterruptTest, ::testing::Values("pause", "kill"),
                         [](const auto& one) { return std::string(one.param); });

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int RawConnect(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Many clients each sending all but the last byte of a largest frame, then many idle connections: the
// engine's memory stays bounded and the client that names itself is still served.
TEST_F(EngineProgramTest, FrameAndConnectionFloodsLeaveTheRealClientServed)
{
    StartNginx();
    std::string content = RandomBytes(100000, 51);
    ASSERT_TRUE(nginx.WriteFile("files/f.bin", content));
    // Under AddressSanitizer freed memory waits in a quarantine instead of being used again: what it
    // holds there is the sanitizer's, not the engine's (without the sanitizer the setting is ignored).
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
    ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    StartEngine();
    ASSERT_TRUE(client.WaitFor<nwEngine::EngineState>());
    long before = ResidentKiB(engine->Pid());

    std::vector<uint8_t> frame(NW_FRAME_HEADER_SIZE + nwEngine::kMaxPayload);
    nwWriteFrameHeader(frame.data(), NW_FRAME_GROUP_ENGINE, nwEngine::kTypeJobText, nwEngine::kMaxPayload);
    std::vector<int> flood;
    for (int i = 0; i < 100; ++i) {
        int fd = RawConnect(port);
        ASSERT_GE(fd, 0);
        size_t at = 0, last = frame.size() - 1;
        while (at < last) {
            ssize_t n = ::send(fd, frame.data() + at, last - at, MSG_NOSIGNAL);
            if (n <= 0)
                break; // dropped by the engine
            at += size_t(n);
        }
        flood.push_back(fd);
    }
    ASSERT_TRUE(client.Send(nwEngine::ReconnectNotice{}));
    ASSERT_TRUE(client.WaitFor<nwEngine::EngineState>(10000)) << EngineLog();
    long after = ResidentKiB(engine->Pid());
    EXPECT_LT(after - before, 40 * 1024) << "KiB grown for 100 MiB of unfinished frames";
    for (int fd : flood)
        ::close(fd);
    flood.clear();

    // More idle connections than the engine keeps (512): the unnamed ones go first.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 4096);
    limit.rlim_cur = std::max(limit.rlim_cur, wanted);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < 700 && int(limit.rlim_cur) > 800; ++i) {
        int fd = RawConnect(port);
        if (fd < 0)
            break;
        flood.push_back(fd);
    }
    EngineClient late;
    ASSERT_TRUE(late.Connect(port));
    ASSERT_TRUE(late.Send(nwEngine::JobMode{nwEngine::kJobModeStartMarked}));
    ASSERT_TRUE(late.Send(MakeJob(30, {{"f.bin", nginx.Url("/files/f.bin")}}, {int64_t(content.size())})));
    auto* finished = late.WaitFor<nwEngine::JobFinished>(20000);
    ASSERT_TRUE(finished) << EngineLog();
    EXPECT_EQ(finished->errorCode, 0u);
    EXPECT_EQ(SavedFile("f.bin"), content);
    EXPECT_FALSE(client.Closed()) << "the named client is kept";
    for (int fd : flood)
        ::close(fd);
}

} // namespace
} // namespace qm::test
