// The engine downloader: against a scripted engine (the hand-over, every engine message, restarts and
// their limit, an engine port held by another user), and end to end with the real engine program,
// fetched from a signed release on nginx, downloading a job.

#include "engine-client/CEngineDownloader.h"

#include "core/CDax.h"
#include "core/cpCMutex.h"
#include "downloadlib/CJob.h"
#include "downloadlib/IJobDownloadEventListener.h"
#include "engine-client/CBinaryExecute_V3.h"
#include "engine-client/FileDigestReader.h"
#include "engine-client/PackageSignature.h"
#include "engine-client/SignedDocument.h"
#include "net/EngineProtocol.h"
#include "net/nwRegisterClasses.h"
#include "platform/NetworkState.h"
#include "platform/Process.h"
#include "platform/TextConversion.h"
#include "settings/Settings.h"
#include "tests/core/TestClock.h"
#include "tests/engine-client/EngineTestSupport.h"
#include "tests/support/CountedReads.h"
#include "tests/support/FakeEnginePeer.h"
#include "tests/support/ListenPort.h"
#include "tests/support/LoopWait.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace qm::test {
namespace {

// Stands in for the job manager the downloader reports to. Each callback only counts or appends,
// so a test can poll the result in a PumpUntil condition and compare whole sequences afterwards.
// File progress is dropped because no test here looks at it. Assigning a fresh object sets all
// counters back, as the held-port test does between its cases.
class RecordingManager final : public IJobDownloadEventListener {
public:
    void OnEngineFileSize(const char*, int64_t) override { ++fileSizes; }
    void OnEngineFileProgress(const char*, int64_t) override {}
    void OnEngineReady() override { ++ready; }
    void OnEngineUpdateFailed() override { ++updateFailed; }
    void OnEngineLost() override { ++lost; }
    void OnJobReturned(CJob* job) override { returned.push_back(job); }
    void OnPathDenied(int32_t kind) override { denied.push_back(kind); }
    void OnEngineStatus(int32_t value) override { states.push_back(value); }

    int fileSizes = 0;
    int ready = 0;
    int updateFailed = 0;
    int lost = 0;
    // Raw pointers compared by address only. The jobs belong to the fixture's m_jobs, which
    // outlives every comparison made in a test body.
    std::vector<CJob*> returned;
    std::vector<int32_t> denied;
    std::vector<int32_t> states;
};

// Every event a job raised, by job number.
std::map<int32_t, std::vector<int>>& Events()
{
    // The map lives as long as the process, so SetUp clears it. Otherwise job 1 of one test would
    // start with the events of job 1 of the test before.
    static std::map<int32_t, std::vector<int>> events;
    return events;
}

// The user value is the job number NewJob passes as the last argument of CJob, and that alone ties
// an event to its job. Events are appended in the order they are raised, which the signed-file
// test relies on to show that a file counts before its job.
int RecordEvent(int event, void*, int32_t user)
{
    Events()[user].push_back(event);
    return 0;
}

// Adds the result of each comparison as 0 or 1, so events {5, 7, 5} give 2 for event 5. A job that
// raised nothing yet gets an empty list from the map and counts 0, so a wait may start before the
// first event.
int Count(int32_t job, int event)
{
    int n = 0;
    for (int each : Events()[job])
        n += each == event;
    return n;
}

// Picks one message type out of the mixed list and keeps arrival order, so front() is the earliest
// of its kind and index i is the i-th one sent. The found messages are copies and stay valid after
// the list is gone.
template <class T>
std::vector<T> Of(const std::vector<nwEngine::ToEngineMessage>& messages)
{
    std::vector<T> found;
    for (const auto& message : messages)
        if (const T* one = std::get_if<T>(&message))
            found.push_back(*one);
    return found;
}

class EngineDownloaderTest : public ::testing::Test {
protected:
    // Prepares everything but the downloader itself. Tests call Create() on their own, so they can
    // still change variables, stop the scripted engine or add jobs first.
    void SetUp() override
    {
        FreshDownloaderFolder();
        Events().clear();
        nwRegisterClasses();
        // The lock is asked for by class id, so it comes after the class registration. CDax and
        // every downloader are then built on this same lock.
        ASSERT_TRUE(m_lock.Create(KM_CLSID_MUTEX));
        m_dax = std::make_unique<CDax>(m_lock);
        // Fixes the network as up, so no result depends on the machine the tests run on. The
        // network test switches this same value to play a loss and a return.
        platform::SetNetworkStateForTesting(true);
        // No manifest server: the update ends at once with nothing to start, and the downloader connects.
        ::setenv(settings::kEngineManifestUrlVariable, "http://127.0.0.1:1/ActiveX/update/VKR_updater.xml", 1);
        // The port of the scripted engine is known only once it has started, so the port variable
        // is set after this line, and both come before any Create().
        ASSERT_TRUE(m_engine.Start());
        ::setenv(settings::kEnginePortVariable, std::to_string(m_engine.Port()).c_str(), 1);
    }
    // Takes things down in the reverse order of their use. The downloader goes first because it
    // was given raw pointers to the jobs and a pointer to the manager, and it may still be
    // connected to the scripted engine.
    void TearDown() override
    {
        {
            // The inner scope holds the lock just for dropping the downloader and releases it
            // before the jobs, the peer and CDax go.
            cpCLockGuard guard(m_lock.As<cpCMutex>());
            m_downloader.reset();
        }
        m_jobs.clear();
        m_engine.Stop();
        m_dax.reset();
        ::unsetenv(settings::kEngineManifestUrlVariable);
        ::unsetenv(settings::kEnginePortVariable);
        ::unsetenv(settings::kEnginePublicKeyVariable);
        platform::SetNetworkStateForTesting(std::nullopt);
        // Tests with the real engine leave a process that does not end with the downloader. It is
        // asked to stop and given up to 5 seconds, so that the next test does not meet an engine
        // of this one.
        int pid = LastEngineProcessForTesting();
        if (ProcessExists(pid)) {
            ::kill(pid, SIGTERM);
            PumpUntil([&] { return !ProcessExists(pid); }, 5000);
        }
    }

    // Makes a job owned by m_jobs and returns a plain pointer that stays valid until TearDown,
    // since growing the vector moves only the unique_ptr. Jobs are never taken out of the list
    // during a test, so numbers run 1, 2, 3 without repeats. The number is also the event key and
    // the job key in engine messages.
    CJob* NewJob(const std::vector<std::string>& urls, const std::string& folder)
    {
        // The handle is a made-up value, 0x1001 for job 1, that points at no object. It only has
        // to differ from job to job and must not be dereferenced.
        int32_t number = int32_t(m_jobs.size()) + 1;
        auto job = std::make_unique<CJob>(reinterpret_cast<DownloadLibJob>(uintptr_t(0x1000 + number)), number, 0,
                                          &RecordEvent, number);
        // All files share one folder, and their order here is the order of the files in the
        // message to the engine and of the file index in the progress block.
        for (const std::string& url : urls)
            EXPECT_EQ(job->AddFile(url.c_str(), folder.c_str()), DLR_OK);
        m_jobs.push_back(std::move(job));
        return m_jobs.back().get();
    }

    // Builds the downloader under the shared lock, as it is dropped under it. Variables a test
    // changes have to be set before this call. A test that creates twice resets the first one
    // beforehand, because the assignment would otherwise build the new downloader while the old
    // one still lives.
    void Create()
    {
        cpCLockGuard guard(m_lock.As<cpCMutex>());
        m_downloader = std::make_unique<CEngineDownloader>(&m_manager, m_lock);
    }

    // Runs the loop until the downloader reports its connection, and returns false when the wait
    // runs out, so callers wrap it in an ASSERT.
    bool Connected()
    {
        return PumpUntil([&] { return m_downloader->IsConnected(); });
    }

    bool Send(const nwEngine::ToLibraryMessage& message) { return m_engine.Send(message); }

    // Members are built in this order and destroyed in reverse, so the clock is in place before
    // anything that may ask for the time and goes last. The unit is milliseconds: a test advances
    // by 1000 for a second.
    TestClock m_clock{1700000000000};
    kmSmartPtr m_lock;
    std::unique_ptr<CDax> m_dax;
    FakeEnginePeer m_engine;
    RecordingManager m_manager;
    std::vector<std::unique_ptr<CJob>> m_jobs;
    std::unique_ptr<CEngineDownloader> m_downloader;
};

// Plays one job from start to end with a scripted engine. The job is added before there is a
// connection and has to wait for it, then each engine message is checked by the event or the
// progress block it turns into.
TEST_F(EngineDownloaderTest, AJobIsHandedOverOnceConnectedAndItsMessagesBecomeJobEvents)
{
    Create();
    CJob* job = NewJob({"http://h/a/Setup.run", "http://h/a/data.pak"}, "/save/Quillmark");
    // Before the connection: accepted, nothing sent.
    EXPECT_EQ(m_downloader->AddJob(job), DLR_OK);
    // The count covers jobs handed to the engine, so a job that was accepted but still waits for
    // the connection is not in it.
    EXPECT_EQ(m_downloader->EngineJobCount(), 0u);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(m_manager.ready, 1);
    ASSERT_TRUE(PumpUntil([&] { return Of<nwEngine::Job>(m_engine.Received()).size() == 1; }));
    // One snapshot for the checks that follow, so the order and the counts are judged on the same
    // list even if more messages arrive.
    auto received = m_engine.Received();
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(std::holds_alternative<nwEngine::ServiceName>(received.front())); // first on the connection
    nwEngine::Job sent = Of<nwEngine::Job>(received).front();
    // The job key is the job's own number. The engine's number for the job comes back only with
    // JobAccepted.
    EXPECT_EQ(sent.jobKey, 1u);
    ASSERT_EQ(sent.files.size(), 2u);
    EXPECT_EQ(sent.files[0].folder, "/save/Quillmark/");
    EXPECT_EQ(sent.files[0].name, "Setup.run");
    EXPECT_EQ(sent.files[1].url, "http://h/a/data.pak");
    EXPECT_EQ(Of<nwEngine::JobMode>(received).size(), 1u);

    // Job key 1, the engine's own id 77, 2 files and 3000 bytes in total. Later messages carry
    // both the key and the id.
    ASSERT_TRUE(Send(nwEngine::JobAccepted{1, 77, 2, 3000}));
    ASSERT_TRUE(PumpUntil([&] { return Count(1, DLE_JOB_SIZE) == 1; }));
    nwEngine::JobProgress progress;
    progress.jobKey = 1;
    progress.engineJobId = 77;
    progress.fileCount = 2;
    progress.filesDone = 1;
    progress.totalBytes = 3000;
    progress.doneBytes = 1500;
    progress.rate = 500;
    progress.timeValue = 100;
    // The current file has 2000 bytes, 500 of them done, at 250 bytes per second. That gives 25
    // percent and (2000 - 500) / 250 = 6 seconds left.
    progress.entries.push_back(nwEngine::ProgressEntry{2000, 500, 250, 0, {}});
    ASSERT_TRUE(Send(progress));
    ASSERT_TRUE(PumpUntil([&] { return job->Progress().doneBytes == 1500; }));
    const DownloadLibJobProgress& block = job->Progress();
    // The whole job stands at 1500 of 3000 bytes, so 50 percent, and at 500 bytes per second the
    // other 1500 need 3 seconds.
    EXPECT_EQ(block.percent, 50);
    EXPECT_EQ(block.bytesPerSecond, 500);
    EXPECT_EQ(block.secondsLeft, 3);
    EXPECT_EQ(block.filePercent, 25);
    EXPECT_EQ(block.fileSecondsLeft, 6);
    // The index counts from zero: with one file done, the current file is number 1, the second in
    // the job, and its name is data.pak.
    EXPECT_EQ(block.fileIndex, 1);
    EXPECT_STREQ(block.fileName, "data.pak");

    // A file-done naming a file that is not the job's is ignored; the job's own counts.
    nwEngine::FileDone foreign;
    // Key, id and address all fit the job, and the path alone is wrong, so it has to be the path
    // that decides.
    foreign.jobKey = 1;
    foreign.engineJobId = 77;
    foreign.path = "/etc/evil.run";
    foreign.url = "http://h/a/Setup.run";
    ASSERT_TRUE(Send(foreign));
    nwEngine::FileDone done = foreign;
    done.path = "/save/Quillmark/Setup.run";
    ASSERT_TRUE(Send(done));
    // The foreign message went out first on the same connection, so once the job's own file has
    // counted, the foreign one has been dealt with too. The count of exactly one here and at the
    // end shows that it raised nothing.
    ASSERT_TRUE(PumpUntil([&] { return Count(1, DLE_FILE_DONE) == 1; }));
    DownloadLibFileDone record{};
    job->ReadFileDone(record);
    EXPECT_STREQ(record.text, "http://h/a/Setup.run,/save/Quillmark/Setup.run");

    // After key and id, the fourth value is the engine's error number and the fifth says whether
    // the job is given back. With both zero the job is complete, and the downloader lets go of it.
    ASSERT_TRUE(Send(nwEngine::JobFinished{1, 77, 0, 0, 0}));
    ASSERT_TRUE(PumpUntil([&] { return Count(1, DLE_JOB_DONE) == 1; }));
    EXPECT_FALSE(m_downloader->HoldsJob(job));
    EXPECT_EQ(Count(1, DLE_FILE_DONE), 1);

    // The service name goes out at once once the host names it.
    {
        cpCLockGuard guard(m_lock.As<cpCMutex>());
        m_downloader->ApplyServiceName();
    }
    // The first service name went out on connecting, so a second one in the list was sent by this
    // call on the connection already open.
    ASSERT_TRUE(PumpUntil([&] { return Of<nwEngine::ServiceName>(m_engine.Received()).size() == 2; }));
    EXPECT_EQ(Of<nwEngine::ServiceName>(m_engine.Received()).back().name, "quillmark");
}

// Puts four jobs on one connection and lets each end its own way: given back, rejected, failed
// with an engine error, and stopped by a resume question. One shared connection shows that a
// message touches only the job whose key it carries.
TEST_F(EngineDownloaderTest, GiveBackRejectionFailureResumeAndState)
{
    Create();
    ASSERT_TRUE(Connected());
    CJob* given = NewJob({"http://h/1.bin"}, "/save");
    CJob* rejected = NewJob({"http://h/2.bin"}, "/save");
    CJob* failed = NewJob({"http://h/3.bin"}, "/save");
    CJob* resumed = NewJob({"http://h/4.bin"}, "/save");
    for (CJob* job : {given, rejected, failed, resumed})
        ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
    ASSERT_EQ(m_downloader->EngineJobCount(), 4u);
    ASSERT_TRUE(PumpUntil([&] { return Of<nwEngine::Job>(m_engine.Received()).size() == 4; }));
    // The engine ids are 10 plus the key, so 11 to 14. They differ from the keys on purpose, so a
    // mix-up of the two would show in the answers below.
    for (uint32_t key = 1; key <= 4; ++key)
        ASSERT_TRUE(Send(nwEngine::JobAccepted{key, 10 + key, 1, 10}));

    ASSERT_TRUE(Send(nwEngine::JobFinished{1, 11, 0, 0, 1}));
    nwEngine::JobRejected rejection;
    rejection.jobKey = 2;
    rejection.reason = "folder cannot be written";
    ASSERT_TRUE(Send(rejection));
    ASSERT_TRUE(Send(nwEngine::JobFinished{3, 13, 0, 7, 0}));
    ASSERT_TRUE(Send(nwEngine::ResumeQuestion{4}));
    ASSERT_TRUE(Send(nwEngine::EngineState{2}));
    // The state and the resume question are sent last. Messages on one connection arrive in order,
    // so the three endings before them have been handled once both are seen.
    ASSERT_TRUE(PumpUntil([&] { return !m_manager.states.empty() && Count(4, DLE_RESUME_QUERY) == 1; }));

    // Given back: message 518, and the job manager takes it on.
    EXPECT_EQ(m_manager.returned, std::vector<CJob*>{given});
    // The caller supplies the text buffer and must set the pointer before ReadMessage. The same
    // buffer serves all three jobs, so the text has to be compared before the next read overwrites
    // it.
    DownloadLibJobMessage message{};
    char text[128] = {};
    message.text = text;
    given->ReadMessage(message);
    EXPECT_EQ(message.code, DLM_JOB_RETURNED);
    // Rejected: 517 with the engine's text.
    rejected->ReadMessage(message);
    EXPECT_EQ(message.code, DLM_FAILED);
    EXPECT_STREQ(text, "folder cannot be written");
    // Finished with an error and not given back: a failure, never a completed job.
    failed->ReadMessage(message);
    EXPECT_EQ(message.code, DLM_FAILED);
    EXPECT_EQ(Count(3, DLE_JOB_DONE), 0);
    // Both failures leave the line the hosts name the cause from.
    std::string log = ServiceLogText();
    // The cause line names the folder and then the engine's own text when it sent one. For a bare
    // error number it gives a fixed sentence with the number in brackets, here 7.
    EXPECT_NE(log.find("Cause: download into /save/: folder cannot be written"), std::string::npos) << log;
    EXPECT_NE(log.find("Cause: download into /save/: the engine could not finish the job (engine error 7)"),
              std::string::npos)
        << log;
    for (CJob* job : {given, rejected, failed})
        EXPECT_FALSE(m_downloader->HoldsJob(job));
    EXPECT_EQ(m_manager.states, std::vector<int32_t>{2});

    // The host's answer to the resume question reaches the engine.
    EXPECT_EQ(m_downloader->SetResumeAnswer(resumed, 1), DLR_OK);
    ASSERT_TRUE(PumpUntil([&] { return Of<nwEngine::ResumeAnswer>(m_engine.Received()).size() == 1; }));
    nwEngine::ResumeAnswer answer = Of<nwEngine::ResumeAnswer>(m_engine.Received()).front();
    EXPECT_EQ(answer.jobKey, 4u);
    // 14 is the id from the JobAccepted message for key 4, so the downloader has to remember it to
    // address its answer.
    EXPECT_EQ(answer.engineJobId, 14u);
    EXPECT_EQ(answer.answer, 1);

    // Removing the job removes it at the engine.
    EXPECT_EQ(m_downloader->RemoveJob(resumed), DLR_OK);
    ASSERT_TRUE(PumpUntil([&] { return Of<nwEngine::RemoveJob>(m_engine.Received()).size() == 1; }));
    EXPECT_EQ(Of<nwEngine::RemoveJob>(m_engine.Received()).front().engineJobId, 14u);
}

// The job's file records carry each file's measured size, and a file the engine calls done counts only
// when the file on disk has that size: anything else fails the job, which then never completes.
TEST_F(EngineDownloaderTest, ASecondPathCountsOnlyInsideTheJobsFolder)
{
    TempDir dir;
    const std::string folder = dir.Path("save") + "/";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    // The first path has to name a real file in the job's folder, so that the file itself counts
    // in every case and only the second path decides the difference.
    ASSERT_TRUE(std::ofstream(folder + "a.bin") << "a");
    // The flag says whether the second path may appear in the job's record. The refused ones start
    // with the folder's text yet name the folder itself or something above it, so comparing the
    // beginning of the path is not enough. The last one lies outside altogether.
    const std::pair<std::string, bool> cases[] = {
        {folder + "setup.run", true}, {folder + "..", false},   {folder + "sub/..", false},
        {folder + ".", false},        {folder + "../x", false}, {dir.Path("elsewhere"), false},
    };
    Create();
    ASSERT_TRUE(Connected());
    std::vector<CJob*> jobs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        jobs.push_back(NewJob({"http://h/a.bin"}, folder));
        ASSERT_EQ(m_downloader->AddJob(jobs.back()), DLR_OK);
    }
    ASSERT_TRUE(PumpUntil([&] { return Of<nwEngine::Job>(m_engine.Received()).size() == std::size(cases); }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const uint32_t key = uint32_t(jobs[i]->Number());
        ASSERT_TRUE(Send(nwEngine::JobAccepted{key, 100 + key, 1, 1}));
        nwEngine::FileDoneEx done;
        done.jobKey = key;
        done.engineJobId = 100 + key;
        done.path = folder + "a.bin";
        done.secondPath = cases[i].first;
        done.url = "http://h/a.bin";
        ASSERT_TRUE(Send(done));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        int32_t user = jobs[i]->Number();
        // The file counts in all six cases. A bad second path is left out of the record and does
        // not fail the file or the job.
        ASSERT_TRUE(PumpUntil([&] { return Count(user, DLE_FILE_DONE) == 1; })) << ServiceLogText();
        DownloadLibFileDone record{};
        jobs[i]->ReadFileDone(record);
        std::string text = record.text;
        // Expects the second path in the text, and the text to be more than the plain address and
        // first path, exactly when the case allows it.
        EXPECT_EQ(text.find(cases[i].first) != std::string::npos && text != "http://h/a.bin," + folder + "a.bin",
                  cases[i].second)
            << text;
    }
}

// Each case is a job with one file, a size written into its record and something on disk. The
// engine reports the file done and the job finished without error every time, so the check of the
// file alone decides between a completed and a failed job.
TEST_F(EngineDownloaderTest, AFileDoneCountsOnlyAtTheMeasuredSize)
{
    TempDir dir;
    const std::string folder = dir.Path("save") + "/";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    // Exactly 100 bytes, the measured size, so the link case cannot be refused for the size of its
    // target. It is refused because it is a link.
    ASSERT_TRUE(std::ofstream(dir.Path("elsewhere")) << std::string(100, 'e'));
    struct Case {
        const char* name;
        int64_t measured; // -1: not measured
        std::string onDisk; // "link": a link to a file of the measured size
        bool counted;
    };
    const Case cases[] = {
        {"the measured size", 100, std::string(100, 'a'), true},
        {"shorter than measured", 100, std::string(40, 'a'), false},
        {"longer than measured", 100, std::string(140, 'a'), false},
        {"no file at all", 100, "", false},
        {"a link to a file of that size", 100, "link", false},
        {"not measured", -1, std::string(7, 'a'), true},
    };
    Create();
    ASSERT_TRUE(Connected());
    std::vector<CJob*> jobs;
    for (const Case& c : cases) {
        // The loop variable is a reference into the array, so its distance from the start is the
        // case number. The files are f0.bin to f5.bin, and the later loops find the job and the
        // name the same way.
        const std::string name = "f" + std::to_string(&c - cases) + ".bin";
        CJob* job = NewJob({"http://h/" + name}, folder);
        // Written straight into the record before AddJob, because the size also travels to the
        // engine in the job message, where -1 stands for not measured.
        job->Files().front()->checkedSize = c.measured;
        if (c.onDisk == "link") {
            std::filesystem::create_symlink(dir.Path("elsewhere"), folder + name);
        } else if (!c.onDisk.empty()) {
            // An empty text means that no file is made at all, not an empty file.
            ASSERT_TRUE(std::ofstream(folder + name) << c.onDisk);
        }
        ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
        jobs.push_back(job);
    }
    ASSERT_TRUE(PumpUntil([&] { return Of<nwEngine::Job>(m_engine.Received()).size() == std::size(cases); }));
    std::vector<nwEngine::Job> sent = Of<nwEngine::Job>(m_engine.Received());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t key = uint32_t(jobs[size_t(&c - cases)]->Number());
        const nwEngine::Job& description = sent[size_t(&c - cases)];
        ASSERT_EQ(description.files.size(), 1u);
        EXPECT_EQ(description.files[0].size, c.measured);
        // The total is unsigned, so -1 is raised to 0 first. Converted as it is, it would become
        // the largest 64-bit number.
        ASSERT_TRUE(Send(nwEngine::JobAccepted{key, 100 + key, 1, uint64_t(std::max<int64_t>(c.measured, 0))}));
        nwEngine::FileDone done;
        done.jobKey = key;
        done.engineJobId = 100 + key;
        done.path = folder + "f" + std::to_string(&c - cases) + ".bin";
        done.url = "http://h/f" + std::to_string(&c - cases) + ".bin";
        ASSERT_TRUE(Send(done));
        // Sent for the refused files as well. The engine calling the job finished must not
        // complete a job whose file has just failed the check.
        ASSERT_TRUE(Send(nwEngine::JobFinished{key, 100 + key, 0, 0, 0}));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CJob* job = jobs[size_t(&c - cases)];
        int32_t user = job->Number();
        if (c.counted) {
            ASSERT_TRUE(PumpUntil([&] { return Count(user, DLE_JOB_DONE) == 1; }));
            EXPECT_EQ(Count(user, DLE_FILE_DONE), 1);
            continue;
        }
        ASSERT_TRUE(PumpUntil([&] { return Count(user, DLE_JOB_MESSAGE) >= 1; }));
        DownloadLibJobMessage message{};
        char text[128] = {};
        message.text = text;
        job->ReadMessage(message);
        EXPECT_EQ(message.code, DLM_FAILED);
        // For a failed file the message text is its address, which tells the host which file of
        // the job it was.
        EXPECT_EQ(std::string(text), "http://h/f" + std::to_string(&c - cases) + ".bin");
        EXPECT_EQ(Count(user, DLE_FILE_DONE), 0);
        EXPECT_EQ(Count(user, DLE_JOB_DONE), 0);
        EXPECT_FALSE(m_downloader->HoldsJob(job));
    }
    // Each failed job was taken off the engine.
    EXPECT_TRUE(PumpUntil([&] { return Of<nwEngine::RemoveJob>(m_engine.Received()).size() == 4; }));
}

// Holds every signed-file read back until opened, so a test sees what happens while one runs.
class ReadGate {
public:
    // Installs a hook that blocks the reading thread until Open(). The hook captures this object,
    // so it must not stay installed after the object is gone.
    ReadGate()
    {
        qm::engine::FileDigestReader::SetReadGateForTesting([this](const std::string&) {
            std::unique_lock<std::mutex> hold(m_mutex);
            // The wait rechecks the flag, so a wakeup without cause does not let a read through,
            // and a read that starts after Open() does not wait at all.
            m_wake.wait(hold, [this] { return m_open; });
        });
    }
    // Opens first, so that a read still waiting in the hook can go on, and only then takes the
    // hook away. This also runs when a failed ASSERT leaves the test early, so no reader stays
    // blocked while TearDown drops the downloader.
    ~ReadGate()
    {
        Open();
        qm::engine::FileDigestReader::SetReadGateForTesting(nullptr);
    }
    // The gate never closes again. One call lets every waiting read and all later ones through.
    void Open()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_open = true;
        m_wake.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_open = false;
};

// A verified file the engine calls done counts only once its read, off the worker, matches what was
// signed; the job ends after its files' checks, and a job ended meanwhile is never touched by its check.
TEST_F(EngineDownloaderTest, SignedFilesAreReadOffTheWorkerBeforeTheyOrTheirJobCount)
{
    TempDir dir;
    const std::string folder = dir.Path("save") + "/";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    struct Case {
        const char* name;
        std::string onDisk;
        std::string signedBytes;
        int32_t earlierMismatches;
        bool endedWhileRead; // the host stops the job while its file is read
    };
    // A first mismatch sends the job back to be fetched once more, and a second one fails it. The
    // third case begins with one mismatch already recorded and so reaches the second step at once.
    const Case cases[] = {
        {"as signed", "good bytes", "good bytes", 0, false},
        {"tampered: fetched once more", "evil bytes", "good bytes", 0, false},
        {"tampered twice: failed", "evil bytes", "good bytes", 1, false},
        {"stopped while read", "good bytes", "good bytes", 0, true},
    };
    ReadGate gate;
    Create();
    ASSERT_TRUE(Connected());
    std::vector<CJob*> jobs;
    for (const Case& c : cases) {
        const std::string name = "f" + std::to_string(&c - cases) + ".bin";
        CJob* job = NewJob({"http://h/" + name}, folder);
        JobFileRecord& file = *job->Files().front();
        // The size is taken from the bytes on disk, so the size check passes. Both texts are 10
        // bytes long, which leaves the digest as the one thing that can tell them apart.
        file.checkedSize = int64_t(c.onDisk.size());
        file.verify = true;
        auto expected = std::make_shared<SignedFileExpectation>();
        expected->entry = name;
        expected->size = int64_t(c.signedBytes.size());
        expected->sha256 = qm::engine::Sha256Of(c.signedBytes);
        file.signedFile = expected;
        file.mismatches = c.earlierMismatches;
        ASSERT_TRUE(std::ofstream(folder + name) << c.onDisk);
        ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
        jobs.push_back(job);
    }
    ASSERT_TRUE(PumpUntil([&] { return Of<nwEngine::Job>(m_engine.Received()).size() == std::size(cases); }));
    for (const Case& c : cases) {
        const uint32_t key = uint32_t(jobs[size_t(&c - cases)]->Number());
        ASSERT_TRUE(Send(nwEngine::JobAccepted{key, 100 + key, 1, c.onDisk.size()}));
        nwEngine::FileDone done;
        done.jobKey = key;
        done.engineJobId = 100 + key;
        done.path = folder + "f" + std::to_string(&c - cases) + ".bin";
        ASSERT_TRUE(Send(done));
        ASSERT_TRUE(Send(nwEngine::JobFinished{key, 100 + key, 0, 0, 0}));
    }
    // A message after them all: once it arrived, the worker went on past every file-done and finish.
    ASSERT_TRUE(Send(nwEngine::EngineState{2}));
    ASSERT_TRUE(PumpUntil([&] { return !m_manager.states.empty(); }));
    // The gate is still shut, so every file has a check waiting and nothing has counted. The
    // finish messages have arrived already, and the downloader has to keep those jobs until their
    // checks are through.
    EXPECT_EQ(m_downloader->SignedChecksPending(), std::size(cases));
    for (CJob* job : jobs) {
        EXPECT_EQ(Count(job->Number(), DLE_FILE_DONE), 0);
        EXPECT_EQ(Count(job->Number(), DLE_JOB_DONE), 0);
        EXPECT_TRUE(m_downloader->HoldsJob(job));
    }
    // The job is removed while its check is still waiting, so the check ends after its job and has
    // to find that there is nothing left to report to.
    for (const Case& c : cases)
        if (c.endedWhileRead)
            m_downloader->RemoveJob(jobs[size_t(&c - cases)]);
    gate.Open();
    // Waits for both counts. The checks can be through while a job is not yet let go, and the jobs
    // are looked at only after both have happened.
    ASSERT_TRUE(
        PumpUntil([&] { return m_downloader->SignedChecksPending() == 0 && m_downloader->EngineJobCount() == 0; }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CJob* job = jobs[size_t(&c - cases)];
        const int32_t user = job->Number();
        const std::string path = folder + "f" + std::to_string(&c - cases) + ".bin";
        const bool matches = c.onDisk == c.signedBytes;
        const bool returned = std::count(m_manager.returned.begin(), m_manager.returned.end(), job) == 1;
        // A file that does not match is deleted. The file of the stopped job matches, so it stays
        // on disk although it never counted.
        EXPECT_EQ(std::filesystem::exists(path), matches);
        if (c.endedWhileRead) {
            EXPECT_EQ(Count(user, DLE_FILE_DONE), 0);
            EXPECT_EQ(Count(user, DLE_JOB_DONE), 0);
            EXPECT_FALSE(returned);
        } else if (matches) {
            ASSERT_TRUE(PumpUntil([&] { return Count(user, DLE_JOB_DONE) == 1; }));
            const std::vector<int>& events = Events()[user];
            auto fileDone = std::find(events.begin(), events.end(), DLE_FILE_DONE);
            // Compares positions in the order the events were raised: the file has to be reported
            // before the job is.
            EXPECT_LT(fileDone - events.begin(),
                      std::find(events.begin(), events.end(), DLE_JOB_DONE) - events.begin());
        } else {
            EXPECT_EQ(Count(user, DLE_FILE_DONE), 0);
            EXPECT_EQ(Count(user, DLE_JOB_DONE), 0);
            // Returned means handed back through OnJobReturned. That happens at the first mismatch
            // only. With one recorded before, the count goes from 1 to 2 and the job fails.
            EXPECT_EQ(returned, c.earlierMismatches == 0);
            EXPECT_EQ(job->Files().front()->mismatches, c.earlierMismatches + 1);
            DownloadLibJobMessage message{};
            char text[128] = {};
            message.text = text;
            job->ReadMessage(message);
            EXPECT_EQ(message.code, c.earlierMismatches > 0 ? DLM_FAILED : DLM_JOB_RETURNED);
        }
        EXPECT_FALSE(m_downloader->HoldsJob(job));
    }
}

// The pieces digest the engine left on a file it finished answers for it, against a version 2 list,
// while the file is as the engine left it: no read. Anything else is read once.
TEST_F(EngineDownloaderTest, AFileTheEngineVouchesForIsCheckedWithoutAReadWhileItIsUnchanged)
{
    TempDir dir;
    const std::string folder = dir.Path("save") + "/";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    const std::string good = "good bytes";
    // Under one piece, the pieces digest is the digest of the one piece's digest.
    auto piecesOf = [](const std::string& bytes) {
        // The second digest is taken over the raw bytes of the first, not over its hex text. Hex
        // is used only for the value stored in the file attribute.
        qm::engine::Sha256Digest piece = qm::engine::Sha256Of(bytes);
        return qm::engine::Sha256Of(std::string(piece.begin(), piece.end()));
    };
    struct Case {
        const char* name;
        bool piecesSigned; // a version 2 list
        std::string vouchedFor; // the bytes whose pieces digest the attribute holds
        bool touched; // after the engine noted the file
        bool read;
        bool counted;
    };
    // The second case holds the right bytes on disk but a wrong digest in the attribute. It is
    // refused without a read, which proves that the answer really came from the attribute.
    const Case cases[] = {
        {"vouched for", true, good, false, false, true},
        {"vouched for as other bytes", true, "evil bytes", false, false, false},
        {"touched since", true, good, true, true, true},
        {"a version 1 list", false, good, false, true, true},
    };
    // Counts the reads of each path from here on, so it has to exist before the first check can
    // run.
    CountedReads reads;
    Create();
    ASSERT_TRUE(Connected());
    std::vector<CJob*> jobs;
    for (const Case& c : cases) {
        const std::string name = "f" + std::to_string(&c - cases) + ".bin";
        const std::string path = folder + name;
        ASSERT_TRUE(std::ofstream(path) << good);
        // An old time, so the touch below changes it even within one tick of the clock.
        timespec old[2] = {{946684800, 0}, {946684800, 0}};
        // Set after the file is written, since writing would move the time again. Storing the
        // attributes afterwards leaves the modification time alone, so the file still fits its
        // noted identity.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        const std::string pieces = qm::engine::ToHex(piecesOf(c.vouchedFor));
        // The identity is the size and the modification time in nanoseconds, here 10
        // 946684800000000000. It has to describe the same time as the one set above, or every case
        // would count as touched.
        const std::string identity = std::to_string(good.size()) + " 946684800000000000";
        if (::setxattr(path.c_str(), nwEngine::kPiecesDigestAttribute, pieces.data(), pieces.size(), 0) != 0 ||
            ::setxattr(path.c_str(), nwEngine::kIdentityAttribute, identity.data(), identity.size(), 0) != 0)
            GTEST_SKIP() << "this file system refuses user attributes";
        if (c.touched) {
            // A null time means now. The bytes stay the same and only the time moves away from the
            // noted identity, so the file is read once and still passes.
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
        }
        CJob* job = NewJob({"http://h/" + name}, folder);
        JobFileRecord& file = *job->Files().front();
        file.checkedSize = int64_t(good.size());
        file.verify = true;
        auto expected = std::make_shared<SignedFileExpectation>();
        expected->entry = name;
        expected->size = int64_t(good.size());
        expected->sha256 = qm::engine::Sha256Of(good);
        // Without a signed pieces digest there is nothing to hold the attribute against, so the
        // whole file has to be read for its plain digest.
        if (c.piecesSigned)
            expected->pieces = piecesOf(good);
        file.signedFile = expected;
        ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
        jobs.push_back(job);
    }
    ASSERT_TRUE(PumpUntil([&] { return Of<nwEngine::Job>(m_engine.Received()).size() == std::size(cases); }));
    for (const Case& c : cases) {
        const uint32_t key = uint32_t(jobs[size_t(&c - cases)]->Number());
        ASSERT_TRUE(Send(nwEngine::JobAccepted{key, 100 + key, 1, good.size()}));
        nwEngine::FileDone done;
        done.jobKey = key;
        done.engineJobId = 100 + key;
        done.path = folder + "f" + std::to_string(&c - cases) + ".bin";
        ASSERT_TRUE(Send(done));
        ASSERT_TRUE(Send(nwEngine::JobFinished{key, 100 + key, 0, 0, 0}));
    }
    ASSERT_TRUE(
        PumpUntil([&] { return m_downloader->SignedChecksPending() == 0 && m_downloader->EngineJobCount() == 0; }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CJob* job = jobs[size_t(&c - cases)];
        const std::string path = folder + "f" + std::to_string(&c - cases) + ".bin";
        // The exact number matters: a file that needs a read is read once, not twice, and a
        // vouched-for file is not read at all.
        EXPECT_EQ(reads.Of(path), c.read ? 1 : 0);
        EXPECT_EQ(std::filesystem::exists(path), c.counted);
        if (c.counted) {
            ASSERT_TRUE(PumpUntil([&] { return Count(job->Number(), DLE_JOB_DONE) == 1; }));
            EXPECT_EQ(Count(job->Number(), DLE_FILE_DONE), 1);
        } else {
            // A mismatch as any other: deleted, and the job goes the direct way to fetch it once more.
            EXPECT_EQ(Count(job->Number(), DLE_FILE_DONE), 0);
            EXPECT_EQ(job->Files().front()->mismatches, 1);
            EXPECT_EQ(std::count(m_manager.returned.begin(), m_manager.returned.end(), job), 1);
        }
    }
}

// Dropping the downloader while a large signed file is read ends the read and leaves nothing behind.
TEST_F(EngineDownloaderTest, ADownloaderDroppedWhileAFileIsReadStopsTheRead)
{
    TempDir dir;
    const std::string path = dir.Path("big.bin");
    {
        // The stream closes at the end of this scope, so the file exists and nobody holds it open
        // when it is resized.
        std::ofstream out(path);
        ASSERT_TRUE(out);
    }
    // 4 GiB take long enough to read that the check is still at work when the downloader is
    // dropped.
    std::filesystem::resize_file(path, int64_t(4) << 30); // sparse: no disk used
    Create();
    ASSERT_TRUE(Connected());
    CJob* job = NewJob({"http://h/big.bin"}, dir.Path(""));
    JobFileRecord& file = *job->Files().front();
    file.verify = true;
    // The expectation keeps its default values, because the read is meant to be cut short before
    // there is a result to compare.
    file.signedFile = std::make_shared<SignedFileExpectation>();
    ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
    ASSERT_TRUE(PumpUntil([&] { return Of<nwEngine::Job>(m_engine.Received()).size() == 1; }));
    nwEngine::FileDone done;
    done.jobKey = uint32_t(job->Number());
    done.engineJobId = 7;
    done.path = path;
    // The job has to be accepted under id 7 before the file message that carries the same id.
    ASSERT_TRUE(Send(nwEngine::JobAccepted{done.jobKey, 7, 1, 0}));
    ASSERT_TRUE(Send(done));
    ASSERT_TRUE(PumpUntil([&] { return m_downloader->SignedChecksPending() == 1; }));
    {
        // The drop happens under the lock, as everywhere in this fixture, while the check is
        // pending. It has to return without waiting for the whole file to be read.
        cpCLockGuard guard(m_lock.As<cpCMutex>());
        m_downloader.reset();
    }
    // A read that was cut off is no mismatch. A mismatch would delete the file, as the test with
    // tampered files shows, so the file still being there proves that no verdict was passed.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(Count(job->Number(), DLE_FILE_DONE), 0);
}

// An engine that stops answering during a job is given up after the silence limit; a question waiting
// for the host's answer is no silence, and a file that still grows is a sign of life.
TEST_F(EngineDownloaderTest, AnEngineSilentDuringAJobIsGivenUp)
{
    ::setenv(settings::kEngineSilenceVariable, "5000", 1);
    TempDir dir;
    const std::string folder = dir.Path("save") + "/";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    Create();
    ASSERT_TRUE(Connected());
    CJob* job = NewJob({"http://h/a.bin"}, folder);
    ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
    ASSERT_TRUE(PumpUntil([&] { return Of<nwEngine::Job>(m_engine.Received()).size() == 1; }));
    ASSERT_TRUE(Send(nwEngine::JobAccepted{1, 9, 1, 100}));
    ASSERT_TRUE(PumpUntil([&] { return Count(1, DLE_JOB_SIZE) == 1; }));
    // A second at a time, each seen by a tick of the timers (a bigger step counts as a clock jump).
    auto pass = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            TestClock::Advance(1000);
            PumpFor(150);
        }
    };

    ASSERT_TRUE(Send(nwEngine::ResumeQuestion{1}));
    ASSERT_TRUE(PumpUntil([&] { return Count(1, DLE_RESUME_QUERY) == 1; }));
    // 8 seconds without a message are more than the limit of 5, but the open question stops the
    // silence from counting.
    pass(8);
    EXPECT_EQ(m_manager.lost, 0) << "a question waiting for the host is no silence";
    EXPECT_EQ(m_downloader->SetResumeAnswer(job, 1), DLR_OK);
    // 3 seconds after the answer are still under the limit.
    pass(3);
    // The partial file grows: the engine lives though it says nothing.
    ASSERT_TRUE(std::ofstream(folder + "a.bin.qmpart") << "some bytes");
    // 7 seconds have now passed since the answer, but only 4 since the partial file appeared, so
    // the growth must have started the count again.
    pass(4);
    EXPECT_EQ(m_manager.lost, 0);
    // Now 8 seconds since the last growth, with no question open and no message, so the limit of 5
    // is passed and the engine is given up.
    pass(4);
    ::unsetenv(settings::kEngineSilenceVariable);
    ASSERT_EQ(m_manager.lost, 1) << ServiceLogText();
    EXPECT_NE(ServiceLogText().find("[TessloadLib] Engine silent for 5 s during a job"), std::string::npos)
        << ServiceLogText();
    EXPECT_EQ(m_downloader->EngineJobCount(), 0u);
}

// Switches the network state and expects one message to the job for each change, with
// NetworkLost() following it.
TEST_F(EngineDownloaderTest, ALostNetworkAndItsReturnAreToldToTheJobs)
{
    Create();
    ASSERT_TRUE(Connected());
    CJob* job = NewJob({"http://h/1.bin"}, "/save");
    ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
    // Empties the job's message queue and returns the codes in order. DLM_NONE marks the end of
    // the queue. Only the codes matter here, so no text buffer is set.
    auto messages = [&] {
        std::vector<int32_t> codes;
        DownloadLibJobMessage message{};
        while (true) {
            job->ReadMessage(message);
            if (message.code == DLM_NONE)
                break;
            codes.push_back(message.code);
        }
        return codes;
    };
    // A second at a time, each given a few of the runtime's ticks (a bigger jump only reschedules them).
    std::vector<int32_t> seen;
    auto untilMessage = [&] {
        // Up to 20 simulated seconds, each with at most 250 ms of real time to react. A second
        // without a message is no failure, the next one is simply tried, so the result of
        // PumpUntil is not looked at.
        for (int second = 0; second < 20 && seen.empty(); ++second) {
            TestClock::Advance(1000);
            PumpUntil(
                [&] {
                    for (int32_t code : messages())
                        seen.push_back(code);
                    return !seen.empty();
                },
                250);
        }
        return !seen.empty();
    };
    // The once-a-second poll sees the network go and come back.
    platform::SetNetworkStateForTesting(false);
    ASSERT_TRUE(untilMessage());
    EXPECT_EQ(seen, std::vector<int32_t>{DLM_NETWORK_LOST});
    EXPECT_EQ(m_downloader->NetworkLost(), 1);

    platform::SetNetworkStateForTesting(true);
    // The helper returns at once when something has been seen already, so the earlier code has to
    // go before the next wait.
    seen.clear();
    ASSERT_TRUE(untilMessage());
    EXPECT_EQ(seen, std::vector<int32_t>{DLM_NETWORK_BACK});
    EXPECT_EQ(m_downloader->NetworkLost(), 0);
}

TEST_F(EngineDownloaderTest, SixShortConnectionsGiveUpALastingOneResetsTheCount)
{
    Create();
    CJob* job = NewJob({"http://h/1.bin"}, "/save");
    ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
    // Connection n is up on both sides and the job was handed over on it.
    auto handedOver = [&](int n) {
        // The received list runs on across connections, so n job messages mean that the job was
        // sent once on each of them. Waiting for all three conditions keeps the next close from
        // hitting a connection still being set up.
        return PumpUntil([&] {
            return m_engine.Connections() == n && m_downloader->IsConnected() &&
                   int(Of<nwEngine::Job>(m_engine.Received()).size()) == n;
        });
    };
    // A connection that lasts more than 30 s starts the count afresh.
    ASSERT_TRUE(handedOver(1));
    // 31 seconds, just past the limit, so this connection counts as a lasting one.
    TestClock::Advance(31000);
    m_engine.CloseConnection();
    ASSERT_TRUE(handedOver(2)) << ServiceLogText();
    // The second connection is start 1 of a new count, not start 2 of the old one.
    EXPECT_EQ(m_downloader->StartCount(), 1);
    // Then closes within seconds of each connect: the sixth start is the last.
    for (int start = 1; start < CEngineDownloader::kMaxStarts; ++start) {
        // The clock does not move here, so each of these connections is a short one. The loop
        // brings connections 3 to 7, which are starts 2 to 6.
        m_engine.CloseConnection();
        ASSERT_TRUE(handedOver(start + 2)) << "start " << start;
    }
    EXPECT_EQ(m_downloader->StartCount(), CEngineDownloader::kMaxStarts);
    EXPECT_EQ(m_manager.lost, 0);
    m_engine.CloseConnection();
    ASSERT_TRUE(PumpUntil([&] { return m_manager.lost == 1; }));
    std::string log = ServiceLogText();
    EXPECT_NE(log.find("[TessloadLib] localClosed()"), std::string::npos);
    EXPECT_NE(log.find("[TessloadLib] CEngineDownloader MaxTry Over"), std::string::npos);
    PumpFor(200);
    // The first connection and the six starts after it make 7. The short pumping before this gives
    // an unwanted eighth attempt the time to show up.
    EXPECT_EQ(m_engine.Connections(), 7);
}

// The update gets as far as a properly signed package and then fails to unpack it. The scripted
// engine is listening all the while, so a downloader that connected in spite of the failure would
// be noticed.
TEST_F(EngineDownloaderTest, APackageThatCannotBeUnpackedDropsTheEngine)
{
    // A signed package of no known archive type ends the update with "download failed".
    std::string privateKey;
    std::string publicKey;
    ASSERT_TRUE(engine::GenerateSigningKey(privateKey, publicKey));
    ::setenv(settings::kEnginePublicKeyVariable, publicKey.c_str(), 1);
    NginxServer nginx;
    ASSERT_TRUE(nginx.Start({})) << nginx.ErrorLog();
    std::string package = "not an archive";
    std::string signature;
    // Signed with the key whose public half the library was given, over exactly the bytes
    // published, so the signature is no reason to refuse the package.
    ASSERT_TRUE(engine::SignPackage(privateKey, "p.exe", "9", 1, "", package, signature));
    ASSERT_TRUE(nginx.WriteFile("ActiveX/update/VKR_updater.xml",
                                "<u><file><tvDownload.exe ver=\"9\" url=\"" + nginx.Url("/p.exe") +
                                    "\"/></file><all><all url=\"" + nginx.Url("/p.exe") + "\"/></all></u>"));
    ASSERT_TRUE(nginx.WriteFile("p.exe", package));
    // The signature lies beside the package, under the package's own name with .sig added.
    ASSERT_TRUE(nginx.WriteFile("p.exe.sig", signature));
    ::setenv(settings::kEngineManifestUrlVariable, nginx.Url("/ActiveX/update/VKR_updater.xml").c_str(), 1);
    Create();
    CJob* job = NewJob({"http://h/1.bin"}, "/save");
    ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
    ASSERT_TRUE(PumpUntil([&] { return m_manager.lost == 1; }));
    EXPECT_EQ(m_manager.denied, std::vector<int32_t>{1});
    EXPECT_EQ(m_manager.ready, 0);
    // No connection was tried: a failed update ends the start before the port is looked at, and
    // the job manager hears that the engine is lost.
    EXPECT_EQ(m_engine.Connections(), 0);
    EXPECT_NE(ServiceLogText().find("[TessloadLib] 엔진 다운로드 실패 result : 5"), std::string::npos);
}

TEST_F(EngineDownloaderTest, AnEnginePortHeldByAnotherUserIsNeverConnectedTo)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    // The scripted engine belongs to this user and would be a valid one to connect to, so it has
    // to go before another user's listener takes its place.
    m_engine.Stop();
    uint16_t port = FreeListenPort();
    ASSERT_NE(port, 0);
    ::setenv(settings::kEnginePortVariable, std::to_string(port).c_str(), 1);
    // Opened to everyone below, because the listener runs as user 65534 and has to create its two
    // marker files in here.
    TempDir dir;
    // The listener adds to this file for each connection it accepts. If the file does not exist at
    // the end, nobody ever connected.
    std::string accepted = dir.Path("accepted");
    ::chmod(dir.Root().c_str(), 0777);
    // The socket is made after the change of user: its owner is the other user.
    std::string script = "import os,socket\n"
                         "os.setgid(65534); os.setuid(65534)\n"
                         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                         "s.bind(('127.0.0.1'," +
                         std::to_string(port) +
                         ")); s.listen(8)\n"
                         "open('" +
                         dir.Path("ready") +
                         "','w').close()\n"
                         "while True:\n"
                         "  c,_=s.accept(); open('" +
                         accepted + "','a').write('x')\n";
    // The script gives up its group before its user, since after the change of user it would no
    // longer be allowed to change the group.
    platform::ProcessId listener = platform::StartProgram("/usr/bin/python3", {"-c", script});
    ASSERT_GT(listener, 0);
    // The marker is written after listen(), so the downloader is not created before the port is
    // really taken.
    ASSERT_TRUE(PumpUntil([&] { return FileExists(dir.Path("ready")); }, 10000));

    Create();
    // The downloader uses up all its starts on a port it refuses, and then reports the engine as
    // lost.
    ASSERT_TRUE(PumpUntil([&] { return m_manager.lost == 1; }));
    EXPECT_FALSE(FileExists(accepted)) << "a connection reached the other user's listener";
    EXPECT_NE(ServiceLogText().find("No engine of this user listens on port " + std::to_string(port)),
              std::string::npos);
    EXPECT_NE(ServiceLogText().find("MaxTry Over"), std::string::npos);
    ::kill(listener, SIGKILL);
    // Collects the killed process, so that it does not stay behind as a child nobody waited for.
    platform::WaitForProgram(listener);
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

// A signed release of the real engine program on nginx, and the library pointed at it and its key.
void PublishRealEngine(NginxServer& nginx)
{
    // The private key is needed only while the release tool runs. Its folder goes when this
    // function returns, and the test keeps just the public key in the variable.
    TempDir keys;
    std::string privateKey;
    std::string publicKey;
    ASSERT_TRUE(engine::GenerateSigningKey(privateKey, publicKey));
    ASSERT_TRUE(WriteWhole(keys.Path("publisher"), privateKey, 0600));
    ::setenv(settings::kEnginePublicKeyVariable, publicKey.c_str(), 1);
    std::vector<std::string> publish = {
        "publish",     "--key", keys.Path("publisher"), "--version",           QM_ENGINE_VERSION_TEXT, "--base-url",
        nginx.Url(""), "--out", nginx.Root(),           QM_ENGINE_PROGRAM_PATH};
    // Waits for the tool to end, since the manifest and the package have to be in place before a
    // downloader asks for them. A failed ASSERT ends only this helper, and the calling test goes
    // on to its own checks.
    ASSERT_EQ(platform::WaitForProgram(platform::StartProgram(QM_RELEASE_TOOL_PATH, publish)), 0);
    ::setenv(settings::kEngineManifestUrlVariable, nginx.Url("/ActiveX/update/VKR_updater.xml").c_str(), 1);
}

// A socket of this process bound to port and connected out, as any program's outgoing connection may
// hold a port of the ephemeral range; -1 on failure.
int OutgoingConnectionFrom(uint16_t port, int& peerListener)
{
    // The listener is handed out through the reference as well, also when the result is -1. The
    // caller closes both sockets and has to keep them open for as long as the port is to be held.
    peerListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof any;
    // The port in the address is zero, so the system picks a free one, and getsockname puts that
    // port into the same address for the connect below.
    if (::bind(peerListener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(peerListener, 1) != 0 ||
        ::getsockname(peerListener, reinterpret_cast<sockaddr*>(&any), &length) != 0)
        return -1;
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    // Binding before connecting is what fixes the local port of an outgoing connection. The
    // listener never calls accept: the connection is complete once it waits in the listener's
    // queue.
    if (::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        ::close(client);
        return -1;
    }
    return client;
}

// Runs the real engine twice with its usual port taken, first by a plain outgoing connection, then
// by another user's listener. Both times the engine has to pick another port, and the downloader
// has to find it there and finish the job.
TEST_F(EngineDownloaderTest, AHeldEnginePortIsLeftAndTheEngineIsFoundWhereItListens)
{
    m_engine.Stop();
    NginxServer nginx;
    ASSERT_TRUE(nginx.Start({})) << nginx.ErrorLog();
    ASSERT_TRUE(nginx.WriteFile("Quillmark/a.bin", std::string(70000, 'a')));
    PublishRealEngine(nginx);

    enum class Hold { kOutgoingConnection, kOtherUsersListener };
    const std::pair<const char*, Hold> cases[] = {
        {"an outgoing connection", Hold::kOutgoingConnection},
        {"another user's listener", Hold::kOtherUsersListener},
    };
    for (const auto& [name, hold] : cases) {
        SCOPED_TRACE(name);
        // Only this case is left out without root. Skipping the whole test would lose the result
        // of the first case.
        if (hold == Hold::kOtherUsersListener && ::getuid() != 0)
            continue; // needs root to listen as another user
        uint16_t port = FreeListenPort();
        ASSERT_NE(port, 0);
        ::setenv(settings::kEnginePortVariable, std::to_string(port).c_str(), 1);
        // The value -1 marks what this case did not open, so one cleanup at the end of the loop
        // serves both kinds of hold.
        int peer = -1, held = -1;
        platform::ProcessId squatter = -1;
        TempDir dir;
        if (hold == Hold::kOutgoingConnection) {
            held = OutgoingConnectionFrom(port, peer);
            ASSERT_GE(held, 0) << std::strerror(errno);
        } else {
            std::string script = "import os,socket\nos.setgid(65534); os.setuid(65534)\n"
                                 "s=socket.socket(); s.bind(('127.0.0.1'," +
                                 std::to_string(port) + ")); s.listen(8)\nopen('" + dir.Path("ready") +
                                 "','w').close()\nimport time\ntime.sleep(600)\n";
            ::chmod(dir.Root().c_str(), 0777);
            squatter = platform::StartProgram("/usr/bin/python3", {"-c", script});
            ASSERT_TRUE(PumpUntil([&] { return FileExists(dir.Path("ready")); }, 10000));
        }

        TempDir save;
        Create();
        CJob* job = NewJob({nginx.Url("/Quillmark/a.bin")}, save.Root());
        ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
        // The list of jobs is kept between the cases, so the second case has job number 2 and its
        // events do not mix with those of the first.
        int32_t number = job->Number();
        // Also ends when the engine is lost, so a failure shows at once with its log and not after
        // the whole waiting time.
        ASSERT_TRUE(PumpUntil([&] { return Count(number, DLE_JOB_DONE) == 1 || m_manager.lost > 0; }))
            << ServiceLogText();
        EXPECT_EQ(m_manager.lost, 0) << ServiceLogText();
        EXPECT_EQ(Count(number, DLE_JOB_DONE), 1) << ServiceLogText();
        // The engine listens elsewhere, says so to its starter and in its port file.
        uint16_t written = ReadEnginePortFile(DownloaderFolder() + "engine.port");
        EXPECT_NE(written, 0);
        // Holds only because the port was still taken when the engine came up, so neither holder
        // may be released before this point.
        EXPECT_NE(written, port);
        EXPECT_NE(ServiceLogText().find("[TessloadLib] Engine ready on port " + std::to_string(written)),
                  std::string::npos)
            << ServiceLogText();

        {
            // Dropped here and not left to TearDown, because the next case calls Create() again
            // with another port.
            cpCLockGuard guard(m_lock.As<cpCMutex>());
            m_downloader.reset();
        }
        // The engine of this case has to be gone too. If it went on running, the next case could
        // find it listening and never start one of its own.
        int engine = LastEngineProcessForTesting();
        if (ProcessExists(engine)) {
            ::kill(engine, SIGTERM);
            PumpUntil([&] { return !ProcessExists(engine); }, 5000);
        }
        if (held >= 0)
            ::close(held);
        if (peer >= 0)
            ::close(peer);
        if (squatter > 0) {
            ::kill(squatter, SIGKILL);
            platform::WaitForProgram(squatter);
        }
        // Back to zero, so that the lost count the next case waits on is its own.
        m_manager = RecordingManager();
    }
}

// Writes one text after another into the same file and expects a port only for one whole line with
// a number from 1 to 65535. Everything else gives 0, which stands for no port.
TEST(EnginePortFile, OnlyAFileOfThisUserWithOnePortLineNamesAPort)
{
    TempDir dir;
    // A missing line end is refused because the file may be only half written. 123456 matters for
    // its size: forced into 16 bits it would turn into 57920 and look like a real port. The
    // leading space and the second line show that nothing around the number is overlooked.
    const std::pair<std::string, uint16_t> cases[] = {
        {"4321\n", 4321}, {"65535\n", 65535}, {"4321", 0},     {"0\n", 0},   {"65536\n", 0},
        {"12a4\n", 0},    {"\n", 0},          {"123456\n", 0}, {" 80\n", 0}, {"80\nmore\n", 0},
    };
    for (const auto& [text, port] : cases) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(WriteWhole(dir.Path("engine.port"), text, 0600));
        EXPECT_EQ(ReadEnginePortFile(dir.Path("engine.port")), port);
    }
    EXPECT_EQ(ReadEnginePortFile(dir.Path("missing")), 0);
    // A link is never followed, and a file of another user names nothing.
    ASSERT_TRUE(WriteWhole(dir.Path("real"), "4321\n", 0600));
    // The target of the link is a valid file of this user, so the link itself is the only reason
    // left to refuse it.
    ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("link").c_str()), 0);
    EXPECT_EQ(ReadEnginePortFile(dir.Path("link")), 0);
    // Only root may give a file away, so without root this part is left out and the rest of the
    // test still counts.
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(dir.Path("real").c_str(), 65534, 65534), 0);
        EXPECT_EQ(ReadEnginePortFile(dir.Path("real")), 0);
    }
}

// Sends names through the real engine that do not fit the fixed fields of its messages, and checks
// that the job's records still hold the whole path and that no progress name ends inside a
// character.
TEST_F(EngineDownloaderTest, ALongPathAndALongKoreanNameComeBackWholeFromTheRealEngine)
{
    m_engine.Stop();
    uint16_t port = FreeListenPort();
    ASSERT_NE(port, 0);
    ::setenv(settings::kEnginePortVariable, std::to_string(port).c_str(), 1);
    NginxServer nginx;
    ASSERT_TRUE(nginx.Start({})) << nginx.ErrorLog();
    // 90 bytes of Hangul: the progress name (65 bytes) is cut inside the name, and with the folder the
    // path passes the 260-byte field.
    std::string korean;
    // Each of these characters takes 3 bytes in UTF-8. Neither 64 nor 65 can be divided by 3, so a
    // plain cut at the end of the progress name would split a character.
    for (int i = 0; i < 30; ++i)
        korean += "퀼";
    korean += ".txt";
    ASSERT_TRUE(nginx.WriteFile("Quillmark/" + korean, "안녕"));
    ASSERT_TRUE(nginx.WriteFile("Quillmark/short.bin", std::string(1000, 's')));
    PublishRealEngine(nginx);

    TempDir save;
    std::string folder = save.Root() + "/" + std::string(180, 'f') + "/";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    // Checks what the test rests on: the folder adds at least 182 bytes and the name has 94, which
    // already makes 276 without the root of the temporary folder.
    ASSERT_GE(folder.size() + korean.size(), 260u);
    Create();
    CJob* job = NewJob({nginx.Url("/Quillmark/" + korean), nginx.Url("/Quillmark/short.bin")}, folder);
    ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
    std::vector<std::string> names;
    // The condition also collects: each round copies the current progress and keeps its name, so
    // names shown only for a short while are looked at too.
    ASSERT_TRUE(PumpUntil([&] {
        DownloadLibJobProgress progress = job->Progress();
        if (progress.fileName[0])
            names.push_back(progress.fileName);
        return Count(1, DLE_JOB_DONE) == 1 || m_manager.lost > 0;
    })) << ServiceLogText();
    ASSERT_EQ(Count(1, DLE_JOB_DONE), 1) << ServiceLogText();
    EXPECT_EQ(Count(1, DLE_FILE_DONE), 2) << ServiceLogText();
    EXPECT_EQ(ReadWhole(folder + korean), "안녕");
    // Every record names the whole path; every progress name is whole characters.
    std::vector<std::string> done;
    // Each call takes the next waiting record. The engine may finish the two files in either
    // order, so the long path is looked for in both.
    for (int i = 0; i < 2; ++i) {
        DownloadLibFileDone record{};
        job->ReadFileDone(record);
        done.push_back(record.text);
    }
    EXPECT_TRUE(
        std::any_of(done.begin(), done.end(),
                    [&](const std::string& text) { return text.find("," + folder + korean) != std::string::npos; }))
        << done[0] << "\n"
        << done[1];
    for (const std::string& name : names)
        EXPECT_TRUE(platform::IsValidUtf8(name)) << name;
}

// Goes the whole way with nothing scripted: manifest, signed package, unpacking, start of the
// engine, connection and download of three files.
TEST_F(EngineDownloaderTest, TheRealEngineIsFetchedCheckedStartedAndDownloadsTheJob)
{
    m_engine.Stop();
    uint16_t port = FreeListenPort();
    ASSERT_NE(port, 0);
    ::setenv(settings::kEnginePortVariable, std::to_string(port).c_str(), 1);

    NginxServer nginx;
    ASSERT_TRUE(nginx.Start({})) << nginx.ErrorLog();
    // The three sizes differ on purpose. The empty file never has bytes to report and still has to
    // be made on disk and counted as done.
    std::vector<std::pair<std::string, std::string>> files = {
        {"Setup.run", "#!/bin/sh\necho installed\n"},
        {"data.pak", std::string(300000, 'd') + "end"},
        {"empty.txt", ""},
    };
    for (const auto& [name, bytes] : files)
        ASSERT_TRUE(nginx.WriteFile("Quillmark/" + name, bytes));

    PublishRealEngine(nginx);

    TempDir save;
    std::vector<std::string> urls;
    for (const auto& file : files)
        urls.push_back(nginx.Url("/Quillmark/" + file.first));
    Create();
    CJob* job = NewJob(urls, save.Root());
    ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
    ASSERT_TRUE(PumpUntil([&] { return Count(1, DLE_JOB_DONE) == 1 || m_manager.lost > 0; })) << ServiceLogText();
    ASSERT_EQ(Count(1, DLE_JOB_DONE), 1) << ServiceLogText();
    EXPECT_EQ(m_manager.ready, 1);
    EXPECT_EQ(m_manager.lost, 0);
    EXPECT_EQ(Count(1, DLE_FILE_DONE), 3);
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(ReadWhole(save.Path(name)) == bytes) << name;
    // The installed program has to be the published one, byte for byte. Comparing inside
    // EXPECT_TRUE keeps a failure from printing whole programs into the test output.
    EXPECT_TRUE(ReadWhole(EngineProgramPath()) == ReadWhole(QM_ENGINE_PROGRAM_PATH));
    std::string log = ServiceLogText();
    // Nothing was installed before, so the current version is empty and two spaces stand in front
    // of the slash.
    EXPECT_NE(log.find("Current Version:  / New Version: " QM_ENGINE_VERSION_TEXT), std::string::npos) << log;
    EXPECT_NE(log.find("[TessloadLib] Patch Success"), std::string::npos);
    EXPECT_NE(log.find("[TessloadLib] End WFII"), std::string::npos);
}

// Kills the real engine during a slow download and expects the downloader to start another one,
// hand over the job again, pass on the resume question and end with a complete file.
TEST_F(EngineDownloaderTest, AnEngineKilledMidJobIsStartedAgainAndTheJobFinishes)
{
    m_engine.Stop();
    uint16_t port = FreeListenPort();
    ASSERT_NE(port, 0);
    ::setenv(settings::kEnginePortVariable, std::to_string(port).c_str(), 1);
    NginxServer nginx;
    NginxServer::Options options;
    // At 512 KB per second the 4 MB file needs about 8 seconds, which leaves time to kill the
    // engine in the middle of it.
    options.serverConfig = "location /slow/ { limit_rate 512k; }";
    ASSERT_TRUE(nginx.Start(options)) << nginx.ErrorLog();
    std::string big;
    // Writes 524288 numbers of 8 digits, all different. A part missing, repeated or put in the
    // wrong place after the restart changes the file, which a run of one letter would hide.
    for (int i = 0; i < 4 * 1024 * 1024 / 8; ++i)
        big += std::to_string(10000000 + i % 89999999).substr(0, 8);
    ASSERT_TRUE(nginx.WriteFile("slow/big.bin", big));
    PublishRealEngine(nginx);

    TempDir save;
    Create();
    CJob* job = NewJob({nginx.Url("/slow/big.bin")}, save.Root());
    ASSERT_EQ(m_downloader->AddJob(job), DLR_OK);
    // Some bytes have to be there before the kill, or the new engine would find nothing to resume.
    ASSERT_TRUE(PumpUntil([&] { return job->Progress().doneBytes > 0; })) << ServiceLogText();
    int first = LastEngineProcessForTesting();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    ASSERT_EQ(Count(1, DLE_JOB_DONE), 0) << "the job ended before the engine was killed";

    // Started again: the job goes to the new engine, which may ask whether to go on with what is there.
    // A loaded machine may need a further start (a new engine that did not come up in time); every
    // question is answered, whichever engine asks it.
    ASSERT_TRUE(PumpUntil([&] { return LastEngineProcessForTesting() != first; })) << ServiceLogText();
    int answered = 0;
    ASSERT_TRUE(PumpUntil([&] {
        // Answers one question per round and counts the answers, so no question is answered twice.
        // The job also has to be running, so an answer is not given while the job is between two
        // engines.
        if (Count(1, DLE_RESUME_QUERY) > answered && job->State() == kJobRunning) {
            m_downloader->SetResumeAnswer(job, 1);
            ++answered;
        }
        return Count(1, DLE_JOB_DONE) == 1 || m_manager.lost > 0;
    })) << ServiceLogText();
    ASSERT_EQ(Count(1, DLE_JOB_DONE), 1) << ServiceLogText();
    // The decisive check after a resume: the bytes from before the kill and those after it have to
    // join without a gap or an overlap.
    EXPECT_TRUE(ReadWhole(save.Path("big.bin")) == big);
    // What is promised: at least one restart, never more than the limit.
    EXPECT_GE(m_downloader->StartCount(), 2) << ServiceLogText();
    EXPECT_LE(m_downloader->StartCount(), CEngineDownloader::kMaxStarts) << ServiceLogText();
    EXPECT_GE(Count(1, DLE_RESUME_QUERY), 1) << ServiceLogText(); // the killed engine's records were found
    EXPECT_NE(ServiceLogText().find("[TessloadLib] localClosed()"), std::string::npos);
    // A killed child stays in the process table until its parent has waited for it, so the process
    // being gone shows that it was collected too.
    EXPECT_FALSE(ProcessExists(first)) << "the killed engine lingers";
}

} // namespace
} // namespace qm::test
