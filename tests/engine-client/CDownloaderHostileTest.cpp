// The engine updater against a hostile or broken publisher server (or a man in the middle on plain
// http): whatever the server sends, the update ends in bounded time, nothing is written outside the
// downloader folder, and the engine program runs only from a package signed for exactly that file,
// version, size and content.

#include "engine-client/CDownloader.h"
#include "engine-client/CEngineLauncher.h"

#include "core/CDax.h"
#include "core/cpCMutex.h"
#include "engine-client/PackageSignature.h"
#include "engine-client/VerifyHash.h"
#include "net/nwCHttpClientExLayer.h"
#include "net/nwRegisterClasses.h"
#include "platform/NetworkState.h"
#include "settings/Settings.h"
#include "tests/engine-client/EngineTestSupport.h"
#include "tests/engine-client/TestArchives.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support/LoopWait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using Reply = FixtureHttpServer::Reply;

// Ready, failed and download-failed all raise one counter, because RunUpdate only has to learn
// that the update has stopped. How it ended is read afterwards from the service log and from what
// lies on disk.
class Events final : public ILauncherEventListener {
public:
    void OnEngineFileSize(const char*, int64_t) override {}
    void OnEngineFileProgress(const char*, int64_t) override {}
    void OnEngineReady() override { ++ended; }
    void OnEngineUpdateFailed() override { ++ended; }
    void OnEngineWaitingForNetwork() override {}
    void OnEngineDownloadFailed(int32_t) override { ++ended; }
    int ended = 0;
};

std::string Started()
{
    return ReadWhole(EngineProgramPath() + ".started");
}

// Where an escaping write would land: beside the downloader folder.
std::string Outside(const std::string& name)
{
    // DownloaderFolder() ends in a slash, so that slash is dropped first and rfind then finds the
    // parent's: "/a/b/" becomes "/a/b", then "/a/", and the name is appended to that.
    std::string folder = DownloaderFolder();
    folder.pop_back();
    return folder.substr(0, folder.rfind('/') + 1) + name;
}

class CDownloaderHostileTest : public ::testing::Test {
protected:
    // The order matters: the runtime is built on the lock, and the server must be started before
    // its address goes into the manifest variable.
    void SetUp() override
    {
        FreshDownloaderFolder();
        nwRegisterClasses();
        ASSERT_TRUE(m_lock.Create(KM_CLSID_MUTEX));
        m_dax = std::make_unique<CDax>(m_lock);
        ASSERT_TRUE(m_dax->IsRunning());
        ASSERT_TRUE(m_server.Start());
        ASSERT_TRUE(engine::GenerateSigningKey(m_key, m_publicKey));
        ::setenv(settings::kEnginePublicKeyVariable, m_publicKey.c_str(), 1);
        ::setenv(settings::kEngineManifestUrlVariable, m_server.Url("/m.xml").c_str(), 1);
        // The update waits while the network is down, so the state is fixed to up and the cases do
        // not depend on the machine they run on.
        platform::SetNetworkStateForTesting(true);
        // Short enough that the cases with a slow or endless header finish well inside RunUpdate's
        // wait.
        nwCHttpClientExLayer::SetHeaderDeadlineMs(400);
        m_program = ReadWhole(QM_TEST_ENGINE_PATH);
        ASSERT_FALSE(m_program.empty());
        m_package = MakeZip({{"tvDownload.exe", m_program, 0100755}});
    }
    void TearDown() override
    {
        // The launcher owns the updater, which works through the runtime and its lock, so it has
        // to go before m_dax.
        m_launcher.reset();
        m_dax.reset();
        m_server.Stop();
        ::unsetenv(settings::kEnginePublicKeyVariable);
        ::unsetenv(settings::kEngineManifestUrlVariable);
        // This state, the header deadline and the update limit are set through static calls and
        // outlive the fixture, so each is put back for the tests that follow.
        platform::SetNetworkStateForTesting(std::nullopt);
        nwCHttpClientExLayer::SetHeaderDeadlineMs(nwCHttpClientExLayer::kDefaultHeaderDeadlineMs);
        CDownloader::SetUpdateLimitMsForTesting(0);
    }

    // Builds a manifest whose engine entry comes first, with extra placed after it inside the same
    // file element. The hash attribute is left out when hash is empty. Nothing is escaped, so the
    // caller's text reaches the updater exactly as given.
    std::string Manifest(const std::string& version, const std::string& url, const std::string& hash = {},
                         const std::string& extra = {})
    {
        std::string entry = "<tvDownload.exe ver=\"" + version + "\" url=\"" + url + "\"";
        if (!hash.empty())
            entry += " hash=\"" + hash + "\"";
        return "<?xml version=\"1.0\"?><updater><file>" + entry + "/>" + extra + "</file></updater>";
    }

    // Makes a genuine signature with the publisher's key for exactly this name, version and
    // content. The replay cases use it with one of the three changed. A failure is reported with
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    std::string Signed(const std::string& name, const std::string& version, const std::string& package)
    {
        std::string signature;
        EXPECT_TRUE(engine::SignPackage(m_key, name, version, 1, "", package, signature));
        return signature;
    }

    // A good release: manifest version 1.0, the package at /e.zip with its signature.
    void PublishGood()
    {
        m_server.Route("/m.xml", Reply::Ok(Manifest("1.0", m_server.Url("/e.zip"))));
        m_server.Route("/e.zip", Reply::Ok(m_package));
        // The signature is served at the package address plus .sig and is made for the last part
        // of that address, so a case that moves the package must publish both under the new name.
        m_server.Route("/e.zip.sig", Reply::Ok(Signed("e.zip", "1.0", m_package)));
    }

    // A failed ASSERT in here returns only from this helper, so the checks in the test's loop
    // still run and report as well.
    void RunUpdate()
    {
        {
            // The launcher is built and the update begun under the lock the runtime was given. The
            // inner block ends before the wait, so the lock is free while the update runs.
            cpCLockGuard guard(m_lock.As<cpCMutex>());
            m_launcher = std::make_unique<CEngineLauncher>(&m_events);
            m_launcher->SetUpdater(std::make_unique<CDownloader>(m_launcher.get(), m_lock));
            m_launcher->Updater()->BeginUpdate();
        }
        // Well inside the generous limit: every case ends by its own rules or the update's time limit.
        ASSERT_TRUE(PumpUntil([&] { return m_events.ended > 0; }, 10000)) << ServiceLogText();
    }

    // Members are destroyed in reverse order, so the launcher goes before m_events, whose address
    // it was given, and the lock outlasts the runtime.
    kmSmartPtr m_lock;
    std::unique_ptr<CDax> m_dax;
    FixtureHttpServer m_server;
    std::string m_key;
    std::string m_publicKey;
    std::string m_program;
    std::string m_package;
    Events m_events;
    std::unique_ptr<CEngineLauncher> m_launcher;
};

TEST_F(CDownloaderHostileTest, WhateverTheServerSendsTheUpdateEndsAndRunsOnlyASignedEngine)
{
    // 1024 to the fourth power, as decimal text ready to stand in a Content-Length header.
    const std::string kTiB = "1099511627776";
    struct Case {
        const char* what;
        // Runs after PublishGood and replaces only the replies the case is about, so the rest of
        // the release stays valid and the expected failure has one cause.
        std::function<void()> serve; // changes the good release
        int runs; // 1: the engine program is unpacked and started; 0: not; -1: either
        const char* logged; // a text the service log must hold
    } cases[] = {
        {"the good release", [] {}, 1, "Patch Success"},
        {"manifest is not XML",
         [&] { m_server.Route("/m.xml", Reply::Ok(std::string("\x01\xff{not xml}\0\0<\0", 15))); }, 0, "(Code: 3)"},
        {"manifest nested without end",
         [&] {
             // 100,000 opening tags of 6 bytes make 600,000 bytes with no closing tag. A parser
             // that recursed once for each level would be at risk of running out of stack.
             std::string deep;
             for (int i = 0; i < 100000; ++i)
                 deep += "<file>";
             m_server.Route("/m.xml", Reply::Ok(deep));
         },
         0, "(Code: 3)"},
        {"manifest version empty", [&] { m_server.Route("/m.xml", Reply::Ok(Manifest("", m_server.Url("/e.zip")))); },
         0, "(Code: 3)"},
        {"manifest version longer than its buffer",
         [&] {
             // The signature is made for the same 300-digit version, so the length of the version
             // is the only thing wrong with this release.
             std::string version(300, '9');
             m_server.Route("/m.xml", Reply::Ok(Manifest(version, m_server.Url("/e.zip"))));
             m_server.Route("/e.zip.sig", Reply::Ok(Signed("e.zip", version, m_package)));
         },
         0, "(Code: 3)"},
        {"manifest far larger than a manifest",
         [&] {
             // The manifest is complete and is followed by 4 MiB of spaces, which XML allows after
             // the root element, so only the size can be the reason for refusing it.
             m_server.Route("/m.xml", Reply::Ok(Manifest("1.0", m_server.Url("/e.zip")) + std::string(4 << 20, ' ')));
         },
         0, "(Code: 4)"},
        {"manifest announces 1 TiB",
         [&] { m_server.Route("/m.xml", Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: " + kTiB + "\r\n\r\n<a>")); }, 0,
         "(Code: 4)"},
        {"manifest announces a negative size",
         [&] { m_server.Route("/m.xml", Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n<a>")); }, 0,
         "Session Error"},
        {"manifest cut after the header",
         [&] { m_server.Route("/m.xml", Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<upd")); }, 0,
         "(Code: 6)"},
        {"manifest header a byte a second",
         [&] {
             // With one byte sent each second, the 400 ms header deadline passes long before the
             // header is complete.
             m_server.Route(
                 "/m.xml",
                 Reply::Ok(Manifest("1.0", m_server.Url("/e.zip"))).InPieces(1, std::chrono::milliseconds(1000)));
         },
         0, "(Code: 5)"},
        {"manifest header without end", [&] { m_server.Route("/m.xml", Reply::EndlessHeaders()); }, 0, "Session Error"},
        {"manifest redirected elsewhere",
         [&] { m_server.Route("/m.xml", Reply::Redirect(302, "http://127.0.0.1:1/m.xml")); }, 0, "(Code: 4)"},
        {"1000 entries, names with ../ and /",
         [&] {
             std::string extra;
             // Each pass adds two elements, one with an encoded climb in its name and one with a
             // slash. The engine's own entry comes before them and must still be installed.
             for (int i = 0; i < 1000; ++i)
                 extra +=
                     "<..%2F..%2Fx" + std::to_string(i) + " url=\"" + m_server.Url("/e.zip") + "\"/><a/b url=\"x\"/>";
             m_server.Route("/m.xml", Reply::Ok(Manifest("1.0", m_server.Url("/e.zip"), "", extra)));
         },
         1, "Patch Success"},
        {"package URL is the manifest's own",
         [&] { m_server.Route("/m.xml", Reply::Ok(Manifest("1.0", m_server.Url("/m.xml")))); }, 0, "(Code: 3)"},
        {"package from file://",
         [&] { m_server.Route("/m.xml", Reply::Ok(Manifest("1.0", "file:///etc/passwd.zip"))); }, 0, "(Code: 3)"},
        {"package on a host that does not answer",
         [&] { m_server.Route("/m.xml", Reply::Ok(Manifest("1.0", "http://127.0.0.1:1/e.zip"))); }, 0, "(Code: 3)"},
        {"package announces 1 TiB",
         [&] { m_server.Route("/e.zip", Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: " + kTiB + "\r\n\r\nPK")); }, 0,
         "(Code: 4)"},
        {"package shorter than announced, then cut",
         [&] { m_server.Route("/e.zip", Reply::Ok(m_package).DropAfter(200)); }, 0, "(Code: 6)"},
        {"package longer than announced (the rest is not read)",
         [&] {
             // The announced length is the package's true size, with 1 MiB of other bytes behind
             // it. Had the reader kept any of those, the content would no longer match the
             // signature.
             m_server.Route("/e.zip",
                            Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_package.size()) +
                                       "\r\n\r\n" + m_package + std::string(1 << 20, 'x')));
         },
         1, "Patch Success"},
        {"package trickles a few bytes a second",
         [&] {
             // Data keeps arriving here, so watching for silence would not end the update; only
             // the limit on its whole length does. It is lowered to 1500 ms to keep the case
             // short.
             m_server.Route("/e.zip", Reply::Ok(m_package).Rate(500));
             CDownloader::SetUpdateLimitMsForTesting(1500);
         },
         0, "Update took too long"},
        {"package stalls mid-body",
         [&] {
             // After 300 bytes nothing more comes in, so the time limit has to act by itself and
             // cannot wait for the next piece of data.
             m_server.Route("/e.zip", Reply::Ok(m_package).StallAfter(300));
             CDownloader::SetUpdateLimitMsForTesting(1500);
         },
         0, "Update took too long"},
        {"signature is endless", [&] { m_server.Route("/e.zip.sig", Reply::Ok(std::string(8 << 20, 's'))); }, 0,
         "(Code: 4)"},
        {"signature replayed from another version",
         [&] { m_server.Route("/e.zip.sig", Reply::Ok(Signed("e.zip", "0.9", m_package))); }, 0,
         "Package signature bad"},
        {"signature replayed from another file name",
         [&] { m_server.Route("/e.zip.sig", Reply::Ok(Signed("other.zip", "1.0", m_package))); }, 0,
         "Package signature bad"},
        {"signature of another package",
         [&] {
             // Key, name and version are all right; only the signed content belongs to a different
             // archive.
             m_server.Route("/e.zip.sig", Reply::Ok(Signed("e.zip", "1.0", MakeZip({{"tvDownload.exe", "x"}}))));
         },
         0, "Package signature bad"},
        {"hash file longer than the digest list",
         [&] {
             m_server.Route("/m.xml", Reply::Ok(Manifest("1.0", m_server.Url("/e.zip"), m_server.Url("/e.md4"))));
             m_server.Route("/e.md4", Reply::Ok(BuildHashList(m_package.data(), int64_t(m_package.size())) + "x"));
         },
         0, "(Code: 4)"},
        {"hash file endless (the package is still checked by its signature)",
         [&] {
             // Compare the case above: a list one byte too long stops the update, while here the
             // error is logged under the hash address and the engine is still installed.
             m_server.Route("/m.xml", Reply::Ok(Manifest("1.0", m_server.Url("/e.zip"), m_server.Url("/e.md4"))));
             m_server.Route("/e.md4", Reply::Ok(std::string(8 << 20, 'h')));
         },
         1, "e.md4)(Code: 4)"},
        {"signed package that climbs out and links out",
         [&] {
             // The entries try a climb through "..", an absolute path, and a symbolic link (mode
             // 0120777) to the parent folder with a file written through it. The signature is
             // valid, so the unpacking itself must refuse them.
             std::string package = MakeSevenZip({{"tvDownload.exe", m_program, 0104755},
                                                 {"../escaped", "x"},
                                                 {"/tmp/../escaped-abs", "x"},
                                                 {"link", "", 0120777, Outside("")},
                                                 {"link/escaped-link", "x"}});
             m_server.Route("/m.xml", Reply::Ok(Manifest("1.0", m_server.Url("/e.7z"))));
             m_server.Route("/e.7z", Reply::Ok(package));
             m_server.Route("/e.7z.sig", Reply::Ok(Signed("e.7z", "1.0", package)));
         },
         -1, "e.7z)(Code: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshDownloaderFolder();
        m_launcher.reset();
        // Replaced only after the old launcher is gone, because that launcher held the address of
        // this object.
        m_events = Events();
        // Below RunUpdate's 10000 ms wait, so the updater's own limit ends a stuck case first. It
        // is set before serve, which may lower it further.
        CDownloader::SetUpdateLimitMsForTesting(8000);
        // Restores the three addresses of the good release, which an earlier case may have
        // spoiled.
        PublishGood();
        c.serve();
        RunUpdate();

        std::string log = ServiceLogText();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The case with -1 is left out: its engine entry comes before the bad ones, so it may or
        // may not have been unpacked when the archive is refused.
        if (c.runs >= 0) {
            EXPECT_EQ(Started(), c.runs ? "1 7.7.7\n" : "") << log;
            EXPECT_EQ(FileExists(EngineProgramPath()), c.runs == 1);
        }
        // Searched for beside the downloader folder, where a write through ".." or through the
        // packed link would land.
        for (const char* name : {"escaped", "escaped-abs", "escaped-link"})
            EXPECT_FALSE(FileExists(Outside(name))) << name;
    }
}

} // namespace
} // namespace qm::test
