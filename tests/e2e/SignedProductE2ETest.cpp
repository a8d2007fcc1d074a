// Signed products end to end: the real quillmark-cli and library, the product on a real nginx signed with
// the real release tool, on the direct path and through the real engine program. With the product key
// set, a list without its good signed list is refused, a file that differs from what was signed is
// fetched once more and then fails the job, and the installer runs only when every file was verified.

#include "tests/e2e/CliProcess.h"
#include "tests/support/ListenPort.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"

#include "platform/Process.h"
#include "platform/SocketOwner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <utime.h>

namespace qm::test {
namespace {

// Runs the command-line downloader as a child process against a folder served by a local nginx,
// and judges each run by its exit status, output, service log, saved files and a marker left by
// the product's own installer script. The fixture publishes the product and its list unsigned. A
// test then signs, spoils something if it needs to, builds the environment and downloads, in that
// order, because signing after a change would cover the changed bytes. Runs inside one test share
// the data, config and save folders, so what one run leaves behind is met by the next.
constexpr const char* kFolder = "Quillmark/Install/LocalInstaller/";
// The message names the entry as the list spells it, with a backslash, though the file is served
// under a forward slash.
const std::string kMismatch = "Data\\Pack 01.bin: SHA-256 differs from the publisher's list";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Counts matches by searching again one character after each hit, so overlapping matches count
// too: "aa" is found twice in "aaa". The tests use it where a message must appear exactly once,
// which Contains cannot tell.
size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class SignedProductE2ETest : public ::testing::Test {
protected:
    // Leaves the list unsigned on purpose: each test decides which serial, key and options to sign
    // with, or does not sign at all.
    void SetUp() override
    {
        ASSERT_FALSE(dir_.Root().empty());
        std::filesystem::create_directories(dir_.Path("home"));
        std::filesystem::create_directories(dir_.Path("save"));
        productKey_ = MakeKey("product");
        for (const auto& [name, bytes] : files_)
            ASSERT_TRUE(nginx_.WriteFile(std::string(kFolder) + Served(name), bytes));
        ASSERT_TRUE(nginx_.WriteFile(std::string(kFolder) + "pellam_list.txt", list_));
        ASSERT_TRUE(nginx_.Start({})) << nginx_.ErrorLog();
    }

    // Stops an engine that is still listening after the test, since it is not a child this fixture
    // holds a process id for. It is found through its port: the listening socket's inode leads to
    // the process that has it open. Port 0 means UseEngine was never called.
    void TearDown() override
    {
        if (enginePort_ == 0)
            return;
        if (auto owner = platform::ListenerOwner(enginePort_)) {
            pid_t pid = platform::ProcessWithSocket(owner->inode);
            // The check matters because kill with 0 signals the caller's whole process group, and
            // with -1 every process it may signal.
            if (pid > 0)
                ::kill(pid, SIGKILL);
        }
    }

    // Turns a list entry into its path on the server: "Data\Pack 01.bin" becomes "Data/Pack
    // 01.bin".
    static std::string Served(std::string entry)
    {
        for (char& c : entry)
            if (c == '\\')
                c = '/';
        return entry;
    }

    // Gives -1 when the tool could not be started, so callers comparing with 0 see that as a
    // failure too.
    static int RunTool(const std::vector<std::string>& args)
    {
        platform::ProcessId pid = platform::StartProgram(QM_RELEASE_PATH, args);
        return pid > 0 ? platform::WaitForProgram(pid) : -1;
    }

    // A key pair made by the release tool; its public key.
    std::string MakeKey(const std::string& name)
    {
        EXPECT_EQ(RunTool({"keygen", dir_.Path(name)}), 0);
        std::string key = ReadWholeFile(dir_.Path(name + ".pub"));
        // Keeps only the first line, as the key goes into an environment variable. Without a
        // newline, find gives npos and the whole text is kept.
        return key.substr(0, key.find('\n'));
    }

    // With no name this is the product folder itself, which is what SignList hands to the release
    // tool.
    std::string Product(const std::string& name = "") const { return nginx_.Root() + "/" + kFolder + name; }

    // Signs the list as it is on disk now and replaces an earlier signed list. The options go in
    // before the folder, which stays the last argument. The mode is set afterwards so that nginx
    // can read the result whatever mode the tool gave it.
    void SignList(const std::string& serial, const std::vector<std::string>& options = {},
                  const std::string& key = "product")
    {
        std::vector<std::string> args = {"sign-list", "--key", dir_.Path(key), "--serial", serial};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(Product());
        ASSERT_EQ(RunTool(args), 0);
        ::chmod(Product("pellam_list.txt.signed").c_str(), 0644);
    }

    // Flips the lowest bit of one byte and keeps the length, so a comparison of sizes alone cannot
    // notice the change. The offset must lie inside the file.
    void Change(const std::string& path, size_t at)
    {
        std::string bytes = ReadWholeFile(path);
        ASSERT_GT(bytes.size(), at);
        bytes[at] ^= 0x01;
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }

    // Keeps the program's home, data and config inside the temporary folder. QM_E2E_MARKER passes
    // through the downloader to Setup.run, which writes to that path. The engine is off until
    // UseEngine changes the map.
    std::map<std::string, std::string> Env(bool verify = true) const
    {
        std::map<std::string, std::string> env = {
            {"QUILLMARK_FILE_LIST_URL", nginx_.Url(std::string("/") + kFolder + "pellam_list.txt")},
            {"XDG_DATA_HOME", dir_.Path("data")},
            {"HOME", dir_.Path("home")},
            {"XDG_CONFIG_HOME", dir_.Path("config")},
            {"QUILLMARK_ENGINE", "off"},
            {"QM_E2E_MARKER", dir_.Path("installed")},
            {"QUILLMARK_REPORT_AGENT", "off"}};
        if (verify)
            env["QUILLMARK_PRODUCT_PUBKEY"] = productKey_;
        return env;
    }

    // Publishes the real engine beside the product and sends the download through it.
    void UseEngine(std::map<std::string, std::string>& env)
    {
        // Publishing happens once per test, with the port serving as the flag; later calls only
        // fill in the environment. The engine has its own key pair, separate from the product's.
        if (enginePort_ == 0) {
            enginePort_ = FreeListenPort();
            std::string engineKey = MakeKey("engine");
            ASSERT_EQ(RunTool({"publish", "--key", dir_.Path("engine"), "--version", QM_ENGINE_VERSION_TEXT,
                               "--base-url", nginx_.Url(""), "--out", nginx_.Root(), QM_ENGINE_PATH}),
                      0);
            // Opens up the whole served tree, as nginx must be able to enter each new folder and
            // read each new file.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(nginx_.Root()))
                ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
            engineKey_ = engineKey;
        }
        env.erase("QUILLMARK_ENGINE");
        env["QUILLMARK_ENGINE_MANIFEST_URL"] = nginx_.Url("/ActiveX/update/VKR_updater.xml");
        env["QUILLMARK_ENGINE_PUBKEY"] = engineKey_;
        env["QUILLMARK_ENGINE_PORT"] = std::to_string(enginePort_);
        env["QUILLMARK_ENGINE_IDLE_SECONDS"] = "3";
    }

    struct Run {
        int status = -1;
        std::string output;
        std::string log;
        bool installed = false;
    };

    // Runs the downloader once and collects what it left. If it cannot start, the defaults come
    // back: status -1 and nothing installed.
    Run Download(const std::map<std::string, std::string>& env)
    {
        // A marker from an earlier run would make this one look as if it had installed.
        std::filesystem::remove(dir_.Path("installed"));
        Run run;
        CliProcess cli;
        if (!cli.Start({"--yes", "--save-folder", Save()}, env))
            return run;
        run.status = cli.WaitForExit().value_or(-1);
        run.output = cli.Output();
        run.log = ReadWholeFile(dir_.Path("data/Torva/tvDownloader/config/service.log"));
        run.installed = std::filesystem::exists(dir_.Path("installed"));
        return run;
    }

    void ExpectAllFiles()
    {
        for (const auto& [name, bytes] : files_) {
            SCOPED_TRACE(name);
            // Files are saved under their last name only, so "Data\Pack 01.bin" is looked for as
            // "Pack 01.bin". The optional tells a missing file from empty.dat, which is present
            // with no bytes.
            std::optional<std::string> got = ReadFileIfExists(Save(std::filesystem::path(Served(name)).filename()));
            ASSERT_TRUE(got.has_value());
            // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes of
            // binary data.
            EXPECT_TRUE(*got == bytes);
        }
    }

    std::string Save(const std::string& name = "") const { return dir_.Path("save/" + name); }

    TempDir dir_;
    NginxServer nginx_;
    std::string productKey_;
    std::string engineKey_;
    uint16_t enginePort_ = 0;
    // Covers a name in a subfolder, text outside ASCII, an empty file and an installer. Setup.run
    // is a real shell script whose only effect is the marker file.
    const std::vector<std::pair<std::string, std::string>> files_ = {
        {"Data\\Pack 01.bin", RandomBytes(2 * 1024 * 1024 + 5, 11)},
        {"small.txt", "퀼마크\n"},
        {"empty.dat", ""},
        {"Setup.run", "#!/bin/sh\necho ran > \"$QM_E2E_MARKER\"\n"},
    };
    // Has CRLF line ends and a blank line that must not count as an entry: five lines, yet the log
    // is expected to say 4 files.
    const std::string list_ = "Data\\Pack 01.bin\r\nsmall.txt\r\n\r\nempty.dat\r\nSetup.run\r\n";
};

TEST_F(SignedProductE2ETest, TheListIsRefusedUnlessItsSignedListIsGoodForItAndCurrent)
{
    std::string otherKey = MakeKey("other");
    struct Case {
        const char* what;
        std::function<void()> spoil;
        // The order of the cases matters: the good one comes first so that serial 3 has been
        // accepted before serial 2 is offered at the end.
        const char* cause; // empty: the download completes
    } cases[] = {
        {"signed", [] {}, ""},
        {"a flipped byte in the list", [&] { Change(Product("pellam_list.txt"), 3); },
         "the publisher's signed list is for other list bytes"},
        {"a flipped byte in the signed list",
         [&] {
             // "file: " is six characters long, so adding 7 to its position lands on the second
             // character of the value after it. The damage falls in the signed content, not in the
             // label.
             Change(Product("pellam_list.txt.signed"),
                    ReadWholeFile(Product("pellam_list.txt.signed")).find("file: ") + 7);
         },
         "the product list is not signed by the publisher"},
        {"signed with another key", [&] { SignList("3", {}, "other"); },
         "the product list is not signed by the publisher"},
        {"no signed list", [&] { std::filesystem::remove(Product("pellam_list.txt.signed")); },
         "the product list is not signed by the publisher (the signed list could not be fetched)"},
        {"expired",
         [&] {
             SignList("3", {"--expires", "2020-01-01"});
         },
         "the publisher's signed list has expired"},
        // The user accepted serial 3 in the first case: an older genuine signed list is a replay.
        {"a replayed older serial", [&] { SignList("2"); },
         "the publisher's signed list is older than one already seen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts back the original list and signs it afresh, so that no case inherits the damage of
        // the one before.
        ASSERT_TRUE(nginx_.WriteFile(std::string(kFolder) + "pellam_list.txt", list_));
        SignList("3");
        c.spoil();
        // Clears what the first, successful case saved; otherwise the check below that Pack 01.bin
        // is absent would find the old copy.
        std::filesystem::remove_all(Save());
        Run run = Download(Env());
        if (*c.cause == 0) {
            EXPECT_EQ(run.status, 0) << run.output << run.log;
            EXPECT_TRUE(run.installed);
            EXPECT_TRUE(Contains(run.log, "Product list verified (serial 3, 4 files)")) << run.log;
            EXPECT_FALSE(Contains(run.output, "not verified"));
            ExpectAllFiles();
            continue;
        }
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_FALSE(run.installed);
        EXPECT_TRUE(Contains(run.output, c.cause)) << run.output;
        EXPECT_TRUE(Contains(run.log, std::string("Cause: file list ") + nginx_.Url("/") + kFolder +
                                          "pellam_list.txt: " + c.cause))
            << run.log;
        EXPECT_FALSE(std::filesystem::exists(Save("Pack 01.bin")));
    }
}

TEST_F(SignedProductE2ETest, AFileChangedAfterSigningIsFetchedOnceMoreThenFailsTheJobOnBothPaths)
{
    SignList("1");
    // Changes a byte near the middle of the 2097157-byte file, after signing, so the signed list
    // still holds the digest of the original.
    Change(Product("Data/Pack 01.bin"), 1024 * 1024);
    for (bool engine : {false, true}) {
        SCOPED_TRACE(engine ? "engine" : "direct");
        std::filesystem::remove_all(Save());
        std::map<std::string, std::string> env = Env();
        if (engine)
            UseEngine(env);
        Run run = Download(env);
        EXPECT_EQ(run.status, 1) << run.output << run.log;
        EXPECT_FALSE(run.installed) << "the installer ran after a failed check";
        EXPECT_TRUE(Contains(run.output, kMismatch)) << run.output;
        EXPECT_TRUE(Contains(run.log, "Cause: " + kMismatch)) << run.log;
        // Downloaded twice, checked twice, never kept.
        EXPECT_EQ(Count(run.log, "SHA-256 differs from the signed list (1)"), 1u) << run.log;
        // Both counts are exactly one on each pass although the two passes share a log path, so
        // they also rely on a run's log not holding the lines of the run before.
        EXPECT_EQ(Count(run.log, "SHA-256 differs from the signed list (2)"), 1u) << run.log;
        EXPECT_FALSE(std::filesystem::exists(Save("Pack 01.bin")));
        if (engine) {
            // The first fetch must go through the engine and the second one directly, so a bad
            // copy is not simply requested the same way again.
            EXPECT_TRUE(Contains(run.log, "Execute OK")) << run.log;
            EXPECT_TRUE(Contains(run.log, "go the direct way")) << run.log;
        }
    }
}

TEST_F(SignedProductE2ETest, ThroughTheEngineEveryFileIsCheckedAndTheInstallerRuns)
{
    SignList("1");
    std::map<std::string, std::string> env = Env();
    UseEngine(env);
    Run run = Download(env);
    EXPECT_EQ(run.status, 0) << run.output << run.log;
    EXPECT_TRUE(run.installed);
    EXPECT_TRUE(Contains(run.log, "Execute OK")) << run.log;
    // This line would show the direct downloader at work; without the check, a silent fallback
    // could still pass on status and files.
    EXPECT_FALSE(Contains(run.log, "CPlatFormDownloader Begin")) << "not through the engine: " << run.log;
    EXPECT_FALSE(Contains(run.log, "SHA-256 differs")) << run.log;
    // The engine's pieces digest answers for every file it finished: none is read again to be checked.
    EXPECT_FALSE(Contains(run.log, "Read to check against the signed list")) << run.log;
    EXPECT_TRUE(Contains(run.log, "Checked by the engine's digest")) << run.log;
    ExpectAllFiles();
}

TEST_F(SignedProductE2ETest, ACompleteFileThatMatchesIsKeptAsItIs)
{
    SignList("1");
    ASSERT_EQ(Download(Env()).status, 0);
    // A download would rewrite the file and give it a new time.
    utimbuf old{946684800, 946684800};
    ASSERT_EQ(::utime(Save("Pack 01.bin").c_str(), &old), 0);
    // Serial 1 is met a second time here and must be accepted: only a lower serial counts as a
    // replay, not an equal one.
    Run run = Download(Env());
    EXPECT_EQ(run.status, 0) << run.output << run.log;
    EXPECT_TRUE(run.installed);
    struct stat info {};
    ASSERT_EQ(::stat(Save("Pack 01.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 946684800) << "a matching complete file was fetched again";
    EXPECT_TRUE(Contains(run.log, "Complete and as signed, not fetched again")) << run.log;
    ExpectAllFiles();
}

TEST_F(SignedProductE2ETest, WithoutAProductKeyTheDownloadIsAsBeforeWithOneNote)
{
    // No signed list at all, and a changed file: nothing is checked, the note says so.
    Change(Product("small.txt"), 0);
    // The saved files are not compared with the originals in this test, because the changed
    // small.txt is expected to arrive as served.
    Run run = Download(Env(false));
    EXPECT_EQ(run.status, 0) << run.output << run.log;
    EXPECT_TRUE(run.installed);
    EXPECT_EQ(Count(run.output, "the files are not verified"), 1u) << run.output;
    EXPECT_TRUE(Contains(run.log, "The product's files are not verified (no product key)")) << run.log;
}

} // namespace
} // namespace qm::test
