// The terminal host end to end: the real quillmark-cli and download library against a real nginx or the
// scripted fixture server on 127.0.0.1, with temporary data, home and save folders.

#include "tests/e2e/CliProcess.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/PrivateTmpfs.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestCa.h"
#include "tests/tools/ReportAgentProcess.h"

#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::test {
namespace {

using Reply = FixtureHttpServer::Reply;
// The leading slash is needed in URLs and routes. Where a path relative to the nginx root is
// wanted, kListPath + 1 skips it.
constexpr const char* kListPath = "/Quillmark/Install/LocalInstaller/";

// Counts transfers. Download attempts send a Range header and size checks do not, which is how the
// tests tell the two apart on the same target.
size_t RequestsWithRange(const FixtureHttpServer& server, const std::string& target)
{
    size_t n = 0;
    for (const FixtureHttpServer::Request& request : server.Requests())
        n += request.target == target && request.Header("Range").has_value();
    return n;
}

// Counts size checks and download attempts together, so subtracting RequestsWithRange() leaves the
// size checks.
size_t RequestsTo(const FixtureHttpServer& server, const std::string& target)
{
    size_t n = 0;
    for (const FixtureHttpServer::Request& request : server.Requests())
        n += request.target == target;
    return n;
}

// Each test gets its own temporary folder and fixture server. The server is not started in
// SetUp(): a test either calls ServeOnFixture() or starts it itself before it asks for a URL.
class CliE2ETest : public ::testing::Test {
protected:
    // Only home and save are made here. The data and configuration folders named in Env() are left
    // for the program to create.
    void SetUp() override
    {
        ASSERT_FALSE(dir_.Root().empty());
        ASSERT_TRUE(std::filesystem::create_directories(dir_.Path("home")));
        ASSERT_TRUE(std::filesystem::create_directories(dir_.Path("save")));
    }

    // Without a name this gives the folder itself with a trailing slash, so a file name can be
    // appended directly.
    std::string Save(const std::string& name = "") const { return dir_.Path("save/" + name); }

    // The environment of one run: its own data, home and configuration folders, no report agent unless
    // the test starts one, and the list at the given URL.
    std::map<std::string, std::string> Env(const std::string& listUrl) const
    {
        // Returned by value, so a test can change or add single entries before it starts the
        // program. With the engine off, downloads take the direct way.
        return {{"QUILLMARK_FILE_LIST_URL", listUrl},
                {"XDG_DATA_HOME", dir_.Path("data")},
                {"HOME", dir_.Path("home")},
                {"XDG_CONFIG_HOME", dir_.Path("config")},
                {"QUILLMARK_ENGINE", "off"},
                {"QUILLMARK_REPORT_AGENT", "127.0.0.1:" + std::to_string(ClosedLoopbackPort())}};
    }

    // Serves the files and the list on the fixture server under the list's folder.
    std::string ServeOnFixture(const std::string& list, const std::map<std::string, Reply>& files)
    {
        // EXPECT is used because an ASSERT returns without a value and so does not compile in a
        // function that returns a string. A failed start is recorded and the test goes on.
        EXPECT_TRUE(server_.Start());
        server_.Route(std::string(kListPath) + "pellam_list.txt", Reply::Ok(list));
        // Names here use forward slashes, as they appear in the request, even where the list
        // writes a backslash.
        for (const auto& [name, reply] : files)
            server_.Route(std::string(kListPath) + name, reply);
        return server_.Url(std::string(kListPath) + "pellam_list.txt");
    }

    TempDir dir_;
    FixtureHttpServer server_;
};

TEST_F(CliE2ETest, AWholeProductFromNginxArrivesByteIdenticalAndEveryFileIsReported)
{
    struct File {
        std::string served; // below the list's folder
        std::string bytes;
    };
    // The installer waits (a minute at most) until the agent has the four reports, so that the library
    // is still running while its reporter delivers them, then leaves a mark.
    const std::string installer =
        "#!/bin/sh\n"
        "i=0\n"
        "while [ \"$(cat \"$QM_E2E_REPORTS\" 2>/dev/null | wc -l)\" -lt 4 ] && [ $i -lt 600 ]; do\n"
        "  sleep 0.1; i=$((i + 1))\n"
        "done\n"
        "echo \"installed from $(dirname \"$0\")\" > \"$QM_E2E_MARKER\"\n";
    // Five files, but empty.dat brings no bytes and so no report, which is why the installer waits
    // for four lines. Its limit is 600 rounds of 0.1 s, one minute.
    const std::vector<File> files = {
        {"Setup.run", installer},
        {"Data/Pack 01.bin", RandomBytes(1536 * 1024 + 7, 1)},
        {"한글 파일.txt", "퀼마크 안내문\n"},
        {"empty.dat", ""},
        {"Data/Sub/deep.bin", RandomBytes(300000, 2)},
    };
    NginxServer nginx;
    // The files are written below the server's root, so the leading slash of kListPath is skipped.
    for (const File& file : files)
        ASSERT_TRUE(nginx.WriteFile(std::string(kListPath + 1) + file.served, file.bytes));
    // Carriage returns, a blank line, and subfolders written with backslashes.
    ASSERT_TRUE(
        nginx.WriteFile(std::string(kListPath + 1) + "pellam_list.txt",
                        "Setup.run\r\nData\\Pack 01.bin\r\n\r\n한글 파일.txt\r\nempty.dat\r\nData\\Sub/deep.bin\r\n"));
    ASSERT_TRUE(nginx.Start({})) << nginx.ErrorLog();
    ReportAgentProcess agent;
    ASSERT_TRUE(agent.Start(dir_.Path("reports.jsonl")));

    std::map<std::string, std::string> env = Env(nginx.Url(std::string(kListPath) + "pellam_list.txt"));
    env["QUILLMARK_REPORT_AGENT"] = "127.0.0.1:" + std::to_string(agent.Port());
    // These two variables are meant for the installer script. It sees them only because the
    // environment given to the program reaches the process it launches.
    env["QM_E2E_REPORTS"] = dir_.Path("reports.jsonl");
    env["QM_E2E_MARKER"] = dir_.Path("installed.txt");
    CliProcess cli;
    // There is no --no-install here, so with --yes the downloaded Setup.run is started without a
    // question.
    ASSERT_TRUE(cli.Start({"--yes", "--save-folder", Save()}, env));
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output();
    EXPECT_NE(cli.Output().find("다운로드가 완료 되었습니다."), std::string::npos) << cli.Output();
    // The installer ran from the save folder, and the launcher waited for it.
    EXPECT_EQ(ReadFileIfExists(dir_.Path("installed.txt")),
              std::optional<std::string>("installed from " + std::filesystem::canonical(Save()).string() + "\n"));

    // Every file lands in the save folder itself, under the last part of its name.
    for (const File& file : files) {
        // "Data/Sub/deep.bin" is expected as "deep.bin": the folders in a list entry belong to the
        // URL and are not recreated on disk.
        std::string name = std::filesystem::path(file.served).filename().string();
        SCOPED_TRACE(name);
        std::optional<std::string> got = ReadFileIfExists(Save(name));
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == file.bytes) << got->size() << " bytes instead of " << file.bytes.size();
    }
    // Confirms that no subfolder was made beside the files.
    EXPECT_FALSE(std::filesystem::exists(Save("Data")));

    // One report per file that brought bytes, with its byte count.
    EXPECT_EQ(agent.Stop(), 0);
    std::optional<std::string> reports = ReadFileIfExists(dir_.Path("reports.jsonl"));
    ASSERT_TRUE(reports.has_value());
    for (const File& file : files) {
        std::string name = std::filesystem::path(file.served).filename().string();
        SCOPED_TRACE(name);
        size_t lines = 0;
        std::istringstream in(*reports);
        // The closing quote after the name and the comma after the number make both matches exact:
        // "bytes":300000, cannot match a longer number that starts with the same digits.
        for (std::string line; std::getline(in, line);)
            if (line.find(std::filesystem::path(file.served).filename().string() + "\"") != std::string::npos &&
                line.find("\"bytes\":" + std::to_string(file.bytes.size()) + ",") != std::string::npos)
                ++lines;
        // Exactly one line is expected, so a report sent twice fails as well as one that is
        // missing.
        EXPECT_EQ(lines, file.bytes.empty() ? 0u : 1u) << *reports;
    }
}

TEST_F(CliE2ETest, ListRulesAndTheirMessages)
{
    // 200 + 1 + 58 = 259 bytes, the longest entry accepted. One more n makes 260, which is
    // refused. The line ending is not counted: the 259-byte entry passes although its "\n" makes
    // it 260.
    const std::string line259 = std::string(200, 'd') + "/" + std::string(58, 'n'); // 259 bytes
    const std::string line260 = std::string(200, 'd') + "/" + std::string(59, 'n');
    struct Case {
        const char* name;
        std::string list;
        int exitCode;
        const char* message;
    };
    // Code (2) stands for a list that arrived but cannot be used. The UTF-16 row gives its length,
    // 12, because the text holds NUL bytes that would otherwise end it at the first one. The last
    // row collides because the folder is dropped and case is ignored: "Data/A.BIN" and "a.bin"
    // would be one file.
    const Case cases[] = {
        {"259 bytes", "a.bin\r\n" + line259 + "\n", 0, "다운로드가 완료 되었습니다."},
        {"260 bytes", "a.bin\n" + line260 + "\n", 1, "너무 긴 파일명입니다."},
        {"empty", "\r\n\r\n \r\n", 1, "파일목록 다운로드에 실패하였습니다(2)."},
        // Entries that cannot each be saved as a file of their own: refused before anything starts.
        {"a folder", "a.bin\nsub/\n", 1, "파일목록 다운로드에 실패하였습니다(2).\n         List entry 2 \"sub/\""},
        {"a control byte", "a.bin\nb\x07.bin\n", 1, "List entry 2 \"b\\x07.bin\" cannot be saved"},
        {"UTF-16 read as text", std::string("a\0.\0b\0i\0n\0\n\0", 12), 1, "cannot be saved: it holds a control"},
        {"the same file twice", "a.bin\nData\\A.BIN\n", 1,
         "List entries 1 \"a.bin\" and 2 \"Data/A.BIN\" would be saved as the same file"},
    };
    ASSERT_TRUE(server_.Start());
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own per run, so a list always meets fresh routes.
        std::string folder = "/run" + std::to_string(++run) + "/";
        server_.Route(folder + "pellam_list.txt", Reply::Ok(c.list));
        server_.Route(folder + "a.bin", Reply::Ok("alpha"));
        server_.Route(folder + line259, Reply::Ok("long"));
        CliProcess cli;
        // The default save folder: the 240-byte rule applies only to a folder the user chooses.
        ASSERT_TRUE(cli.Start({"--yes", "--no-install"}, Env(server_.Url(folder + "pellam_list.txt"))));
        EXPECT_EQ(cli.WaitForExit(), c.exitCode) << cli.Output();
        EXPECT_NE(cli.Output().find(c.message), std::string::npos) << cli.Output();
        if (c.exitCode == 0) {
            std::string saved = dir_.Path("home/Downloads/Quillmark/");
            // The long entry is saved under its last part, the 58 n's, without the 200-byte folder
            // name.
            EXPECT_EQ(ReadFileIfExists(saved + std::string(58, 'n')), std::optional<std::string>("long"));
            EXPECT_EQ(ReadFileIfExists(saved + "a.bin"), std::optional<std::string>("alpha"));
        } else {
            // Size checks count here too, so a refused list must lead to no request at all for its
            // files, not even for the valid a.bin.
            EXPECT_EQ(RequestsTo(server_, folder + "a.bin"), 0u);
        }
    }
}

// A scripted hostile server answers every download attempt of a file the size checks measured; no row
// may end as a complete download. The rows run side by side, each with its own list and save folder.
TEST_F(CliE2ETest, HostileDownloadAnswersNeverEndComplete)
{
    const std::string data = RandomBytes(200000, 11);
    const std::string small = RandomBytes(1000, 12);
    // The raw answers carry their own status line and headers so that each row can state a length
    // or range that doesn't fit the body.
    const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    const std::string partial = "HTTP/1.1 206 Partial Content\r\nConnection: close\r\n";
    struct Row {
        const char* name;
        std::string measured; // what the size checks are answered
        Reply answer; // every download attempt
        int exitCode;
        std::optional<std::string> saved; // the file under its final name afterwards (a failure leaves none)
    };
    // The size checks set the expected size, and an answer that disagrees with it must not be
    // saved. The chunk size 30d40 is hexadecimal for 200000, so that body is complete and the row
    // fails for its missing length alone. The last row is the counterpart: an interim 100 answer
    // followed by a full one must succeed.
    const Row rows[] = {
        {"negative length", data, Reply::Raw(ok + "Content-Length: -5\r\n\r\n" + data), 1, std::nullopt},
        {"length not a number", data, Reply::Raw(ok + "Content-Length: lots\r\n\r\n" + data), 1, std::nullopt},
        {"206 of other bytes", data,
         Reply::Raw(partial + "Content-Range: bytes 5000-5999/200000\r\nContent-Length: 1000\r\n\r\n" +
                    data.substr(5000, 1000)),
         1, std::nullopt},
        {"206 shorter than measured", data,
         Reply::Raw(partial + "Content-Range: bytes 0-999/1000\r\nContent-Length: 1000\r\n\r\n" + data.substr(0, 1000)),
         1, std::nullopt},
        {"200 shorter than measured", data, Reply::Raw(ok + "Content-Length: 1000\r\n\r\n" + data.substr(0, 1000)), 1,
         std::nullopt},
        {"416 for a measured file", data, Reply::RangeNotSatisfiable(200000), 1, std::nullopt},
        {"chunked", data, Reply::Raw(ok + "Transfer-Encoding: chunked\r\n\r\n30d40\r\n" + data + "\r\n0\r\n\r\n"), 1,
         std::nullopt},
        {"1 TiB after 1000 bytes", small, Reply::Raw(ok + "Content-Length: 1099511627776\r\n\r\n" + data), 1,
         std::nullopt},
        {"header a byte at a time", data,
         Reply::Raw(ok + "Content-Length: 200000\r\n\r\n" + data).InPieces(1, std::chrono::milliseconds(100)), 1,
         std::nullopt},
        {"interim answer first", data,
         Reply::Raw("HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 200000\r\n\r\n" + data), 0, data},
    };
    ASSERT_TRUE(server_.Start());
    std::vector<std::unique_ptr<CliProcess>> clis;
    for (const Row& row : rows) {
        // The loop variable is a reference into the array, so subtracting the array's start gives
        // the row's index: the third row gets "/row2/".
        const std::string folder = "/row" + std::to_string(&row - rows) + "/";
        // The list is the same in all rows. What differs is the folder, which keeps the routes and
        // request counts of parallel runs apart.
        server_.Route(folder + "pellam_list.txt", Reply::Ok("file.bin\n"));
        // The launcher's size check and the downloader's, then the attempts.
        server_.Route(folder + "file.bin", {Reply::Ok(row.measured), Reply::Ok(row.measured), row.answer});
        std::map<std::string, std::string> env = Env(server_.Url(folder + "pellam_list.txt"));
        // The slow row sends its 62 header bytes one at a time, 100 ms apart, which takes about 6
        // s. A deadline of 2 s ends it long before the header is complete.
        env["QUILLMARK_HTTP_HEADER_DEADLINE_MS"] = "2000";
        ASSERT_TRUE(std::filesystem::create_directories(Save(folder.substr(1))));
        // The processes are kept and waited for in a second loop. Waiting here would run the rows
        // one after another.
        clis.push_back(std::make_unique<CliProcess>());
        ASSERT_TRUE(clis.back()->Start({"--yes", "--no-install", "--save-folder", Save(folder.substr(1))}, env));
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CliProcess& cli = *clis[size_t(&row - rows)];
        const std::string folder = "/row" + std::to_string(&row - rows) + "/";
        EXPECT_EQ(cli.WaitForExit(), row.exitCode) << cli.Output();
        // Looks under the final name only, so a partial file left by a failure does not count as
        // saved.
        std::optional<std::string> saved = ReadFileIfExists(Save(folder.substr(1) + "file.bin"));
        EXPECT_TRUE(saved == row.saved) << (saved ? std::to_string(saved->size()) + " bytes" : "no file");
        const bool complete = cli.Output().find("다운로드가 완료 되었습니다.") != std::string::npos ||
                              cli.Output().find("Download complete") != std::string::npos;
        // Checked in both directions: a failed row must not claim completion in either language,
        // and the successful row must.
        EXPECT_EQ(complete, row.exitCode == 0) << cli.Output();
        if (row.exitCode != 0) {
            // A refused answer is tried again like a lost connection, up to three attempts in all.
            EXPECT_EQ(RequestsWithRange(server_, folder + "file.bin"), 3u) << "three attempts, then the failure";
        }
    }
}

// Another user who may write the shared (sticky, 1777) save folder plants links under the names the
// direct way writes: the player's file they point to is never written, the final name replaces a link
// itself, and a link under the partial name fails the file with its cause.
TEST_F(CliE2ETest, LinksPlantedByAnotherUserInASharedFolderAreNeverFollowed)
{
    // Changing to another user id needs root, so without it the scenario cannot be set up.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    const std::string shared = dir_.Path("shared");
    ASSERT_TRUE(std::filesystem::create_directories(shared));
    // The second user must be able to pass through the parent folder to reach the shared one
    // inside it.
    ASSERT_EQ(::chmod(dir_.Root().c_str(), 0755), 0);
    // The sticky bit lets anyone create entries here while only the owner of an entry, of the
    // folder, or root may remove or rename it.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string victim = dir_.Path("players-own.txt");
    ASSERT_TRUE(std::ofstream(victim) << "precious");
    // As nobody: one link under a final name, one under a partial name.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group is changed first, because after setuid() the child no longer has the right to
    // change it. The child leaves through _exit(), so it neither runs the test program's exit
    // handlers nor flushes buffers copied from the parent.
    if (child == 0) {
        bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                  ::symlink(victim.c_str(), (shared + "/a.bin").c_str()) == 0 &&
                  ::symlink(victim.c_str(), (shared + "/b.bin.qmpart").c_str()) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Without this check a failure to plant the links would let the rest of the test run on an
    // ordinary folder.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second user could not plant its links";

    std::string url = ServeOnFixture("a.bin\nb.bin\n", {{"a.bin", Reply::Ok("alpha")}, {"b.bin", Reply::Ok("beta")}});
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", shared}, Env(url)));
    // The run fails because of b.bin, although a.bin is saved. One failed file is enough for exit
    // status 1.
    EXPECT_EQ(cli.WaitForExit(), 1) << cli.Output();
    EXPECT_EQ(ReadFileIfExists(victim), std::optional<std::string>("precious"));
    // Together with the victim's unchanged content this shows that the link itself was replaced by
    // a regular file.
    EXPECT_FALSE(std::filesystem::is_symlink(shared + "/a.bin"));
    EXPECT_EQ(ReadFileIfExists(shared + "/a.bin"), std::optional<std::string>("alpha"));
    // The planted link is left where it was, neither followed nor removed.
    EXPECT_TRUE(std::filesystem::is_symlink(shared + "/b.bin.qmpart"));
    EXPECT_FALSE(std::filesystem::exists(shared + "/b.bin"));
    EXPECT_NE(cli.Output().find("b.bin.qmpart: cannot be created: a link is in its place"), std::string::npos)
        << cli.Output();
}

TEST_F(CliE2ETest, ASecondStartForTheSameListEndsAtOnce)
{
    const std::string data = RandomBytes(1024 * 1024, 13);
    // 1 MiB at 256 KiB a second takes about 4 s, which leaves time to start the second copy while
    // the first is downloading.
    std::string url = ServeOnFixture("slow.bin\n", {{"slow.bin", Reply::Ok(data).Rate(256 * 1024)}});
    CliProcess first;
    ASSERT_TRUE(first.Start({"--yes", "--no-install", "--save-folder", Save()}, Env(url)));
    // The second copy may start only when the first is known to be downloading. Otherwise either
    // of them could be the one that is turned away.
    ASSERT_TRUE(first.WaitForOutput("다운로드 중")) << first.Output();
    CliProcess second;
    ASSERT_TRUE(second.Start({"--yes", "--no-install", "--save-folder", Save()}, Env(url)));
    EXPECT_EQ(second.WaitForExit(std::chrono::seconds(30)), 1) << second.Output();
    EXPECT_NE(second.Output().find("이미 다운로드가 진행 중 입니다."), std::string::npos) << second.Output();
    EXPECT_NE(
        second.Output().find("quillmark-cli: error: another copy of this user is already downloading from " + url),
        std::string::npos)
        << second.Output();
    EXPECT_EQ(second.Output().find("다운로드가 완료 되었습니다."), std::string::npos) << second.Output();
    // The first is undisturbed, and only it asked for the list.
    ASSERT_EQ(first.WaitForExit(), 0) << first.Output();
    EXPECT_TRUE(ReadFileIfExists(Save("slow.bin")) == data);
    // One request in total means that the second copy gave up before it asked for the list.
    EXPECT_EQ(RequestsTo(server_, std::string(kListPath) + "pellam_list.txt"), 1u);
}

TEST_F(CliE2ETest, WithoutAUsableEngineKeyNothingIsFetchedAndTheDirectWaySaysWhy)
{
    struct Case {
        const char* name;
        const char* key; // QUILLMARK_ENGINE_PUBKEY; empty: the build's own
        const char* why;
    };
    const Case cases[] = {
        {"the build's key only", "", "this build has no engine signing key (QM_ENGINE_PUBKEY)"},
        {"a key that is not one", "00112233", "QUILLMARK_ENGINE_PUBKEY is not a public key"},
    };
    // The route exists so that a fetch of the manifest would succeed and be counted, not fail
    // unnoticed.
    const std::string manifest = "/ActiveX/update/VKR_updater.xml";
    std::string url = ServeOnFixture("a.bin\n", {{"a.bin", Reply::Ok("alpha")}});
    server_.Route(manifest, Reply::Ok("<never fetched/>"));
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        if (!*each.key && *QM_BUILD_ENGINE_PUBKEY)
            continue; // a build made with a key: the key-less case cannot be seen here
        std::map<std::string, std::string> env = Env(url);
        env["QUILLMARK_ENGINE"] = "on";
        env["QUILLMARK_ENGINE_PUBKEY"] = each.key;
        env["QUILLMARK_ENGINE_MANIFEST_URL"] = server_.Url(manifest);
        // Removes the file of the previous case, so the one found afterwards was written by this
        // run.
        std::filesystem::remove(Save("a.bin"));
        CliProcess cli;
        ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, env));
        // An unusable key is no failure of the run: the file still arrives, by the direct way, and
        // the output gives the reason.
        ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output();
        EXPECT_EQ(ReadFileIfExists(Save("a.bin")), std::optional<std::string>("alpha"));
        EXPECT_NE(cli.Output().find(std::string("Path: the download goes the direct way: ") + each.why),
                  std::string::npos)
            << cli.Output();
        EXPECT_EQ(cli.Output().find("Engine"), std::string::npos) << cli.Output();
        // The count covers the cases run so far, so one fetch in any of them fails the check.
        EXPECT_EQ(RequestsTo(server_, manifest), 0u);
    }
}

TEST_F(CliE2ETest, ARefusedSaveFolderEndsWithItsMessage)
{
    std::string url = ServeOnFixture("a.bin\n", {{"a.bin", Reply::Ok("alpha")}});
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", "/usr/local/games"}, Env(url)));
    EXPECT_EQ(cli.WaitForExit(), 1) << cli.Output();
    EXPECT_NE(cli.Output().find("선택하신 경로는 사용하실 수 없습니다."), std::string::npos) << cli.Output();
    // Only transfers are counted, so the test does not say whether a size check may come before
    // the refusal.
    EXPECT_EQ(RequestsWithRange(server_, std::string(kListPath) + "a.bin"), 0u);
}

TEST_F(CliE2ETest, AFileAnswering404ThreeTimesFailsTheSizeCheck)
{
    std::string url = ServeOnFixture("a.bin\nmissing.bin\n", {{"a.bin", Reply::Ok("alpha")}});
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, Env(url)));
    EXPECT_EQ(cli.WaitForExit(), 1) << cli.Output();
    EXPECT_NE(cli.Output().find("파일크기 확인이 실패하였습니다."), std::string::npos) << cli.Output();
    // missing.bin has no route, so the server answers 404. The size check asks three times before
    // it gives up.
    EXPECT_EQ(RequestsTo(server_, std::string(kListPath) + "missing.bin"), 3u);
    // Sizes are checked for the whole list before anything is downloaded, so the good file is not
    // saved either.
    EXPECT_FALSE(std::filesystem::exists(Save("a.bin")));
}

TEST_F(CliE2ETest, AnUnreachableListHostEndsWithTheListMessage)
{
    std::string url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + kListPath + "pellam_list.txt";
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, Env(url)));
    EXPECT_EQ(cli.WaitForExit(), 1) << cli.Output();
    // Code (1) means that the list could not be fetched. A list that arrives but has no usable
    // entries gives (2).
    EXPECT_NE(cli.Output().find("파일목록 다운로드에 실패하였습니다(1)."), std::string::npos) << cli.Output();
}

TEST_F(CliE2ETest, AConnectionDroppedMidBodyIsRetried)
{
    const std::string data = RandomBytes(400000, 3);
    // The two size checks read only the header; the first download attempt loses its connection halfway.
    Reply dropped = Reply::Ok(data).DropAfter(200000);
    // Only the list is routed here. The file needs a series of different answers, so it gets its
    // own route below.
    std::string url = ServeOnFixture("Data\\part.bin\n", {});
    const std::string target = std::string(kListPath) + "Data/part.bin";
    // Replies are used in order: two go to the size checks, the third breaks the first transfer
    // after 200000 of 400000 bytes, and the fourth completes the second.
    server_.Route(target, {dropped, dropped, dropped, Reply::Ok(data)});
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, Env(url)));
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output();
    EXPECT_EQ(ReadFileIfExists(Save("part.bin")), std::optional<std::string>(data));
    // Four requests less the two with a Range header leaves two size checks, one by the launcher
    // and one by the downloader.
    EXPECT_EQ(RequestsTo(server_, target) - RequestsWithRange(server_, target), 2u) << "size checks";
    EXPECT_EQ(RequestsWithRange(server_, target), 2u) << "download attempts";
}

TEST_F(CliE2ETest, ADownloadThatFailsOnEveryAttemptEndsWithItsMessage)
{
    const std::string data = RandomBytes(100000, 7);
    // The size checks succeed, since the header announces all 100000 bytes. Each transfer then
    // ends after 5000.
    std::string url = ServeOnFixture("a.bin\n", {{"a.bin", Reply::Ok(data).DropAfter(5000)}});
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, Env(url)));
    EXPECT_EQ(cli.WaitForExit(), 1) << cli.Output();
    EXPECT_NE(cli.Output().find("다운로드를 실패 했습니다.\n         잠시 후에 다시 시도해 주십시요"),
              std::string::npos)
        << cli.Output();
    // Three attempts and no more. The counter covers the whole run, so a hidden restart of the job
    // would show here.
    EXPECT_EQ(RequestsWithRange(server_, std::string(kListPath) + "a.bin"), 3u);
}

TEST_F(CliE2ETest, PauseAndResumeThroughTheKeysStartANewJobThatCompletes)
{
    const std::string data = RandomBytes(2 * 1024 * 1024, 4);
    // 2 MiB at 1 MiB a second lasts about 2 s, long enough for the pause to arrive during the
    // transfer.
    std::string url = ServeOnFixture("slow.bin\n", {{"slow.bin", Reply::Ok(data).Rate(1024 * 1024)}});
    const std::string target = std::string(kListPath) + "slow.bin";
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, Env(url)));
    ASSERT_TRUE(cli.WaitForOutput("다운로드 중")) << cli.Output();
    // Paused once the transfer itself runs: the list, two size checks, then the file.
    ASSERT_TRUE(server_.WaitForRequests(4)) << cli.Output();
    // Confirms that the fourth request was the transfer, so the pause below interrupts a running
    // download and not a size check.
    ASSERT_EQ(RequestsWithRange(server_, target), 1u);
    ASSERT_TRUE(cli.Write("p"));
    ASSERT_TRUE(cli.WaitForOutput("일시정지 중")) << cli.Output();
    EXPECT_NE(cli.Output().find("다운로드를 중지하겠습니까?"), std::string::npos);
    // Marks where the output stood at the pause. The same status text was printed before it, and a
    // search from the start would find that one at once.
    size_t pausedAt = cli.Output().size();
    ASSERT_TRUE(cli.Write("r"));
    ASSERT_TRUE(cli.WaitForOutput("다운로드 중", std::chrono::seconds(60), pausedAt)) << cli.Output();
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output();
    EXPECT_TRUE(ReadFileIfExists(Save("slow.bin")) == data);
    // Each start is a new job with its own size check and transfer.
    EXPECT_EQ(RequestsWithRange(server_, target), 2u);
    // What the paused job left behind must not be taken for a file the user already had, which
    // would bring up the message about an existing file.
    EXPECT_EQ(cli.Output().find("기존파일이 존재합니다."), std::string::npos);
}

TEST_F(CliE2ETest, AQuestionGlossesItsChoiceAndADownloadEndingUnderItComesOnceAfterIt)
{
    const std::string data = RandomBytes(2 * 1024 * 1024, 5);
    // About 4 s of download: long enough to open the question while it runs, short enough for it
    // to end while the question is still open.
    std::string url = ServeOnFixture("quick.bin\n", {{"quick.bin", Reply::Ok(data).Rate(512 * 1024)}});
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--no-install", "--save-folder", Save()}, Env(url)));
    // Without --yes the program waits for a key before it starts, so the test waits for the
    // remaining space to be shown and then presses s.
    ASSERT_TRUE(cli.WaitForOutput("남은용량")) << cli.Output();
    ASSERT_TRUE(cli.Write("s"));
    ASSERT_TRUE(cli.WaitForOutput("다운로드 중")) << cli.Output();
    ASSERT_TRUE(cli.Write("p"));
    const std::string question = "다운로드를 중지하겠습니까? [y] stop and keep what is saved, [n] go on\n";
    ASSERT_TRUE(cli.WaitForOutput(question)) << cli.Output();
    // Left open: the file ends meanwhile, which closes the question and says the download is complete.
    ASSERT_TRUE(cli.WaitForOutput("Downloaded 1 file")) << cli.Output();
    // Input is closed only after the summary has appeared, so the end of input cannot have
    // answered the question.
    cli.CloseInput();
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output();
    EXPECT_TRUE(ReadFileIfExists(Save("quick.bin")) == data);
    std::string out = cli.Output();
    // Everything printed after the question, which is where the order of the remaining lines
    // matters.
    std::string after = out.substr(out.find(question) + question.size());
    // Right under the question its end, then the file, once, then the completion.
    EXPECT_EQ(after.rfind("         → ", 0), 0u) << after;
    size_t file = after.find("Downloaded " + Save("quick.bin") + " (1/1)");
    ASSERT_NE(file, std::string::npos) << after;
    // The first and the last match are the same position, so the line was printed exactly once.
    EXPECT_EQ(after.find("Downloaded " + Save("quick.bin")), after.rfind("Downloaded " + Save("quick.bin"))) << after;
    EXPECT_LT(file, after.find("다운로드가 완료 되었습니다.")) << after;
    EXPECT_EQ(after.find("다운로드 중"), std::string::npos) << after; // no status line after the question
}

TEST_F(CliE2ETest, AnInterruptAsksToCloseAndStopsTheDownload)
{
    const std::string data = RandomBytes(2 * 1024 * 1024, 8);
    std::string url = ServeOnFixture("slow.bin\n", {{"slow.bin", Reply::Ok(data).Rate(256 * 1024)}});
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, Env(url)));
    ASSERT_TRUE(cli.WaitForOutput("다운로드 중")) << cli.Output();
    // The list, two size checks and the transfer make four requests, so the interrupt arrives
    // while the file is being fetched.
    ASSERT_TRUE(server_.WaitForRequests(4)) << cli.Output();
    ASSERT_TRUE(cli.Signal(SIGINT));
    // With --yes the question about closing needs no answer from the test, and the run ends by
    // itself with status 1.
    EXPECT_EQ(cli.WaitForExit(std::chrono::seconds(30)), 1) << cli.Output();
    EXPECT_NE(cli.Output().find("창을 닫으시면 다운로드가 중지됩니다."), std::string::npos) << cli.Output();
    EXPECT_EQ(cli.Output().find("다운로드가 완료 되었습니다."), std::string::npos) << cli.Output();
    // The summary says what was left.
    EXPECT_NE(cli.Output().find(": 0 of 1 files ("), std::string::npos) << cli.Output();
    EXPECT_NE(cli.Output().find("; left unfinished: slow.bin\n"), std::string::npos) << cli.Output();
}

TEST_F(CliE2ETest, NetworkForcedDownAndUpGivesBothMessagesAndTheDownloadGoesOn)
{
    const std::string data = RandomBytes(2560 * 1024, 5);
    // 2.5 MiB at 256 KiB a second takes about 10 s, so the network can go down and come back
    // before the file is complete.
    std::string url = ServeOnFixture("slow.bin\n", {{"slow.bin", Reply::Ok(data).Rate(256 * 1024)}});
    std::string state = dir_.Path("network");
    // The temporary stream is closed at the end of the statement, so the word is in the file
    // before the program starts.
    ASSERT_TRUE(std::ofstream(state) << "up\n");
    std::map<std::string, std::string> env = Env(url);
    env["QUILLMARK_NETWORK_STATE_FILE"] = state;
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, env));
    ASSERT_TRUE(cli.WaitForOutput("다운로드 중")) << cli.Output();
    // The file is rewritten while the program runs, and the test waits for each message before the
    // next change. Without that wait a quick down and up could pass unnoticed.
    ASSERT_TRUE(std::ofstream(state, std::ios::trunc) << "down\n");
    ASSERT_TRUE(cli.WaitForOutput("고객님 PC의 네트워크 상태가 좋지 않습니다.")) << cli.Output();
    ASSERT_TRUE(std::ofstream(state, std::ios::trunc) << "up\n");
    ASSERT_TRUE(cli.WaitForOutput("고객님 PC의 네트워크가 복구 되었습니다")) << cli.Output();
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output();
    EXPECT_TRUE(ReadFileIfExists(Save("slow.bin")) == data);
}

// Each failure keeps the product's own Korean message and adds one English line naming its cause.
TEST_F(CliE2ETest, EachFailureEndsAnUnattendedRunAndNamesItsCause)
{
    TestCa ca;
    ASSERT_TRUE(ca.Ok()) << ca.Error();
    // A second server, because the fixture speaks TLS here while the other cases use plain HTTP.
    FixtureHttpServer tls;
    tls.Route(std::string(kListPath) + "pellam_list.txt", Reply::Ok("a.bin\n"));
    ASSERT_TRUE(tls.StartTls(ca.UntrustedServerCertificate(), ca.UntrustedServerKey()));
    // Started before the table below, whose rows already ask for the server's URLs.
    ASSERT_TRUE(server_.Start());
    // A regular file where a folder would be needed makes creation fail with "Not a directory",
    // whichever user runs the test.
    ASSERT_TRUE(std::ofstream(dir_.Path("plain-file")) << "x");
    struct Case {
        const char* name;
        std::string listUrl;
        std::string saveFolder;
        const char* message;
        std::string cause;
    };
    // Called while the table is being built. Each case passes its own folder, so the routes of one
    // do not affect another.
    auto list = [&](const std::string& folder, const Reply& reply) {
        server_.Route(folder + "pellam_list.txt", reply);
        server_.Route(folder + "a.bin", Reply::Ok("alpha"));
        return server_.Url(folder + "pellam_list.txt");
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/l/pellam_list.txt";
    // An empty answer fails as a fetch, with code (1), because it has no usable length, while a
    // list of blank lines arrives and gives (2). The .invalid domain is reserved and never
    // resolves. In the size case the list names missing.bin, which has no route and so answers
    // 404.
    const Case cases[] = {
        {"refused port", refused, Save(), "파일목록 다운로드에 실패하였습니다(1).",
         "error: file list " + refused + ": connection refused (127.0.0.1:"},
        {"unresolvable host", "http://no-such-host.invalid/l/pellam_list.txt", Save(),
         "파일목록 다운로드에 실패하였습니다(1).",
         "no-such-host.invalid/l/pellam_list.txt: the host name could not be resolved"},
        {"404", list("/c404/", Reply::Status(404, "gone")), Save(), "파일목록 다운로드에 실패하였습니다(1).",
         "pellam_list.txt: HTTP status 404"},
        {"empty list", list("/cempty/", Reply::Ok("")), Save(), "파일목록 다운로드에 실패하였습니다(1).",
         "HTTP status 200 without a usable Content-Length"},
        {"untrusted certificate", tls.Url(std::string(kListPath) + "pellam_list.txt"), Save(),
         "파일목록 다운로드에 실패하였습니다(1).", ": TLS handshake with 127.0.0.1: certificate verification failed"},
        {"no answer", list("/cstall/", Reply::Stall()), Save(), "파일목록 다운로드에 실패하였습니다(1).",
         "no data for 4 s (timed out)"},
        {"a file's size is 404", list("/csize/", Reply::Ok("a.bin\nmissing.bin\n")), Save(),
         "파일크기 확인이 실패하였습니다.",
         "error: size check " + server_.Url("/csize/missing.bin") + ": HTTP status 404"},
        {"folder under a file", list("/cunder/", Reply::Ok("a.bin\n")), dir_.Path("plain-file/sub"),
         "다운로드 시작이 실패하였습니다(0x202)",
         "folder " + dir_.Path("plain-file/sub/") + ": cannot be created: Not a directory"},
        {"folder that is a file", list("/cfile/", Reply::Ok("a.bin\n")), dir_.Path("plain-file"),
         "다운로드를 실패 했습니다.", "file " + dir_.Path("plain-file/a.bin") + ": cannot be created: Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliProcess cli;
        ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", c.saveFolder}, Env(c.listUrl)));
        // An unattended run never waits: it ends, with its failure.
        EXPECT_EQ(cli.WaitForExit(std::chrono::seconds(30)), 1) << cli.Output();
        EXPECT_NE(cli.Output().find(c.message), std::string::npos) << cli.Output();
        EXPECT_NE(cli.Output().find(c.cause), std::string::npos) << cli.Output();
        // The service log says the same.
        std::optional<std::string> log = ReadFileIfExists(dir_.Path("data/Torva/tvDownloader/config/service.log"));
        ASSERT_TRUE(log.has_value());
        // The log holds the cause without the "error: " that the terminal puts before it, so those
        // 7 characters are skipped where a case has them: "error: size check ..." is looked up as
        // "size check ...".
        std::string said = c.cause.substr(c.cause.rfind("error: ", 0) == 0 ? 7 : 0);
        EXPECT_NE(log->find(said), std::string::npos) << *log;
    }
}

TEST_F(CliE2ETest, TheInstallersEndDecidesTheExitStatus)
{
    struct Case {
        const char* name;
        std::string installer;
        int exitCode;
        const char* line;
    };
    // A failed installer gives 3, which keeps it apart from a failed download, which gives 1. A
    // script that kills itself must be reported by its signal and not as an exit status.
    const Case cases[] = {
        {"exit 0", "#!/bin/sh\nexit 0\n", 0, nullptr},
        {"exit 7", "#!/bin/sh\nexit 7\n", 3, "Setup.sh failed with exit status 7"},
        {"killed", "#!/bin/sh\nkill -KILL $$\n", 3, "Setup.sh was ended by signal 9"},
    };
    ASSERT_TRUE(server_.Start());
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = "/inst" + std::to_string(++run) + "/";
        server_.Route(folder + "pellam_list.txt", Reply::Ok("Setup.sh\n"));
        server_.Route(folder + "Setup.sh", Reply::Ok(c.installer));
        // The folder is not created by the test. The program has to make it before it can save the
        // installer there.
        std::string save = Save("inst" + std::to_string(run));
        CliProcess cli;
        ASSERT_TRUE(cli.Start({"--yes", "--save-folder", save}, Env(server_.Url(folder + "pellam_list.txt"))));
        EXPECT_EQ(cli.WaitForExit(), c.exitCode) << cli.Output();
        if (c.line) {
            EXPECT_NE(cli.Output().find(c.line), std::string::npos) << cli.Output();
        } else {
            // A successful installer leaves no error line, so the absence of the prefix is checked
            // in place of a message.
            EXPECT_EQ(cli.Output().find("quillmark-cli: error"), std::string::npos) << cli.Output();
        }
    }
}

TEST_F(CliE2ETest, WithoutAnInstallerToRunNothingIsOfferedAndTheRunEnds)
{
    // Both cases use one server and one save folder, so the second run starts with both files
    // already there and must still end with status 0.
    std::string url = ServeOnFixture("a.bin\nb.bin\n", {{"a.bin", Reply::Ok("alpha")}, {"b.bin", Reply::Ok("beta")}});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool saysNoInstaller;
    };
    const Case cases[] = {
        {"no installer in the list", {"--yes", "--save-folder", Save()}, true},
        {"--no-install", {"--yes", "--no-install", "--save-folder", Save()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliProcess cli;
        ASSERT_TRUE(cli.Start(c.args, Env(url)));
        EXPECT_EQ(cli.WaitForExit(), 0) << cli.Output();
        std::string out = cli.Output();
        EXPECT_NE(out.find("다운로드가 완료 되었습니다."), std::string::npos) << out;
        EXPECT_EQ(out.find("지금 실행 하시겠습니까?"), std::string::npos) << out;
        size_t said = out.find("No installer among the downloaded files");
        // The hint belongs to a run that looked for an installer and found none. With --no-install
        // nobody asked for one, so it must be missing.
        EXPECT_EQ(said != std::string::npos, c.saysNoInstaller) << out;
        if (said != std::string::npos) {
            EXPECT_EQ(out.find("No installer", said + 1), std::string::npos) << "said once: " << out;
        }
        if (!c.saysNoInstaller) {
            // Without its first letter the word matches "Install" and "install" alike. It also
            // rules out printing the list's URL, whose path contains both "Install" and
            // "LocalInstaller".
            EXPECT_EQ(out.find("nstall"), std::string::npos) << out;
        }
    }
}

TEST_F(CliE2ETest, QuietPrintsOnlyErrorsAndTheSummary)
{
    std::string url = ServeOnFixture("a.bin\n", {{"a.bin", Reply::Ok("alpha")}});
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--quiet", "--save-folder", Save()}, Env(url)));
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output();
    const std::string out = cli.Output();
    // The output must begin with the summary, so nothing may come before it. "alpha" is 5 bytes,
    // all of them fetched.
    ASSERT_EQ(out.rfind("Downloaded 1 file, 5 B: 0 B already here, 5 B fetched, in ", 0), 0u) << out;
    // A single newline proves that the summary is also the last line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

    CliProcess failing;
    // The server is still running and has no route for this list, so it answers 404. --quiet must
    // keep both the message and its cause.
    ASSERT_TRUE(failing.Start({"--yes", "--quiet", "--save-folder", Save()},
                              Env(server_.Url(std::string(kListPath) + "missing.txt"))));
    EXPECT_EQ(failing.WaitForExit(), 1) << failing.Output();
    EXPECT_NE(failing.Output().find("파일목록 다운로드에 실패하였습니다(1)."), std::string::npos) << failing.Output();
    EXPECT_NE(failing.Output().find("HTTP status 404"), std::string::npos) << failing.Output();
    // The progress text of the list check is suppressed even when that check goes on to fail.
    EXPECT_EQ(failing.Output().find("파일목록 확인중"), std::string::npos) << failing.Output();

    // A save folder that cannot be made: its cause, and no developer's line.
    std::ofstream(Save("plain-file")) << "x";
    CliProcess refused;
    ASSERT_TRUE(refused.Start({"--yes", "--quiet", "--save-folder", Save("plain-file/sub")}, Env(url)));
    EXPECT_EQ(refused.WaitForExit(), 1) << refused.Output();
    EXPECT_NE(refused.Output().find("cannot be created: Not a directory"), std::string::npos) << refused.Output();
    EXPECT_EQ(refused.Output().find("[debug]"), std::string::npos) << refused.Output();
}

TEST_F(CliE2ETest, PipedOutputHasALinePerFileAndFewProgressLines)
{
    // 3 MiB at 1 MiB a second takes about 3 s, long enough for repeated progress lines to show if
    // output to a pipe were not held back.
    const std::string slow = RandomBytes(3 * 1024 * 1024, 9);
    std::string url = ServeOnFixture("a.bin\nData\\slow.bin\n", {{"a.bin", Reply::Ok("alpha")},
                                                                 {"Data/slow.bin", Reply::Ok(slow).Rate(1024 * 1024)}});
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--yes", "--no-install", "--save-folder", Save()}, Env(url)));
    ASSERT_EQ(cli.WaitForExit(), 0) << cli.Output();
    std::string out = cli.Output();
    // Normalizing keeps the trailing slash, so a file name can be appended to get the path as the
    // program prints it.
    std::string folder = std::filesystem::path(Save()).lexically_normal().string();
    EXPECT_NE(out.find("Downloaded " + folder + "a.bin (1/2)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Downloaded " + folder + "slow.bin (2/2)\n"), std::string::npos) << out;
    // About three seconds of download: the line of the state, and at most one more in 5 s; no colours.
    size_t progressLines = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        progressLines += line.find("다운로드 중") != std::string::npos;
    EXPECT_GE(progressLines, 1u) << out;
    EXPECT_LE(progressLines, 2u) << out;
    // Terminal colours start with the escape character, so a pipe must receive none.
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    // The two files hold 3145728 + 5 bytes. Divided by 1048576 that is 3.0, so MB counts in steps
    // of 1024 here; steps of 1000 would print 3.1.
    EXPECT_NE(out.find("Downloaded 2 files, 3.0 MB: 0 B already here, 3.0 MB fetched, in "), std::string::npos) << out;
}

using qm::test::WithPrivateTmpfs;

TEST_F(CliE2ETest, AFullDiskRaisesTheDiskDialogAndRetryWorksOnceSpaceIsFreed)
{
    // The file needs 1048586 bytes, a little over 1 MiB. The 2 MiB disk has about 512 KiB left
    // beside the filler, and room enough once the filler is gone.
    const std::string data = RandomBytes(1024 * 1024 + 10, 6);
    std::string url = ServeOnFixture("big.bin\n", {{"big.bin", Reply::Ok(data)}});
    // The messages are compared with this text, so links in the path are resolved beforehand.
    std::string disk = std::filesystem::canonical(Save()).string();
    std::string output;
    std::optional<int> exitCode;
    std::optional<std::string> saved;
    // The program is started inside the lambda so that it sees the private mount. Results go to
    // the variables outside and are judged after the mount has ended.
    bool ran = WithPrivateTmpfs(disk, 2 * 1024 * 1024, [&] {
        // Leave about half a megabyte free.
        std::string filler = disk + "/filler";
        // If the filler or the program can't be set up, the lambda returns early and exitCode
        // stays empty, which fails the assertion below.
        if (!(std::ofstream(filler, std::ios::binary) << std::string(1536 * 1024, 'f')))
            return;
        CliProcess cli;
        if (!cli.Start({"--no-install", "--save-folder", disk}, Env(url)))
            return;
        EXPECT_TRUE(cli.WaitForOutput("Press s")) << cli.Output();
        cli.Write("s");
        EXPECT_TRUE(cli.WaitForOutput(disk + " 디스크의 공간이 부족 합니다.\n         필요공간 : 1MB")) << cli.Output();
        // The message is already in the output once, so the wait after the retry has to start
        // behind it.
        size_t asked = cli.Output().size();
        // Retry while it is still full asks again.
        cli.Write("r");
        EXPECT_TRUE(cli.WaitForOutput("디스크의 공간이 부족 합니다.", std::chrono::seconds(60), asked)) << cli.Output();
        // Space is freed while the dialog is open, so the next retry must measure the disk again
        // and not reuse the earlier result.
        std::filesystem::remove(filler);
        cli.Write("r");
        exitCode = cli.WaitForExit();
        output = cli.Output();
        saved = ReadFileIfExists(disk + "/big.bin"); // the tmpfs goes with this thread's namespace
    });
    // This has to come first: without the mount the lambda's results are unset and the assertions
    // would fail for the wrong reason.
    if (!ran)
        GTEST_SKIP() << "no private mounts here";
    ASSERT_EQ(exitCode, 0) << output;
    EXPECT_TRUE(saved == data);
    // One transfer in the whole run, so neither the first start nor the failed retry began to
    // fetch the file while the disk was full.
    EXPECT_EQ(RequestsWithRange(server_, std::string(kListPath) + "big.bin"), 1u) << output;
    EXPECT_NE(output.find("다운로드가 완료 되었습니다."), std::string::npos) << output;
    EXPECT_NE(output.find("quillmark-cli: error: size check " + server_.Url(std::string(kListPath) + "big.bin") +
                          ": not enough free space in " + disk + "/"),
              std::string::npos)
        << output;
}

} // namespace
} // namespace qm::test
