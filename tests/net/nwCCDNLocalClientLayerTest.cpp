// The local engine client layer over real loopback connections to a fake engine: what the engine
// receives and in which order (queued sends included), every engine message reaching its listener slot,
// and the frames that close the connection.

#include "net/nwCCDNLocalClientLayer.h"

#include "core/cpCQoSContext.h"
#include "net/nwRegisterClasses.h"
#include "tests/core/RuntimeFixture.h"
#include "tests/net/EngineMalformedFrames.h"
#include "tests/support/FakeEnginePeer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nwEngine;
using qm::test::PumpUntil;

// Turns every listener call back into the message it carried, so calls compare with what was sent.
struct RecordingEngineListener : nwICDNLocalClientEventListener {
    void OnConnected(void* user) override { Note("connected", user); }
    void OnJobAccepted(void* user, const JobAccepted& r) override { Got(r, user); }
    void OnJobRejected(void* user, const JobRejected& r) override { Got(r, user); }
    void OnJobProgress(void* user, const JobProgress& r) override { Got(r, user); }
    void OnFileDone(void* user, const FileDone& r) override { Got(r, user); }
    void OnFileDoneEx(void* user, const FileDoneEx& r) override { Got(r, user); }
    void OnJobFinished(void* user, const JobFinished& r) override { Got(r, user); }
    void OnJobNotice(void* user, const JobNotice& r) override { Got(r, user); }
    void OnNetworkLost(void* user, const NetworkLost& r) override { Got(r, user); }
    void OnNetworkRestored(void* user, const NetworkRestored& r) override { Got(r, user); }
    void OnClosed(void* user) override { Note("closed", user); }
    void OnConnectFailed(void* user) override { Note("connect failed", user); }
    // The resume question carries no user pointer, so it cannot go through Got: it adds to
    // messages and calls but leaves no entry in users.
    void OnResumeQuestion(uint32_t jobKey) override
    {
        messages.push_back(ResumeQuestion{jobKey});
        calls.push_back("message");
    }
    void OnEngineState(void* user, const EngineState& r) override { Got(r, user); }

    void Note(const char* call, void* user)
    {
        calls.push_back(call);
        users.push_back(user);
    }
    // The message struct converts to ToLibraryMessage on the way in and keeps its own type there,
    // so comparing messages also shows which slot was called.
    void Got(const ToLibraryMessage& message, void* user)
    {
        messages.push_back(message);
        Note("message", user);
    }
    size_t Count(const std::string& call) const { return size_t(std::count(calls.begin(), calls.end(), call)); }

    std::vector<std::string> calls;
    // Shorter than calls once a resume question has arrived, so the two cannot be matched by
    // index.
    std::vector<void*> users;
    std::vector<ToLibraryMessage> messages;
};

// One fake engine runs for the whole of a test while connections to it may come and go: after
// Drop, ConnectToEngine can be called again, as the malformed frame test does.
class EngineClientLayerTest : public qm::test::RuntimeTest {
protected:
    void SetUp() override
    {
        // Registered up front because OpenLayer asks for both the context and the layer by class
        // id.
        nwRegisterClasses();
        RuntimeTest::SetUp();
        ASSERT_TRUE(engine.Start());
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the connection goes first, while the engine and the runtime are
        // still there. A test may already have called Drop itself, so it has to cope with an empty
        // holder.
        Drop();
        engine.Stop();
        RuntimeTest::TearDown();
    }

    // A connection as the engine downloader builds it, with the layer on top; not yet connected.
    void OpenLayer()
    {
        ASSERT_TRUE(holder.Create(KM_CLSID_QOS_CONTEXT));
        auto* connection = holder.As<kmIQoSContext>();
        ASSERT_EQ(connection->Open(1, CP_EVENT_CONNECT_FAILED, nullptr), CP_OK);
        const int32_t timeout = 5;
        ASSERT_EQ(connection->SetOption(CP_OPTION_CONNECT_TIMEOUT, &timeout), CP_OK);
        ASSERT_EQ(connection->AddLayer(KM_CLSID_CDN_LOCAL_CLIENT_LAYER, 0), CP_OK);
        // The layer just added is the top one. The cast gives null if it has another type, which
        // the next check catches.
        layer = dynamic_cast<kmICDNLocalClientLayer*>(connection->GetTopLayer());
        ASSERT_NE(layer, nullptr);
        // Only the address of userTag matters: it is the pointer the listener must get back with
        // its calls.
        ASSERT_EQ(layer->SetListener(&listener, &userTag), NW_OK);
    }

    // CP_OK means no more than that the attempt has started. The outcome comes later through the
    // listener, even for a port that refuses.
    void Connect(uint16_t port)
    {
        const cpPeerAddress address = qm::test::Loopback(port);
        ASSERT_EQ(holder.As<kmIQoSContext>()->Connect(&address), CP_OK);
    }

    // Connected, and accepted by the engine (so it can send).
    void ConnectToEngine()
    {
        // Read before connecting, because the engine may have had other connections in the same
        // test; the wait below is for one more than this.
        const int accepted = engine.Connections();
        OpenLayer();
        Connect(engine.Port());
        // The two ends learn of the connection separately, so both are awaited. Expecting exactly
        // one "connected" needs a listener with no earlier connect on record.
        ASSERT_TRUE(
            PumpUntil([&] { return listener.Count("connected") == 1 && engine.Connections() == accepted + 1; }));
    }

    void Drop()
    {
        if (auto* connection = holder.As<kmIQoSContext>())
            connection->Close();
        // layer is a plain pointer taken from the connection, so it is cleared together with the
        // holder.
        holder.Reset();
        layer = nullptr;
    }

    qm::test::FakeEnginePeer engine;
    kmSmartPtr holder;
    kmICDNLocalClientLayer* layer = nullptr;
    // Members are destroyed in reverse order, this one before holder, so it is the Drop in
    // TearDown that ends the connection while the listener still exists.
    RecordingEngineListener listener;
    int userTag = 0;
};

Job JobOf(uint32_t key, size_t files, size_t urlLength)
{
    Job job{key, "quillmark", {}};
    // The uint8_t value starts again at 0 for file 256, but the int64_t value and the name "f256"
    // still tell the files of a large job apart.
    for (size_t i = 0; i < files; ++i)
        job.files.push_back(FileRecord{uint8_t(i), 0, int64_t(i), "/save", "f" + std::to_string(i),
                                       "http://h/" + std::string(urlLength - 9, 'p')});
    return job;
}

TEST_F(EngineClientLayerTest, TheEngineReceivesEverySendInOrderQueuedOnesFirst)
{
    OpenLayer();
    // Before the connect even starts: queued, and sent first once the connection is up.
    ASSERT_EQ(layer->SendServiceName("quillmark"), NW_OK);
    ASSERT_EQ(layer->SendJobMode(JobMode{kJobModeStartMarked}), NW_OK);
    Connect(engine.Port());
    // Three files travel as a single Job message, while the 300 of the large job are split into a
    // header, one JobFile per file and an end.
    const Job small = JobOf(1, 3, 40);
    const Job large = JobOf(2, 300, 400); // 279,341 bytes: header, 300 files, end
    // Sent after Connect but before its result is awaited. The expected order is the same whether
    // these two are still queued or go straight out.
    ASSERT_EQ(layer->SendFirstStart(1), NW_OK);
    ASSERT_EQ(layer->SendJob(small), NW_OK);
    ASSERT_TRUE(PumpUntil([&] { return listener.Count("connected") == 1; }));
    ASSERT_EQ(layer->SendJob(large), NW_OK);
    ASSERT_EQ(layer->SendJobText(JobText{""}), NW_OK); // nothing goes out for an empty text
    ASSERT_EQ(layer->SendJobText(JobText{"text"}), NW_OK);
    // The header, file and end sent by hand must arrive as the same kinds of message that a split
    // job produces.
    ASSERT_EQ(layer->SendJobHeader(JobHeader{3, 1, "quillmark"}), NW_OK);
    ASSERT_EQ(layer->SendJobFile(JobFile{3, 0, small.files[0]}), NW_OK);
    ASSERT_EQ(layer->SendJobEnd(JobEnd{3}), NW_OK);
    ASSERT_EQ(layer->SendRemoveJob(RemoveJob{1, 11}), NW_OK);
    ASSERT_EQ(layer->SendResumeAnswer(ResumeAnswer{11, 1, kResumeStartOver, 0}), NW_OK);
    ASSERT_EQ(layer->SendJobControl(JobControl{1, 11, 2}), NW_OK);
    ASSERT_EQ(layer->SendReconnectNotice(), NW_OK);

    std::vector<ToEngineMessage> expected = {ServiceName{"quillmark"}, JobMode{kJobModeStartMarked}, FirstStart{1},
                                             small, JobHeader{2, 300, "quillmark"}};
    // The index in each JobFile is the file's position in the job, so a lost or swapped file shows
    // in the comparison.
    for (uint32_t i = 0; i < 300; ++i)
        expected.push_back(JobFile{2, i, large.files[i]});
    expected.insert(expected.end(),
                    {JobEnd{2}, JobText{"text"}, JobHeader{3, 1, "quillmark"}, JobFile{3, 0, small.files[0]}, JobEnd{3},
                     RemoveJob{1, 11}, ResumeAnswer{11, 1, kResumeStartOver, 0}, JobControl{1, 11, 2},
                     ReconnectNotice{}});
    // Also stops on surplus messages or an intake error, so that the checks below report the cause
    // rather than a timeout. The equality check then rejects a surplus.
    ASSERT_TRUE(
        PumpUntil([&] { return engine.Received().size() >= expected.size() || !engine.IntakeError().empty(); }));
    EXPECT_EQ(engine.IntakeError(), "");
    EXPECT_TRUE(engine.Received() == expected);
    EXPECT_EQ(listener.Count("closed"), 0u);
}

TEST_F(EngineClientLayerTest, EveryEngineMessageReachesItsListenerSlot)
{
    ConnectToEngine();
    // Twelve messages for eleven slots: progress comes twice, with one entry and with none.
    // 123456789012 does not fit in 32 bits, so a shortened field would show.
    const std::vector<ToLibraryMessage> sent = {
        JobAccepted{5, 17, 3, 123456789012ull},
        JobRejected{5, 0, "이미 받는 중입니다", {1, 2, 3, 4}},
        JobProgress{5, 17, 0, 3, 1, 3000, 1500, 700, 0, 1700000000, 0, {ProgressEntry{1000, 500, 700, 0, "a.bin"}}},
        JobProgress{5, 17, 0, 3, 0, 3000, 0, 0, 0, 1700000001, 0, {}},
        FileDone{5, 17, {}, 0, "/save/a.bin", "http://h/a.bin"},
        FileDoneEx{5, 17, {}, 0, "/save/b.bin", "/save/b2.bin", "http://h/b.bin"},
        JobNotice{5, 17, kNoticeDiskFull, "", {}},
        NetworkLost{},
        NetworkRestored{{1, 0, 0, 0}},
        ResumeQuestion{5},
        EngineState{kEngineDownloading},
        JobFinished{5, 17, 0, 0, 1},
    };
    std::vector<uint8_t> all; // in one write, so several frames arrive in one read
    for (const auto& m : sent)
        ASSERT_TRUE(Encode(m, all));
    ASSERT_TRUE(engine.SendRaw(all));
    ASSERT_TRUE(PumpUntil([&] { return listener.messages.size() == sent.size(); }));
    EXPECT_TRUE(listener.messages == sent);
    // Twelve pointers are on record here: one from the connect and eleven from the messages, as
    // the resume question brings none.
    for (void* user : listener.users)
        EXPECT_EQ(user, &userTag);
    // Checked before the engine hangs up, so a close caused by one of the messages is not mistaken
    // for the one below.
    EXPECT_EQ(listener.Count("closed"), 0u);

    // The engine ending the connection reaches the listener once.
    engine.CloseConnection();
    ASSERT_TRUE(PumpUntil([&] { return listener.Count("closed") == 1; }));
}

TEST_F(EngineClientLayerTest, MalformedFramesCloseTheConnection)
{
    std::vector<uint8_t> good;
    ASSERT_TRUE(Encode(EngineState{kEngineIdle}, good));
    int closedBefore = 0;
    for (const auto& c : qm::test::MalformedFramesFromEngine()) {
        SCOPED_TRACE(c.what);
        // Assigned while no connection is up. The object keeps its address and only its records
        // are emptied, which the counts of exactly one below rely on.
        listener = RecordingEngineListener();
        ConnectToEngine();
        // The bad frame sits between two good ones in a single write: the first proves that the
        // layer was reading, the last that it stops at the fault.
        std::vector<uint8_t> bytes = good;
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        bytes.insert(bytes.end(), good.begin(), good.end()); // never handled
        ASSERT_TRUE(engine.SendRaw(bytes));
        ASSERT_TRUE(PumpUntil([&] { return listener.Count("closed") == 1; }));
        EXPECT_EQ(listener.messages.size(), 1u) << "only the frame before the bad one";
        // The listener hears of the close first or last, so the engine's side is awaited
        // separately. The count runs on across the cases, hence the comparison with closedBefore.
        EXPECT_TRUE(PumpUntil([&] { return engine.ClosedConnections() == closedBefore + 1; }))
            << "the engine sees the close";
        closedBefore = engine.ClosedConnections();
        Drop();
    }
}

TEST_F(EngineClientLayerTest, ARefusedConnectReachesTheListenerBeforeTheClose)
{
    uint16_t port;
    {
        // Holding a listener briefly yields a real port number; once the scope ends, nothing
        // listens there and a connect is refused.
        qm::test::LoopbackListener gone;
        port = gone.Port();
    }
    OpenLayer();
    ASSERT_EQ(layer->SendServiceName("quillmark"), NW_OK);
    Connect(port);
    ASSERT_TRUE(PumpUntil([&] { return listener.Count("closed") == 1; }));
    // Comparing the whole list also proves that "connected" was not reported and that the send
    // queued above caused no further call.
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"connect failed", "closed"}));
}

} // namespace
