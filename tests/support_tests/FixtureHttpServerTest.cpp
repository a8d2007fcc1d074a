/*
 * Checks the fixture HTTP server from the outside, comparing the bytes and the stream end that a
 * plain socket client sees with what each route was told to do. A test sets routes on the running
 * server, sends requests through BlockingClient, reads the answer, and then looks at it or at the
 * server's record of requests. GoogleTest builds a fresh fixture object for each test, so routes,
 * reply counts and records do not carry over.
 */
#include "tests/support/FixtureHttpServer.h"
#include "tests/support_tests/BlockingClient.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qm::test {
namespace {

using Reply = FixtureHttpServer::Reply;
using Header = std::pair<std::string, std::string>;

class FixtureHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.Start()); }

    BlockingClient::Response Get(std::string_view target, std::string_view extraHeaders = {})
    {
        return BlockingClient::Get(server_.Port(), target, extraHeaders);
    }

    // The bytes a route sends in full, fetched through a twin route without the modifier under test.
    std::string FullResponse(const Reply& reply)
    {
        server_.Route("/twin", reply);
        BlockingClient client;
        // EXPECT, not ASSERT: a failing ASSERT returns without a value, which a function returning
        // a string cannot do.
        EXPECT_TRUE(client.Connect(server_.Port()));
        EXPECT_TRUE(client.Send("GET /twin HTTP/1.1\r\n\r\n"));
        client.ReadToEnd();
        return client.Received();
    }

    FixtureHttpServer server_;
};

TEST_F(FixtureHttpServerTest, AnswersWithBodyAndRecordsTheExactRequest)
{
    server_.Route("/dir/file.bin", Reply::Ok("0123456789").Header("X-Extra", "yes"));
    // The two blanks before Probe and the one after it must survive in raw but be trimmed from the
    // parsed header. The range spans the whole body and still counts as a range, hence 206 and not
    // 200.
    const std::string request = "GET /dir/file.bin HTTP/1.1\r\nAccept: */*\r\nUser-Agent:  Probe \r\n"
                                "Range: bytes=0-\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n";
    BlockingClient client;
    ASSERT_TRUE(client.Connect(server_.Port()));
    ASSERT_TRUE(client.Send(request));
    client.ReadToEnd();

    EXPECT_EQ(client.Received(), "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\n"
                                 "Content-Length: 10\r\nConnection: close\r\nX-Extra: yes\r\n\r\n0123456789");
    EXPECT_TRUE(client.EndedCleanly());

    std::vector<FixtureHttpServer::Request> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const FixtureHttpServer::Request& got = requests[0];
    EXPECT_EQ(got.raw, request);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.requestLine, "GET /dir/file.bin HTTP/1.1");
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, "/dir/file.bin");
    EXPECT_EQ(got.headers, (std::vector<Header>{{"Accept", "*/*"},
                                                {"User-Agent", "Probe"},
                                                {"Range", "bytes=0-"},
                                                {"Host", "127.0.0.1"},
                                                {"Connection", "Keep-Alive"}}));
    EXPECT_EQ(got.Header("user-agent"), "Probe");
    EXPECT_EQ(got.Header("Referer"), std::nullopt);
}

TEST_F(FixtureHttpServerTest, HonoursSingleByteRanges)
{
    server_.Route("/ten", Reply::Ok("0123456789"));
    server_.Route("/whole", Reply::Ok("0123456789").IgnoreRange());
    server_.Route("/empty", Reply::Ok(""));
    server_.Route("/gone", Reply::RangeNotSatisfiable(42));
    // A null range sends no Range header; a contentRange of nullopt demands that the response has
    // none.
    struct Case {
        const char* target;
        const char* range;
        int status;
        std::optional<std::string> contentRange;
        std::string body;
    };
    // The ten bytes have offsets 0 to 9. An end past the last byte is cut back, so 8-100 gives 8-9
    // and two bytes; a start of 10 is past the end and gives 416 with the total after the slash. A
    // malformed, reversed or suffix range is ignored, and the whole body comes with 200.
    const Case cases[] = {
        {"/ten", nullptr, 200, std::nullopt, "0123456789"},    {"/ten", "bytes=3-", 206, "bytes 3-9/10", "3456789"},
        {"/ten", "bytes=9-", 206, "bytes 9-9/10", "9"},        {"/ten", "bytes=2-4", 206, "bytes 2-4/10", "234"},
        {"/ten", "bytes=8-100", 206, "bytes 8-9/10", "89"},    {"/ten", "bytes=10-", 416, "bytes */10", ""},
        {"/ten", "bytes=x-", 200, std::nullopt, "0123456789"}, {"/ten", "bytes=5-2", 200, std::nullopt, "0123456789"},
        {"/ten", "bytes=-3", 200, std::nullopt, "0123456789"}, {"/whole", "bytes=3-", 200, std::nullopt, "0123456789"},
        {"/empty", "bytes=0-", 416, "bytes */0", ""},          {"/gone", "bytes=0-", 416, "bytes */42", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + (c.range ? c.range : "(no range)"));
        std::string extra = c.range ? std::string("Range: ") + c.range + "\r\n" : std::string();
        BlockingClient::Response response = Get(c.target, extra);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.Header("Content-Range"), c.contentRange);
        // The length is that of the part sent, not of the whole: 7 for bytes=3- out of ten.
        EXPECT_EQ(response.Header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(response.body, c.body);
    }
}

TEST_F(FixtureHttpServerTest, SequenceGivesTheNthReplyToTheNthRequestAndRepeatsTheLast)
{
    server_.Route("/flaky", {Reply::Status(500, "first"), Reply::Status(404), Reply::Ok("done")});
    // Three replies for four requests: the fourth shows the last one repeating.
    const std::pair<int, std::string> expected[] = {{500, "first"}, {404, ""}, {200, "done"}, {200, "done"}};
    for (const auto& [status, body] : expected) {
        BlockingClient::Response response = Get("/flaky");
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, body);
    }
    // Setting the route again starts its count afresh; a query falls back to the bare path.
    server_.Route("/flaky", {Reply::Status(503), Reply::Ok("again")});
    // The request with a query uses up the first reply and the bare path then gets the second, so
    // both share one count.
    EXPECT_EQ(Get("/flaky?attempt=5").status, 503);
    EXPECT_EQ(Get("/flaky").body, "again");
    EXPECT_EQ(Get("/unknown").status, 404);
    // Four, two and one make 7: the unknown path is recorded too, and setting a route again keeps
    // the earlier records.
    EXPECT_EQ(server_.Requests().size(), 7u);
}

TEST_F(FixtureHttpServerTest, RedirectsCarryTheLocationAsGiven)
{
    // Absolute, root-relative and relative targets must come back unchanged. The client follows no
    // redirect, so none of them needs to exist.
    const std::pair<int, std::string> cases[] = {{301, "http://127.0.0.1:9/moved"},
                                                 {302, "/files/other.bin"},
                                                 {303, "relative/path"},
                                                 {307, server_.Url("/again")}};
    for (const auto& [code, location] : cases) {
        SCOPED_TRACE(code);
        server_.Route("/redir", Reply::Redirect(code, location));
        BlockingClient::Response response = Get("/redir");
        EXPECT_EQ(response.status, code);
        EXPECT_EQ(response.Header("Location"), location);
        EXPECT_EQ(response.Header("Content-Length"), "0");
    }
}

TEST_F(FixtureHttpServerTest, DropAndResetCutTheResponseAfterTheByteCount)
{
    const Reply reply = Reply::Ok(std::string(200, 'd'));
    const std::string full = FullResponse(reply);
    ASSERT_GT(full.size(), 200u);

    // The count covers the whole response, headers included. A cut at 0 sends nothing; 25 is the
    // 17 bytes of the status line with its CR LF plus "Content-", so it falls inside the headers;
    // full.size() - 1 loses only the last body byte.
    for (size_t cut : {size_t(0), size_t(25), full.size() - 1}) {
        SCOPED_TRACE(cut);
        server_.Route("/drop", Reply(reply).DropAfter(cut));
        BlockingClient dropped;
        ASSERT_TRUE(dropped.Connect(server_.Port()));
        ASSERT_TRUE(dropped.Send("GET /drop HTTP/1.1\r\n\r\n"));
        dropped.ReadToEnd();
        EXPECT_EQ(dropped.Received(), full.substr(0, cut));
        EXPECT_TRUE(dropped.EndedCleanly());
    }

    server_.Route("/reset", Reply(reply).ResetAfter(25));
    BlockingClient reset;
    ASSERT_TRUE(reset.Connect(server_.Port()));
    ASSERT_TRUE(reset.Send("GET /reset HTTP/1.1\r\n\r\n"));
    reset.ReadToEnd();
    EXPECT_TRUE(reset.WasReset());
    // A reset may throw away data the client has not read yet, so fewer than 25 bytes can arrive;
    // what did arrive must still be the start of the response.
    EXPECT_LE(reset.Received().size(), 25u);
    EXPECT_EQ(reset.Received(), full.substr(0, reset.Received().size()));
}

TEST_F(FixtureHttpServerTest, PiecesSplitTheHeaderBlockOverSeveralReads)
{
    // The 40 padding bytes bring the header block to 111 bytes, which takes 16 pieces of at most
    // 7.
    const Reply reply = Reply::Ok("body in pieces").Header("X-Padding", std::string(40, 'p'));
    const std::string full = FullResponse(reply);
    server_.Route("/pieces", Reply(reply).InPieces(7, std::chrono::milliseconds(10)));
    BlockingClient client;
    ASSERT_TRUE(client.Connect(server_.Port()));
    ASSERT_TRUE(client.Send("GET /pieces HTTP/1.1\r\n\r\n"));
    client.ReadToEnd();
    EXPECT_EQ(client.Received(), full);
    // TCP keeps no message borders and may join pieces, so the number of reads is not fixed; more
    // than one is enough to show the split.
    EXPECT_GT(client.ReadsToHeaderEnd(), 1);
}

TEST_F(FixtureHttpServerTest, CloseDelimitedBodyHasNoContentLength)
{
    server_.Route("/stream", Reply::Ok("until the close").WithoutContentLength());
    BlockingClient::Response response = Get("/stream");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Length"), std::nullopt);
    EXPECT_EQ(response.body, "until the close");
}

TEST_F(FixtureHttpServerTest, HeadGetsTheHeadersWithoutTheBody)
{
    server_.Route("/ten", Reply::Ok("0123456789"));
    BlockingClient client;
    ASSERT_TRUE(client.Connect(server_.Port()));
    // Sent by hand because Get() writes only GET requests. The length must still be the 10 a GET
    // would announce, with nothing after the blank line.
    ASSERT_TRUE(client.Send("HEAD /ten HTTP/1.1\r\n\r\n"));
    client.ReadToEnd();
    EXPECT_EQ(client.Received(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
}

TEST_F(FixtureHttpServerTest, RateLimitStretchesTheTransfer)
{
    // 6000 bytes at 20000 bytes/s take 0.3 s at the least; only the lower bound is checked.
    const std::string body(6000, 'r');
    server_.Route("/slow", Reply::Ok(body).Rate(20000));
    auto start = std::chrono::steady_clock::now();
    BlockingClient::Response response = Get("/slow");
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.body, body);
    // Leaves 50 ms of slack below the computed 300 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
}

// Holds three connections open at different points: inside the request, before the first reply
// byte, and after the headers.
TEST_F(FixtureHttpServerTest, StallsHoldTheirConnectionsUntilStopWhileOthersAreServed)
{
    server_.Route("/stall", Reply::Stall());
    server_.Route("/headers-only", Reply::Ok("never sent").StallAfterHeaders());
    server_.Route("/ok", Reply::Ok("fine"));

    // The server reads this one's request without end in a blocking read.
    BlockingClient unfinished;
    ASSERT_TRUE(unfinished.Connect(server_.Port()));
    ASSERT_TRUE(unfinished.Send("GET /ok HTTP/1.1\r\n"));
    BlockingClient silent;
    ASSERT_TRUE(silent.Connect(server_.Port()));
    ASSERT_TRUE(silent.Send("GET /stall HTTP/1.1\r\n\r\n"));
    BlockingClient headersOnly;
    ASSERT_TRUE(headersOnly.Connect(server_.Port()));
    ASSERT_TRUE(headersOnly.Send("GET /headers-only HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(headersOnly.ReadUntil("\r\n\r\n"));
    // Nothing comes back on /stall, so the server's record is the only sign that this request
    // arrived. The two counted are /stall and /headers-only; the unfinished one has no end yet.
    ASSERT_TRUE(server_.WaitForRequests(2));

    EXPECT_EQ(Get("/ok").body, "fine");

    // Stop joins every connection thread; a stall it could not end would hang here.
    server_.Stop();
    unfinished.ReadToEnd();
    silent.ReadToEnd();
    headersOnly.ReadToEnd();
    EXPECT_EQ(unfinished.Received(), "");
    EXPECT_EQ(silent.Received(), "");
    // The headers announce the 10 bytes of "never sent", but none of them may follow.
    EXPECT_EQ(headersOnly.Received(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
}

TEST_F(FixtureHttpServerTest, EndlessHeadersNeverEndTheHeaderBlock)
{
    server_.Route("/endless", Reply::EndlessHeaders());
    BlockingClient client;
    ASSERT_TRUE(client.Connect(server_.Port()));
    ASSERT_TRUE(client.Send("GET /endless HTTP/1.1\r\n\r\n"));
    // Stops once 262144 bytes are in, since reading to the end would not finish on this route.
    ASSERT_TRUE(client.ReadAtLeast(256 * 1024));
    EXPECT_EQ(client.Received().rfind("HTTP/1.1 200 OK\r\nX-Filler-0: ", 0), 0u);
    EXPECT_EQ(client.Received().find("\r\n\r\n"), std::string::npos);
}

TEST_F(FixtureHttpServerTest, RequestWithoutEndIsRecordedAndGetsNoAnswer)
{
    const std::string partial = "GET /half HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    server_.Route("/half", Reply::Ok("not for a half request"));
    BlockingClient client;
    ASSERT_TRUE(client.Connect(server_.Port()));
    ASSERT_TRUE(client.Send(partial));
    // The half-close tells the server that no more will come while the client can still read;
    // without it the server would go on waiting for the blank line.
    client.FinishSending();
    client.ReadToEnd();
    EXPECT_EQ(client.Received(), "");
    std::vector<FixtureHttpServer::Request> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].complete);
    EXPECT_EQ(requests[0].raw, partial);
    EXPECT_EQ(requests[0].target, "/half");
}

} // namespace
} // namespace qm::test
