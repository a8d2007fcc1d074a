#include "engine-program/CurlBackend.h"

#include "tests/support/FixtureHttpServer.h"
#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::engine {
namespace {

// Pauses the first bytes for want of room, then refuses them when they come again: as a range that a
// split reached while its bytes were held back.
class PausingSink : public ITransferSink {
public:
    bool Room(TransferId, size_t) override
    {
        if (paused)
            return true;
        paused = true;
        return false;
    }
    bool OnHead(TransferId, const ResponseHead&) override { return true; }
    bool OnBody(TransferId, const char*, size_t) override
    {
        if (!refuse)
            return true;
        refusedTurn = turn;
        return false;
    }
    void OnEnd(TransferId, const TransferResult& ended) override
    {
        endedTurn = turn;
        result = ended;
    }

    int turn = 0;
    bool paused = false;
    bool refuse = false;
    int refusedTurn = -1;
    int endedTurn = -1;
    TransferResult result;
};

// A transfer that refuses the bytes handed over as it is resumed ends in that turn: libcurl would look
// at it again only at its next timer, a second or more later, with every byte written long before.
TEST(CurlBackendTest, ATransferRefusedAsItResumesEndsAtOnce)
{
    test::FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Route("/a.bin", test::FixtureHttpServer::Reply::Ok(test::RandomBytes(4 << 20, 9)));
    EventLoop loop;
    CurlBackend backend(loop, CurlSettings{});
    ASSERT_TRUE(backend.Ready());
    PausingSink sink;
    backend.Attach(sink);
    TransferRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/a.bin";
    backend.Start(1, request);
    for (; !sink.paused && sink.endedTurn < 0 && sink.turn < 500; ++sink.turn)
        loop.RunOnce(100);
    ASSERT_TRUE(sink.paused);
    sink.refuse = true;
    backend.Resume(1);
    for (; sink.endedTurn < 0 && sink.turn < 500; ++sink.turn)
        loop.RunOnce(100);
    ASSERT_GE(sink.refusedTurn, 0);
    EXPECT_EQ(sink.endedTurn, sink.refusedTurn);
    EXPECT_EQ(sink.result.outcome, TransferOutcome::Stopped);
    EXPECT_EQ(backend.Running(), 0u);
}

} // namespace
} // namespace qm::engine
