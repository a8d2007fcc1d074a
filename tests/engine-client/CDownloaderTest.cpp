// The engine updater with its launcher, end to end: releases made by the release tool, served by nginx,
// fetched by the library's own runtime, checked, unpacked and started (a stand-in engine program that
// carries version 7.7.7 and notes every start beside itself).

#include "engine-client/CDownloader.h"
#include "engine-client/CEngineLauncher.h"

#include "core/CDax.h"
#include "core/cpCMutex.h"
#include "engine-client/CBinaryExecute_V3.h"
#include "engine-client/PackageSignature.h"
#include "engine-client/VerifyHash.h"
#include "net/nwRegisterClasses.h"
#include "platform/NetworkState.h"
#include "platform/Process.h"
#include "settings/Settings.h"
#include "tests/core/TestClock.h"
#include "tests/engine-client/EngineTestSupport.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support/LoopWait.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm::test {
namespace {

// Keeps every kind of outcome in its own field, so a test can require exactly one ready and no
// failure, and would notice a callback that came twice.
class RecordingLauncherListener final : public ILauncherEventListener {
public:
    void OnEngineFileSize(const char* url, int64_t size) override
    {
        // Address and size are stored as one text, so a single comparison checks both, and the
        // length of the vector tells how many downloads were announced.
        sizes.push_back(std::string(url) + " " + std::to_string(size));
    }
    // Only the latest count is kept; after a complete download it must equal the size of the
    // package.
    void OnEngineFileProgress(const char*, int64_t bytes) override { lastProgress = bytes; }
    void OnEngineReady() override { ++ready; }
    void OnEngineUpdateFailed() override { ++failed; }
    void OnEngineWaitingForNetwork() override { ++waiting; }
    void OnEngineDownloadFailed(int32_t code) override { downloadFailed.push_back(code); }

    // Waiting for the network is left out on purpose, since a waiting update is still going on and
    // may yet succeed.
    bool Ended() const { return ready + failed + int(downloadFailed.size()) > 0; }

    std::vector<std::string> sizes;
    int64_t lastProgress = 0;
    int ready = 0;
    int failed = 0;
    int waiting = 0;
    std::vector<int32_t> downloadFailed;
};

// Tests that run several updates rely on FreshDownloaderFolder to clear this note; otherwise the
// lines of earlier starts would remain in it.
std::string Started()
{
    return ReadWhole(EngineProgramPath() + ".started");
}

bool IsExecutable(const std::string& path)
{
    struct stat info {};
    // info is looked at only when stat succeeded, so a missing file counts as not executable. Only
    // the owner's bit is tested.
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR);
}

class CDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FreshDownloaderFolder();
        nwRegisterClasses();
        ASSERT_TRUE(m_lock.Create(KM_CLSID_MUTEX));
        m_dax = std::make_unique<CDax>(m_lock);
        ASSERT_TRUE(m_dax->IsRunning());
        ASSERT_TRUE(m_nginx.Start({})) << m_nginx.ErrorLog();
        // One call writes both halves of the key pair: "publisher", which Publish signs with, and
        // "publisher.pub", which the library is given through the environment.
        ASSERT_EQ(RunTool({"keygen", m_keys.Path("publisher")}), 0);
        m_publicKey = ReadWhole(m_keys.Path("publisher.pub"));
        ::setenv(settings::kEnginePublicKeyVariable, m_publicKey.c_str(), 1);
        ::setenv(settings::kEngineManifestUrlVariable, m_nginx.Url("/ActiveX/update/VKR_updater.xml").c_str(), 1);
        m_program = ReadWhole(QM_TEST_ENGINE_PATH);
        ASSERT_FALSE(m_program.empty());
        // The second file of a two-file release. Publish names it only when withData is set.
        ASSERT_TRUE(WriteWhole(m_keys.Path("engine.dat"), std::string(1500000, 'e')));
    }
    void TearDown() override
    {
        m_launcher.reset();
        m_dax.reset();
        ::unsetenv(settings::kEnginePublicKeyVariable);
        ::unsetenv(settings::kEngineManifestUrlVariable);
        platform::SetNetworkStateForTesting(std::nullopt);
    }

    // Waits for the release tool to end, so its files are complete before a test goes on to use
    // them. The result is 0 on success.
    static int RunTool(const std::vector<std::string>& args)
    {
        return platform::WaitForProgram(platform::StartProgram(QM_RELEASE_TOOL_PATH, args));
    }

    // A release of the stand-in engine (and, with `withData`, a second file: the manifest then lists
    // two files, so the all-files package is fetched).
    void Publish(const std::string& version, const std::string& format, bool withData,
                 const std::vector<std::string>& options = {})
    {
        // The tool writes straight into the folder nginx serves, and the base address is that of
        // the running server, so the addresses in the manifest lead back to it. Options come
        // before the file names, which must stay last.
        std::vector<std::string> args = {
            "publish",       "--key", m_keys.Path("publisher"), "--version", version, "--base-url",
            m_nginx.Url(""), "--out", m_nginx.Root(),           "--format",  format};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(QM_TEST_ENGINE_PATH);
        if (withData)
            args.push_back(m_keys.Path("engine.dat"));
        // On failure this leaves only Publish, not the test that called it.
        ASSERT_EQ(RunTool(args), 0);
    }

    // The place on disk of a published file, through which tests change or delete it before the
    // server hands it out.
    std::string Served(const std::string& name) const { return m_nginx.Root() + "/ActiveX/update/" + name; }

    // Separate from RunUpdate so that a test can look at the update, or change the network state
    // and the clock, before it ends. The lock is released on return, before anyone pumps the loop.
    void StartUpdate()
    {
        cpCLockGuard guard(m_lock.As<cpCMutex>());
        m_launcher = std::make_unique<CEngineLauncher>(&m_events);
        m_launcher->SetUpdater(std::make_unique<CDownloader>(m_launcher.get(), m_lock));
        m_launcher->Updater()->BeginUpdate();
    }

    void RunUpdate()
    {
        StartUpdate();
        ASSERT_TRUE(PumpUntil([&] { return m_events.Ended(); }));
    }

    // Moves the runtime's clock `step` seconds at a time, `seconds` in all, until done holds; each step is
    // given a few of the runtime's 100 ms ticks.
    bool AdvanceUntil(const std::function<bool()>& done, int seconds, int step = 1)
    {
        // i counts seconds of the test clock, not passes: 90 seconds in steps of 10 make 9 passes.
        // If step does not divide seconds, the last pass goes beyond the total, so callers near a
        // limit must choose a step that fits.
        for (int i = 0; i < seconds && !done(); i += step) {
            TestClock::Advance(1000LL * step);
            // This is real time, 250 ms, enough for at least two of the runtime's ticks to notice
            // the moved clock.
            PumpUntil(done, 250);
        }
        // Asked once more, because the last step may have brought the end about after the loop's
        // own check.
        return done();
    }

    // Looks for the data file as well as the engine, since both come from the same package and a
    // refused package must leave neither behind.
    void ExpectNothingUnpackedOrRun()
    {
        EXPECT_FALSE(PathExists(EngineProgramPath()));
        EXPECT_FALSE(PathExists(DownloaderFolder() + "engine.dat"));
        EXPECT_EQ(Started(), "");
    }

    static bool PathExists(const std::string& path)
    {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0;
    }

    // Declared first, so the test clock exists before the runtime is built and is destroyed after
    // it.
    TestClock m_clock{1700000000000};
    kmSmartPtr m_lock;
    std::unique_ptr<CDax> m_dax;
    NginxServer m_nginx;
    TempDir m_keys;
    std::string m_publicKey;
    std::string m_program;
    RecordingLauncherListener m_events;
    std::unique_ptr<CEngineLauncher> m_launcher;
};

TEST_F(CDownloaderTest, FirstStartFetchesChecksUnpacksAndStartsEachPackageKind)
{
    struct Case {
        const char* format;
        bool withData; // two manifest entries: the all-files package; one: the engine's own package
        const char* package;
    } cases[] = {
        {"7z", true, "tvDownload-all.7z"},
        {"zip", true, "tvDownload-all.zip"},
        {"7z", false, "tvDownload.exe.7z"},
        {"zip", false, "tvDownload.exe.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        FreshDownloaderFolder();
        m_launcher.reset();
        m_events = RecordingLauncherListener();
        // Published again for each case, so the manifest on the server names the package of this
        // case and not that of the previous one.
        Publish("1.0", c.format, c.withData);
        RunUpdate();

        EXPECT_EQ(m_events.ready, 1) << ServiceLogText();
        EXPECT_EQ(m_events.failed, 0);
        EXPECT_TRUE(ReadWhole(EngineProgramPath()) == m_program) << "engine program differs";
        EXPECT_TRUE(IsExecutable(EngineProgramPath()));
        EXPECT_EQ(Started(), "1 7.7.7\n"); // started once, without arguments
        EXPECT_EQ(PathExists(DownloaderFolder() + "engine.dat"), c.withData);
        std::string package = ReadWhole(Served(c.package));
        // The list must hold exactly one entry: the package is announced to the listener, but the
        // manifest, the hash file and the signature are not.
        EXPECT_EQ(m_events.sizes, std::vector<std::string>{m_nginx.Url(std::string("/ActiveX/update/") + c.package) +
                                                           " " + std::to_string(package.size())});
        EXPECT_EQ(m_events.lastProgress, int64_t(package.size()));
        EXPECT_TRUE(m_launcher->Updater()->AllOk());
        // The serial is looked up under the public key, so it belongs to this publisher. The
        // replay case below relies on the same record to refuse an older release.
        EXPECT_EQ(engine::AcceptedSerial("engine", m_publicKey), 1u) << "the installed serial is kept";

        std::string log = ServiceLogText();
        // Nothing is installed in a fresh folder, so the current version is empty and two spaces
        // are left before the slash.
        EXPECT_NE(log.find("[TessloadLib] Current Version:  / New Version: 1.0\r\n"), std::string::npos) << log;
        // The count is not the number of manifest entries: it is 2 for the one-file releases as
        // well, and 0 when the versions agree.
        EXPECT_NE(log.find("[TessloadLib] Update File (Count: 2)"), std::string::npos);
        EXPECT_NE(log.find("[TessloadLib] Execute OK(0)"), std::string::npos);
        EXPECT_NE(log.find("[TessloadLib] Patch Success"), std::string::npos);
        EXPECT_EQ(log.find("Session Error"), std::string::npos) << log;
    }
}

TEST_F(CDownloaderTest, EqualVersionFetchesNothingADifferentOneFetchesThePackage)
{
    // The installed program carries 7.7.7 (with a trailer, so a replacement shows).
    ASSERT_TRUE(WriteWhole(EngineProgramPath(), m_program + "old", 0755));
    Publish("7.7.7", "7z", true);
    RunUpdate();
    EXPECT_EQ(m_events.ready, 1);
    // No package is announced, yet the update ends as ready and the program already installed is
    // started.
    EXPECT_TRUE(m_events.sizes.empty());
    EXPECT_TRUE(ReadWhole(EngineProgramPath()) == m_program + "old") << "engine program replaced";
    EXPECT_EQ(Started(), "1 7.7.7\n");
    std::string log = ServiceLogText();
    EXPECT_NE(log.find("Current Version: 7.7.7 / New Version: 7.7.7"), std::string::npos) << log;
    EXPECT_NE(log.find("Update File (Count: 0)"), std::string::npos);
    EXPECT_NE(log.find("Patch Success"), std::string::npos);

    // A version that differs by one byte is fetched.
    m_launcher.reset();
    m_events = RecordingLauncherListener();
    // The folder is not made fresh here, because the installed program has to stay as the starting
    // point. The log is cleared by itself, so the count checked below can only come from this run.
    ResetServiceLog();
    // The trailing space shows that versions are compared as text: read as numbers, "7.7.7 " and
    // "7.7.7" would be equal.
    Publish("7.7.7 ", "7z", true);
    RunUpdate();
    EXPECT_EQ(m_events.ready, 1);
    EXPECT_EQ(m_events.sizes.size(), 1u);
    // The "old" trailer has to be gone, which proves that the file was replaced and not merely
    // started again.
    EXPECT_TRUE(ReadWhole(EngineProgramPath()) == m_program) << "engine program differs";
    EXPECT_NE(ServiceLogText().find("Update File (Count: 2)"), std::string::npos);
}

TEST_F(CDownloaderTest, PackagesThatFailTheirChecksAreNeverUnpackedOrRun)
{
    std::string otherKey;
    std::string otherPublic;
    // A valid key pair that simply is not the publisher's. One case signs with its private half,
    // another gives its public half to the library.
    ASSERT_TRUE(engine::GenerateSigningKey(otherKey, otherPublic));
    struct Case {
        const char* what;
        std::function<void()> spoil;
        // Tells which check refused the package. The code 4 tested in the loop is common to all
        // cases and could not tell them apart.
        const char* logged;
    } cases[] = {
        {"hash mismatch", [&] { ASSERT_TRUE(WriteWhole(Served("tvDownload-all.7z.md4"), std::string(16, 'h'))); },
         "Download Completed (URL: "},
        {"missing signature", [&] { ASSERT_EQ(::unlink(Served("tvDownload-all.7z.sig").c_str()), 0); },
         "Package signature missing"},
        {"signed with another key",
         [&] {
             // Name, version and content match the release, so the key is the only difference.
             std::string signature;
             ASSERT_TRUE(engine::SignPackage(otherKey, "tvDownload-all.7z", "1.0", 1, "",
                                             ReadWhole(Served("tvDownload-all.7z")), signature));
             ASSERT_TRUE(WriteWhole(Served("tvDownload-all.7z.sig"), signature));
         },
         "Package signature bad"},
        {"malformed signature", [&] { ASSERT_TRUE(WriteWhole(Served("tvDownload-all.7z.sig"), "short")); },
         "Package signature malformed"},
        {"flipped byte (hash file made to match)",
         [&] {
             // Changes one bit in the middle and keeps the size. The hash list is then rebuilt for
             // the changed bytes, so that check passes and the signature is left to catch it.
             std::string package = ReadWhole(Served("tvDownload-all.7z"));
             package[package.size() / 2] ^= 0x20;
             ASSERT_TRUE(WriteWhole(Served("tvDownload-all.7z"), package));
             ASSERT_TRUE(
                 WriteWhole(Served("tvDownload-all.7z.md4"), BuildHashList(package.data(), int64_t(package.size()))));
         },
         "Package signature bad"},
        {"library holds another key", [&] { ::setenv(settings::kEnginePublicKeyVariable, otherPublic.c_str(), 1); },
         "Package signature bad"},
        {"the old 64-byte signature form",
         [&] { ASSERT_TRUE(WriteWhole(Served("tvDownload-all.7z.sig"), std::string(64, 's'))); },
         "Package signature malformed"},
        // An older genuine release (serial 1 from "1.0") after serial 5 was installed.
        {"replayed older serial", [&] { ASSERT_TRUE(engine::RaiseAcceptedSerial("engine", m_publicKey, 5)); },
         "Package signature older than the installed release"},
        {"expired",
         [&] {
             // Publishes over the good release, since the expiry is handed to the tool at
             // publishing and cannot be added to the finished files.
             Publish("1.0", "7z", true, {"--expires", "2001-02-03"});
         },
         "Package signature expired"},
    };
    // The public key is set anew on each pass because one case swaps it, and spoil comes after
    // Publish, which would otherwise write over the damage.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshDownloaderFolder();
        m_launcher.reset();
        m_events = RecordingLauncherListener();
        ::setenv(settings::kEnginePublicKeyVariable, m_publicKey.c_str(), 1);
        Publish("1.0", "7z", true);
        c.spoil();
        RunUpdate();

        ExpectNothingUnpackedOrRun();
        EXPECT_EQ(m_events.failed, 1);
        EXPECT_EQ(m_events.ready, 0);
        // This flag separates a refused package from a failed connection: session errors leave it
        // set and the update ends as ready, while here it ends as failed.
        EXPECT_FALSE(m_launcher->Updater()->AllOk());
        std::string log = ServiceLogText();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("(Code: 4)"), std::string::npos) << log;
        // The folder started out empty and the package was refused, so there is no engine to run.
        EXPECT_NE(log.find("[TessloadLib] Run Binary (no executable file)"), std::string::npos);
        EXPECT_NE(log.find("[TessloadLib] Patch Fail"), std::string::npos);
    }
}

TEST_F(CDownloaderTest, UnreachableManifestHostWithTheNetworkUpFailsWithoutWaiting)
{
    platform::SetNetworkStateForTesting(true);
    // Two ways to be unreachable: a local port that is expected to refuse the connection, and a
    // name under .invalid, which is reserved and never resolves.
    for (const std::string& url : {std::string("http://127.0.0.1:1/ActiveX/update/VKR_updater.xml"),
                                   std::string("http://quillmark-nowhere.invalid/ActiveX/update/VKR_updater.xml")}) {
        SCOPED_TRACE(url);
        FreshDownloaderFolder();
        m_launcher.reset();
        m_events = RecordingLauncherListener();
        ::setenv(settings::kEngineManifestUrlVariable, url.c_str(), 1);
        RunUpdate();
        EXPECT_EQ(m_events.waiting, 0);
        // Session errors leave "all OK" set, so the engine downloader still tries to connect.
        EXPECT_EQ(m_events.ready, 1);
        ExpectNothingUnpackedOrRun();
        std::string log = ServiceLogText();
        size_t errors = 0;
        // Counts the error lines for this address only, going on one character after each hit.
        // Three are expected, one for each try at the manifest.
        for (size_t at = log.find("Session Error (URL: " + url); at != std::string::npos;
             at = log.find("Session Error (URL: " + url, at + 1))
            ++errors;
        EXPECT_EQ(errors, 3u) << log;
        EXPECT_NE(log.find("Patch Fail"), std::string::npos);
    }
}

TEST_F(CDownloaderTest, ACutBodyIsAFailedTryAndTheManifestGetsThreeTries)
{
    // Used in place of nginx because it can break off a reply in the middle of the body.
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    using Reply = FixtureHttpServer::Reply;
    // The XML takes up far less than 1000 bytes and the rest is spaces, so the cut falls in the
    // padding. The updater receives a manifest that could be read in full and must still refuse
    // it, because the body is shorter than announced.
    std::string manifest =
        "<?xml version=\"1.0\"?><updater><file><tvDownload.exe ver=\"1\" url=\"x\"/></file></updater>" +
        std::string(2000, ' ');
    server.Route("/m.xml", Reply::Ok(manifest).DropAfter(1000));
    ::setenv(settings::kEngineManifestUrlVariable, server.Url("/m.xml").c_str(), 1);
    RunUpdate();
    std::string log = ServiceLogText();
    size_t errors = 0;
    for (size_t at = log.find("(Code: 6)"); at != std::string::npos; at = log.find("(Code: 6)", at + 1))
        ++errors;
    EXPECT_EQ(errors, 3u) << log;
    // Ends as ready, like the unreachable host above, since a failed session does not clear the
    // updater's "all OK" state.
    EXPECT_EQ(m_events.ready, 1);
    EXPECT_EQ(m_events.waiting, 0);
}

TEST_F(CDownloaderTest, WaitsWhileTheNetworkIsDownUntilItReturnsOrTwoMinutesPass)
{
    Publish("1.0", "7z", true);
    platform::SetNetworkStateForTesting(false);
    StartUpdate();
    // Checked before the loop is pumped or the clock moved, so the listener must be told during
    // BeginUpdate itself.
    ASSERT_EQ(m_events.waiting, 1);
    EXPECT_TRUE(m_launcher->Updater()->IsWaitingForNetwork());
    // Minutes below the limit go by without a fetch or a try used.
    EXPECT_FALSE(AdvanceUntil([&] { return m_events.Ended(); }, 90, 10));
    EXPECT_TRUE(m_events.sizes.empty());

    platform::SetNetworkStateForTesting(true);
    // At most 5 more seconds pass, 95 in all, so the update ends because the network returned and
    // not because the limit was reached.
    ASSERT_TRUE(AdvanceUntil([&] { return m_events.Ended(); }, 5));
    EXPECT_EQ(m_events.ready, 1);
    EXPECT_FALSE(m_launcher->Updater()->IsWaitingForNetwork());
    EXPECT_TRUE(ReadWhole(EngineProgramPath()) == m_program) << "engine program differs";
    EXPECT_EQ(Started(), "1 7.7.7\n");

    // A network that does not come back: given up after two minutes, nothing started.
    FreshDownloaderFolder();
    m_launcher.reset();
    m_events = RecordingLauncherListener();
    platform::SetNetworkStateForTesting(false);
    StartUpdate();
    // Seven steps of 17 seconds make exactly 119, one second short of the limit, so the update
    // must still be waiting.
    EXPECT_FALSE(AdvanceUntil([&] { return m_events.Ended(); }, 119, 17));
    // Two further seconds bring the total to at most 121 and cross the limit.
    ASSERT_TRUE(AdvanceUntil([&] { return m_events.Ended(); }, 2));
    // Giving up on the network counts as a failure, unlike the session errors above, after which
    // the update still ends as ready.
    EXPECT_EQ(m_events.failed, 1);
    EXPECT_EQ(m_events.ready, 0);
    ExpectNothingUnpackedOrRun();
    EXPECT_NE(ServiceLogText().find("Patch Fail"), std::string::npos);
}

} // namespace
} // namespace qm::test
