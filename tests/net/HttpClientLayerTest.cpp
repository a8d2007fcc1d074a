// The HTTP client layer over real loopback connections: against the scripted fixture server for whole
// exchanges, and against a byte-by-byte peer where read boundaries matter.

#include "HttpTestSupport.h"
#include "tests/support/TestBytes.h"

#include "net/Lib_SSL/nwCSecureSocketClientLayer.h"
#include "net/nwCHttpHeaderParser.h"
#include "tests/support/FixtureHttpServer.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using Reply = FixtureHttpServer::Reply;
using qm::test::RandomBytes;

// Each line in `extra` must bring its own CRLF, as only the blank line that ends the block is
// added here. With an empty `extra` the block is 33 bytes.
std::string Head(const std::string& extra)
{
    return "HTTP/1.1 200 OK\r\nServer: peer\r\n" + extra + "\r\n";
}

// `kind` is 1 for http and 3 for https. For refused URLs the fields behind `accepted` are not
// compared, so their values in the table do not matter.
struct SplitCase {
    const char* url;
    bool accepted;
    int32_t kind;
    const char* host;
    uint16_t port;
    const char* path;
};

// Scheme matching ignores case, the host keeps its spelling, a missing port becomes 80 or 443, and
// a missing path stays empty. A plain space passes in the path but not in host or port. A tab, CR
// or LF in the path refuses the URL, since a line break there could start a header of its own.
// Port 70000 must be refused and not wrapped to 4464 in 16 bits.
TEST(HttpUrlSplit, SchemesPortsAndPaths)
{
    const SplitCase cases[] = {
        {"HTTPS://Files.Example.com:8443/a/b", true, 3, "Files.Example.com", 8443, "/a/b"},
        {"http://example.com", true, 1, "example.com", 80, ""},
        {"https://example.com/x?y=1&z=2", true, 3, "example.com", 443, "/x?y=1&z=2"},
        {"HtTp://127.0.0.1:8080", true, 1, "127.0.0.1", 8080, ""},
        {"http://h/Dir/File.BIN", true, 1, "h", 80, "/Dir/File.BIN"},
        {"ftp://example.com/a", false, 0, "", 0, ""},
        {"httpx://example.com/a", false, 0, "", 0, ""},
        {"//example.com/a", false, 0, "", 0, ""},
        {"", false, 0, "", 0, ""},
        {"http://", false, 0, "", 0, ""},
        {"http://:80/a", false, 0, "", 0, ""},
        {"http://h:0/a", false, 0, "", 0, ""},
        {"http://h:70000/a", false, 0, "", 0, ""},
        {"http://h:abc/a", false, 0, "", 0, ""},
        {"http://h/My File.txt", true, 1, "h", 80, "/My File.txt"},
        {"http://h x/a", false, 0, "", 0, ""},
        {"http://h: 80/a", false, 0, "", 0, ""},
        {"http://h/a\r\nX-Injected: 1", false, 0, "", 0, ""},
        {"http://h/a\tb", false, 0, "", 0, ""},
    };
    for (const SplitCase& c : cases) {
        nwCHttpClientExLayer::Url url;
        ASSERT_EQ(nwCHttpClientExLayer::SplitUrl(c.url, url), c.accepted) << c.url;
        if (!c.accepted)
            continue;
        EXPECT_EQ(url.kind, c.kind) << c.url;
        EXPECT_STREQ(url.host.c_str(), c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_STREQ(url.path.c_str(), c.path) << c.url;
    }
    nwCHttpClientExLayer::Url url;
    EXPECT_FALSE(nwCHttpClientExLayer::SplitUrl(nullptr, url));
    EXPECT_FALSE(nwCHttpClientExLayer::SplitUrl(("http://" + std::string(256, 'h') + "/").c_str(), url));
}

class HttpClientLayerTest : public NetRuntimeTest {};

TEST_F(HttpClientLayerTest, OpenAddsTlsBelowForHttpsOnlyAndRefusesWhatItCannotReach)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());

    RecordingListener plainListener;
    cpCQoSContext* plain = nullptr;
    kmIHttpClientExLayer* layer = NewHttpLayer(plainListener, &plain);
    ASSERT_EQ(layer->Open(server.Url("/").c_str()), NW_OK);
    EXPECT_EQ(plain->GetLayer(KM_CLSID_SECURE_SOCKET_CLIENT_LAYER, nullptr), CP_E_FAIL);
    // Nothing runs the event loop between the two calls, so the first connect is still pending
    // when the second Open is refused.
    EXPECT_EQ(layer->Open(server.Url("/").c_str()), NW_E_FAIL) << "already connecting";

    RecordingListener tlsListener;
    cpCQoSContext* secure = nullptr;
    layer = NewHttpLayer(tlsListener, &secure);
    // The server speaks plain HTTP, but no handshake has to succeed: the layers are examined right
    // after Open, before the loop runs. The upper-case scheme must select TLS as well.
    std::string url = "HTTPS://127.0.0.1:" + std::to_string(server.Port()) + "/a/b";
    ASSERT_EQ(layer->Open(url.c_str()), NW_OK);
    kmIUnknown* tls = nullptr;
    ASSERT_EQ(secure->GetLayer(KM_CLSID_SECURE_SOCKET_CLIENT_LAYER, &tls), CP_OK);
    EXPECT_NE(dynamic_cast<nwCSecureSocketClientLayer*>(tls), nullptr);
    EXPECT_NE(secure->GetTopLayer(), tls) << "the TLS layer sits below the HTTP layer";

    // These failures show in Open's own return value, not later through the listener. The .invalid
    // domain is reserved and does not resolve, so the last entry depends on no real host.
    for (const char* bad : {"", "ftp://127.0.0.1/a", "http://no-such-host.invalid/a"}) {
        RecordingListener listener;
        EXPECT_EQ(NewHttpLayer(listener)->Open(bad), NW_E_FAIL) << bad;
    }
    RecordingListener listener;
    EXPECT_EQ(NewHttpLayer(listener)->Open(nullptr), NW_E_FAIL);
}

TEST_F(HttpClientLayerTest, GetDeliversStatusHeadersAndBodyInOrder)
{
    const std::string body = RandomBytes(300 * 1024);
    FixtureHttpServer server;
    server.Route("/dir/file.bin", Reply::Ok(body).Header("X-Tag", "a%20b"));
    ASSERT_TRUE(server.Start());

    RecordingListener listener;
    cpCQoSContext* connection = nullptr;
    Fetch(listener, server.Url("/dir/file.bin"), &connection);
    ASSERT_TRUE(listener.Completed());
    EXPECT_EQ(listener.body, body);
    EXPECT_EQ(listener.wrongUser, 0);
    // The body arrives between "header" and "complete" but is collected in listener.body, so it
    // has no entry in this list.
    EXPECT_THAT(listener.events, ElementsAre("connected", "header", "complete"));

    kmIHttpClientExLayer* layer = listener.layer;
    int32_t status = 0;
    int64_t length = 0;
    kmCString value;
    kmCString raw;
    EXPECT_EQ(layer->GetStatusCode(&status), NW_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(layer->GetContentLength(&length), NW_OK);
    EXPECT_EQ(length, int64_t(body.size()));
    // The lookup accepts a trailing colon and another letter case, and it decodes percent escapes:
    // a%20b comes back as "a b".
    EXPECT_EQ(layer->GetHeader("x-tag:", &value), NW_OK);
    EXPECT_STREQ(value.c_str(), "a b");
    EXPECT_EQ(layer->GetHeader("X-Missing:", &value), NW_E_FAIL);
    EXPECT_EQ(layer->GetHeader("", &value), NW_E_FAIL);
    ASSERT_EQ(layer->GetRawHeader(&raw), NW_OK);
    std::string rawText(raw.c_str(), raw.Length());
    // The raw header runs from the first byte of the status line through the blank line, hence the
    // two CRLFs at its end.
    EXPECT_EQ(rawText.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(rawText.substr(rawText.size() - 4), "\r\n\r\n");

    // One request per layer.
    EXPECT_EQ(layer->SendGet(), NW_E_FAIL);
    ASSERT_TRUE(server.WaitForRequests(1));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "GET /dir/file.bin HTTP/1.1");
    EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1") << "the Host header carries no port";
    // Searching from position 1 skips the request's own GET, so a second request in the same bytes
    // would be found.
    EXPECT_EQ(requests[0].raw.find("GET", 1), std::string::npos);
}

TEST_F(HttpClientLayerTest, BeforeAnyResponseAccessorsAnswerNothing)
{
    RecordingListener listener;
    kmIHttpClientExLayer* layer = NewHttpLayer(listener);
    // Starting at -1 tells a zero written by the accessor from a variable left alone. Before a
    // response the numeric accessors succeed with 0, while the text accessors fail.
    int32_t status = -1;
    int64_t length = -1;
    kmCString text;
    EXPECT_EQ(layer->GetStatusCode(&status), NW_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(layer->GetContentLength(&length), NW_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(layer->GetRawHeader(&text), NW_E_FAIL);
    EXPECT_EQ(layer->GetHeader("Content-Length", &text), NW_E_FAIL);
}

TEST_F(HttpClientLayerTest, RequestHeadersAreReplacedInPlaceAndControlCharactersRefused)
{
    FixtureHttpServer server;
    server.Route("/r", Reply::Ok("0123456789"));
    ASSERT_TRUE(server.Start());

    RecordingListener listener;
    kmIHttpClientExLayer* layer = NewHttpLayer(listener);
    EXPECT_EQ(layer->SetHeader("Range", "bytes=0-"), NW_OK);
    // The second call replaces the first value. The server then answers the 10-byte file from
    // offset 4, which gives the six bytes "456789" and status 206.
    EXPECT_EQ(layer->SetHeader("Range", "bytes=4-"), NW_OK);
    EXPECT_EQ(layer->SetParam("id", "7"), NW_OK);
    // Refusing line breaks keeps one value from becoming two header lines. A space in a name, an
    // empty name and an empty value are refused too. A refused call leaves the layer usable, and
    // the request that follows goes out without it.
    EXPECT_EQ(layer->SetHeader("X-Evil", "a\r\nInjected: 1"), NW_E_FAIL);
    EXPECT_EQ(layer->SetHeader("X Evil", "a"), NW_E_FAIL);
    EXPECT_EQ(layer->SetHeader("", "a"), NW_E_FAIL);
    EXPECT_EQ(layer->SetHeader("X-Empty", ""), NW_E_FAIL);
    EXPECT_EQ(layer->SetParam("p", "a\nb"), NW_E_FAIL);
    ASSERT_EQ(layer->Open(server.Url("/r").c_str()), NW_OK);
    ASSERT_TRUE(PumpUntil([&] { return listener.Completed(); }));

    EXPECT_EQ(listener.body, "456789");
    int32_t status = 0;
    layer->GetStatusCode(&status);
    EXPECT_EQ(status, 206);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/r?id=7");
    // Duplicates are counted over the whole list, because a lookup by name yields one value and
    // could hide a second Range.
    int ranges = 0;
    for (const auto& [name, value] : requests[0].headers)
        ranges += name == "Range";
    EXPECT_EQ(ranges, 1);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=4-");
    EXPECT_EQ(requests[0].raw.find("Injected"), std::string::npos);
}

struct CompletionCase {
    const char* name;
    Reply reply;
    std::string body;
    bool completes;
};

// A response completes when a Content-Length above zero has been used up. Without the header, or
// with a length of 0, no completion is raised, and the close of the connection is the end the
// listener sees.
TEST_F(HttpClientLayerTest, CompletionIsJudgedByContentLengthAloneAndRaisedOnce)
{
    const std::string body = RandomBytes(1000);
    const CompletionCase cases[] = {
        {"length 1000", Reply::Ok(body), body, true},
        {"no length", Reply::Ok(body).WithoutContentLength(), body, false},
        {"length 0", Reply::Status(200), "", false},
    };
    for (const CompletionCase& c : cases) {
        FixtureHttpServer server;
        server.Route("/f", c.reply);
        ASSERT_TRUE(server.Start());
        RecordingListener listener;
        // Small bites, so completion is checked on many deliveries and must come once, at the last byte.
        listener.consume = [&](const uint8_t*, int32_t length) {
            EXPECT_FALSE(listener.Completed()) << c.name << ": bytes offered after completion";
            // 1000 bytes in bites of 64 take sixteen calls: 15 x 64 = 960, then 40. What one call
            // leaves has to be offered again until the body is used up.
            return length < 64 ? length : 64;
        };
        kmIHttpClientExLayer* layer = NewHttpLayer(listener);
        ASSERT_EQ(layer->Open(server.Url("/f").c_str()), NW_OK);
        // The completing case may stop at its completion. The others wait for the close alone, so
        // an unwanted completion before it would still be counted.
        ASSERT_TRUE(PumpUntil([&] { return listener.Closed() || (c.completes && listener.Completed()); })) << c.name;
        EXPECT_EQ(listener.body, c.body) << c.name;
        EXPECT_EQ(listener.Count("complete"), c.completes ? 1 : 0) << c.name;
        if (c.completes) {
            EXPECT_EQ(listener.events.back(), "complete") << c.name;
        }
    }
}

TEST_F(HttpClientLayerTest, HeaderBlockOverThreeReadsIsAnnouncedOnceAfterTheLast)
{
    ScriptedPeer peer;
    RecordingListener listener;
    cpCQoSContext* connection = nullptr;
    kmIHttpClientExLayer* layer = NewHttpLayer(listener, &connection);
    ASSERT_EQ(layer->Open(peer.Url("/h").c_str()), NW_OK);
    ASSERT_TRUE(PumpUntil([&] { return peer.RequestArrived(); }));

    std::string head = Head("Content-Length: 5\r\nX-Fill: " + std::string(120, 'f') + "\r\n");
    std::string response = head + "hello";
    ASSERT_GT(response.size(), 20u);
    ASSERT_TRUE(peer.Write(response.substr(0, 10)));
    // Waiting for each buffer length forces separate reads; pieces written back to back could
    // arrive as one. The cuts fall after "HTTP/1.1 2" and inside the name "Server".
    ASSERT_TRUE(PumpUntil([&] { return connection->ReceiveBuffer().length == 10; }));
    ASSERT_TRUE(peer.Write(response.substr(10, 10)));
    ASSERT_TRUE(PumpUntil([&] { return connection->ReceiveBuffer().length == 20; }));
    EXPECT_EQ(listener.Count("header"), 0);
    ASSERT_TRUE(peer.Write(response.substr(20)));
    ASSERT_TRUE(PumpUntil([&] { return listener.Completed(); }));
    EXPECT_EQ(listener.Count("header"), 1);
    EXPECT_EQ(listener.body, "hello") << "body bytes of the same read follow the header at once";
    kmCString raw;
    ASSERT_EQ(layer->GetRawHeader(&raw), NW_OK);
    EXPECT_EQ(std::string(raw.c_str(), raw.Length()), head);
}

TEST_F(HttpClientLayerTest, UnconsumedBodyBytesAreOfferedAgainWithTheNextOnes)
{
    ScriptedPeer peer;
    RecordingListener listener;
    bool take = false;
    listener.consume = [&](const uint8_t*, int32_t length) { return take ? length : 0; };
    cpCQoSContext* connection = nullptr;
    ASSERT_EQ(NewHttpLayer(listener, &connection)->Open(peer.Url("/z").c_str()), NW_OK);
    ASSERT_TRUE(PumpUntil([&] { return peer.RequestArrived(); }));

    const std::string body = RandomBytes(612);
    ASSERT_TRUE(peer.Write(Head("Content-Length: 612\r\n") + body.substr(0, 512)));
    // A listener that takes nothing is not called again until more bytes come, so there is one
    // offer now and two at the end. The second covers old and new bytes together, 512 + 100 = 612.
    ASSERT_TRUE(PumpUntil([&] { return listener.offers.size() == 1; }));
    EXPECT_EQ(listener.offers[0], 512);
    EXPECT_EQ(connection->ReceiveBuffer().length, 512) << "the bytes stay buffered";

    take = true;
    ASSERT_TRUE(peer.Write(body.substr(512)));
    ASSERT_TRUE(PumpUntil([&] { return listener.Completed(); }));
    ASSERT_EQ(listener.offers.size(), 2u);
    EXPECT_EQ(listener.offers[1], 612);
    EXPECT_EQ(listener.body, body);
}

TEST_F(HttpClientLayerTest, NoMoreThanContentLengthIsDelivered)
{
    ScriptedPeer peer;
    RecordingListener listener;
    ASSERT_EQ(NewHttpLayer(listener)->Open(peer.Url("/x").c_str()), NW_OK);
    ASSERT_TRUE(PumpUntil([&] { return peer.RequestArrived(); }));

    const std::string body = RandomBytes(100);
    // The surplus comes once in the same write as the body and once after completion; delivery has
    // to stop at byte 100 both times.
    ASSERT_TRUE(peer.Write(Head("Content-Length: 100\r\n") + body + "EXTRA BYTES AFTER THE BODY"));
    ASSERT_TRUE(PumpUntil([&] { return listener.Completed(); }));
    ASSERT_TRUE(peer.Write("AND EVEN MORE"));
    // Ignored bytes raise no event to wait for, so the loop runs for a fixed time in which a wrong
    // delivery could show.
    PumpFor(200);
    EXPECT_EQ(listener.body, body);
    EXPECT_EQ(listener.Count("complete"), 1);
}

TEST_F(HttpClientLayerTest, HeaderBlockIsCappedAt64KiB)
{
    // Blocks that fit are accepted; one that passes the cap closes the connection, ended or not.
    struct Case {
        const char* name;
        size_t fill;
        bool accepted;
    };
    const uint32_t cap = nwCHttpHeaderParser::kMaxHeaderBlock;
    // With an empty fill the block takes 62 bytes, so a fill of cap - 62 makes a block of exactly
    // the cap. The blank line counts towards the cap; the body bytes "ok" do not, or the first
    // case would be refused.
    const size_t overhead = Head("Content-Length: 2\r\nX-Fill: \r\n").size();
    const Case cases[] = {
        {"exactly the cap", cap - overhead, true},
        {"one byte more", cap - overhead + 1, false},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer;
        RecordingListener listener;
        ASSERT_EQ(NewHttpLayer(listener)->Open(peer.Url("/big").c_str()), NW_OK);
        ASSERT_TRUE(PumpUntil([&] { return peer.RequestArrived(); }));
        std::string head = Head("Content-Length: 2\r\nX-Fill: " + std::string(c.fill, 'f') + "\r\n");
        // The result is not asserted, because the client may close an oversized block's connection
        // while the peer is still writing.
        peer.Write(head + "ok");
        ASSERT_TRUE(PumpUntil([&] { return listener.Completed() || listener.Closed(); })) << c.name;
        EXPECT_EQ(listener.Count("header"), c.accepted ? 1 : 0) << c.name;
        EXPECT_EQ(listener.body, c.accepted ? "ok" : "") << c.name;
    }

    // A header block without an end has to be stopped over TLS as well as over plain TCP, where
    // the bytes take another way up to the HTTP layer.
    for (bool tls : {false, true}) {
        FixtureHttpServer server;
        server.Route("/endless", Reply::EndlessHeaders());
        ASSERT_TRUE(tls ? server.StartTls(Ca().ServerCertificate(), Ca().ServerKey()) : server.Start());
        RecordingListener listener;
        cpCQoSContext* connection = nullptr;
        Fetch(listener,
              tls ? "https://127.0.0.1:" + std::to_string(server.Port()) + "/endless" : server.Url("/endless"),
              &connection);
        EXPECT_TRUE(listener.Closed()) << tls;
        EXPECT_EQ(listener.Count("header"), 0) << tls;
        // One read takes up to 1 MiB; without the cap only the connection's own 16 MiB limit would end this.
        EXPECT_LT(connection->ReceiveBuffer().length, 4 * 1024 * 1024) << tls;
    }
}

TEST_F(HttpClientLayerTest, PostSendsHeadBodyAndTrailerOnce)
{
    ScriptedPeer peer;
    RecordingListener listener;
    cpCQoSContext* connection = nullptr;
    kmIHttpClientExLayer* layer = NewHttpLayer(listener, &connection);
    // With onConnected set, the test sends the request itself. The body waits for onSendReady, and
    // the counter shows that this call comes once, although the body and the trailer are sent
    // after it.
    listener.onConnected = [&] { layer->SendPost(10); };
    int bodies = 0;
    listener.onSendReady = [&] {
        ++bodies;
        layer->SendBody(reinterpret_cast<const uint8_t*>("0123456789"), 10);
    };
    ASSERT_EQ(layer->Open(peer.Url("/upload").c_str()), NW_OK);
    ASSERT_TRUE(PumpUntil([&] {
        // The closing boundary ends in "--" and CRLF, so the last four bytes tell that the request
        // is whole. With fewer than four bytes the subtraction wraps to a huge position, for which
        // find returns npos.
        return peer.RequestArrived() && peer.request.find("--\r\n", peer.request.size() - 4) != std::string::npos;
    }));
    PumpFor(100);
    peer.RequestArrived();

    EXPECT_EQ(bodies, 1);
    const std::string& sent = peer.request;
    EXPECT_EQ(sent.rfind("POST /upload HTTP/1.1\r\n", 0), 0u);
    size_t head = sent.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    // "boundary=" has 9 characters and the boundary 43. It is taken from the request itself, so
    // the checks below follow whatever value the layer used.
    std::string boundary = sent.substr(sent.find("boundary=") + 9, 43);
    std::string after = sent.substr(head + 4);
    EXPECT_EQ(after.find("--" + boundary + "\r\n"), 0u) << "the part head follows the header block";
    EXPECT_NE(after.find("0123456789\r\n--" + boundary + "--\r\n"), std::string::npos);
    // Equal first and last positions mean a single trailer. The check before has already ruled out
    // that both are npos.
    EXPECT_EQ(after.find("--" + boundary + "--"), after.rfind("--" + boundary + "--")) << "one trailer";
    EXPECT_EQ(layer->SendGet(), NW_E_FAIL) << "one request per layer";
}

TEST_F(HttpClientLayerTest, ListenerMayCloseFromEveryCallAndIsForgottenAfterTheClose)
{
    const std::string body = RandomBytes(64 * 1024);
    FixtureHttpServer server;
    server.Route("/f", Reply::Ok(body));
    ASSERT_TRUE(server.Start());
    for (const char* when : {"connected", "header", "receive", "complete"}) {
        RecordingListener listener;
        cpCQoSContext* connection = nullptr;
        kmIHttpClientExLayer* layer = NewHttpLayer(listener, &connection);
        std::string w = when;
        listener.onConnected = [&] {
            layer->SendGet();
            if (w == "connected")
                connection->Close();
        };
        listener.onResponseHeader = [&] {
            if (w == "header")
                connection->Close();
        };
        listener.consume = [&](const uint8_t*, int32_t length) {
            if (w == "receive")
                connection->Close();
            // The length is returned after the connection was closed from inside this very call,
            // so the layer has to cope with the close while its own delivery is still on the
            // stack.
            return length;
        };
        ASSERT_EQ(layer->Open(server.Url("/f").c_str()), NW_OK);
        ASSERT_TRUE(PumpUntil([&] { return listener.Closed() || listener.Completed(); })) << when;
        if (w == "complete")
            connection->Close();
        // A second "closed" or a late event would come through the loop, so it runs on before the
        // events are counted.
        PumpFor(50);
        EXPECT_EQ(listener.Count("closed"), 1) << when;
        EXPECT_EQ(listener.events.back(), "closed") << when << ": nothing is heard after the close";
    }
}

TEST_F(HttpClientLayerTest, ConnectRefusedReachesTheListener)
{
    // A port that is bound but not listening refuses the connect.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind lets the kernel pick a free one and getsockname reads it back.
    // The socket is held open until the end so that no other process can take the port and listen
    // on it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

    RecordingListener listener;
    // Open succeeds because the connect is still under way; the refusal reaches the listener
    // afterwards.
    ASSERT_EQ(NewHttpLayer(listener)->Open(url.c_str()), NW_OK);
    ASSERT_TRUE(PumpUntil([&] { return listener.Closed(); }));
    EXPECT_EQ(listener.Count("connect-failed"), 1);
    EXPECT_EQ(listener.Count("connected"), 0);
    ::close(fd);
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

struct FramingCase {
    const char* name;
    std::string answer;
    bool askRange; // the request carries "Range: bytes=0-"
    int32_t status; // the status the listener hears; 0 when the answer is refused
    std::string body; // what reaches the listener
};

// Answers whose framing this client cannot follow are refused before the listener hears of them; interim
// answers are passed over.
TEST_F(HttpClientLayerTest, InterimAnswersAreSkippedAndUnframableAnswersRefused)
{
    const std::string body = RandomBytes(1000, 4);
    const std::string partial = "HTTP/1.1 206 Partial Content\r\n";
    // Asked for bytes=0-, the client takes a 206 only if it covers the whole: 5000-5999 starts
    // elsewhere, 0-999/2000 stops 1000 bytes early, and a length of 999 contradicts a range of
    // 1000. Repeated lengths pass if they agree. A Transfer-Encoding is refused even next to a
    // length, whatever the case of its name. The twenty-digit length does not fit 64 bits, and the
    // chunk size 3e8 is 1000 in hexadecimal.
    const FramingCase cases[] = {
        {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\n" + Head("Content-Length: 1000\r\n") + body, false, 200, body},
        {"two interim",
         "HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" + Head("Content-Length: 1000\r\n") +
             body,
         false, 200, body},
        {"chunked", Head("Transfer-Encoding: chunked\r\n") + "3e8\r\n" + body + "\r\n0\r\n\r\n", false, 0, ""},
        {"chunked and length", Head("Content-Length: 1000\r\nTRANSFER-ENCODING: gzip\r\n") + body, false, 0, ""},
        {"negative length", Head("Content-Length: -5\r\n") + body, false, 0, ""},
        {"length not a number", Head("Content-Length: 12abc\r\n") + body, false, 0, ""},
        {"length too large", Head("Content-Length: 99999999999999999999\r\n") + body, false, 0, ""},
        {"lengths that differ", Head("Content-Length: 1000\r\nContent-Length: 10\r\n") + body, false, 0, ""},
        {"the same length twice", Head("Content-Length: 1000\r\nContent-Length: 1000\r\n") + body, false, 200, body},
        {"206 of other bytes", partial + "Content-Range: bytes 5000-5999/200000\r\nContent-Length: 1000\r\n\r\n" + body,
         true, 0, ""},
        {"206 without Content-Range", partial + "Content-Length: 1000\r\n\r\n" + body, true, 0, ""},
        {"206 short of the end", partial + "Content-Range: bytes 0-999/2000\r\nContent-Length: 1000\r\n\r\n" + body,
         true, 0, ""},
        {"206 length not the range", partial + "Content-Range: bytes 0-999/1000\r\nContent-Length: 999\r\n\r\n" + body,
         true, 0, ""},
        {"206 of the whole", partial + "Content-Range: bytes 0-999/1000\r\nContent-Length: 1000\r\n\r\n" + body, true,
         206, body},
        // Without a range asked for, a 206 is the listener's to judge by its status.
        {"206 unasked", partial + "Content-Length: 1000\r\n\r\n" + body, false, 206, body},
    };
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer difference is the row's index, which gives each case its own path on the one
        // running server.
        const std::string path = "/framing/" + std::to_string(&c - cases);
        server.Route(path, Reply::Raw(c.answer));
        RecordingListener listener;
        kmIHttpClientExLayer* layer = NewHttpLayer(listener);
        if (c.askRange) {
            ASSERT_EQ(layer->SetHeader("Range", "bytes=0-"), NW_OK);
        }
        ASSERT_EQ(layer->Open(server.Url(path).c_str()), NW_OK);
        ASSERT_TRUE(PumpUntil([&] { return listener.Closed() || listener.Completed(); }));
        int32_t status = -1;
        layer->GetStatusCode(&status);
        // A refused answer raises no header event at all, so the listener learns of it through the
        // close alone and gets no body bytes.
        EXPECT_EQ(listener.Count("header"), c.status ? 1 : 0);
        if (c.status) {
            EXPECT_EQ(status, c.status);
            EXPECT_TRUE(listener.Completed());
        } else {
            EXPECT_TRUE(listener.Closed());
        }
        EXPECT_EQ(listener.body, c.body);
    }
}

class HttpHeaderDeadlineTest : public HttpClientLayerTest {
protected:
    // The deadline is a static setting, shared by the layers of the whole process. TearDown also
    // runs after a failed ASSERT, so the short value cannot leak into later tests.
    void TearDown() override
    {
        nwCHttpClientExLayer::SetHeaderDeadlineMs(nwCHttpClientExLayer::kDefaultHeaderDeadlineMs);
        HttpClientLayerTest::TearDown();
    }
};

// A peer that sends its header a byte at a time keeps the idle rule quiet, but not the deadline.
TEST_F(HttpHeaderDeadlineTest, AHeaderBlockTooSlowForTheDeadlineIsATimeout)
{
    EXPECT_EQ(nwCHttpClientExLayer::HeaderDeadlineMs(), 30000u);
    nwCHttpClientExLayer::SetHeaderDeadlineMs(400);
    FixtureHttpServer server;
    ASSERT_TRUE(server.Start());
    // The answer has 82 bytes; at one byte every 25 ms it takes about two seconds, against a
    // deadline of 400 ms. Bytes keep coming throughout, so only a limit on the header's total time
    // can end it.
    const std::string answer = "HTTP/1.1 100 Continue\r\n\r\n" + Head("Content-Length: 5\r\n") + "hello";
    // Interim answers do not restart it; the body may then take its time.
    server.Route("/slow-head", Reply::Raw(answer).InPieces(1, std::chrono::milliseconds(25)));
    // Measures the header block to use its size as the piece size. Only the three digits of 120
    // matter: the real length, 3 x 54 = 162, has three as well, so both blocks are 54 bytes and
    // the first piece carries the whole header. The three body pieces then come 250 ms apart,
    // running past the 400 ms deadline, and must still be accepted.
    const std::string head = Head("Content-Length: 120\r\n");
    const std::string slowBody(head.size() * 3, 'b');
    server.Route("/slow-body",
                 Reply::Raw(Head("Content-Length: " + std::to_string(slowBody.size()) + "\r\n") + slowBody)
                     .InPieces(head.size(), std::chrono::milliseconds(250)));
    RecordingListener slow;
    ASSERT_EQ(NewHttpLayer(slow)->Open(server.Url("/slow-head").c_str()), NW_OK);
    ASSERT_TRUE(PumpUntil([&] { return slow.Count("timeout") > 0 || slow.Closed() || slow.Completed(); }));
    EXPECT_EQ(slow.events, (std::vector<std::string>{"connected", "timeout"}));

    RecordingListener patient;
    ASSERT_EQ(NewHttpLayer(patient)->Open(server.Url("/slow-body").c_str()), NW_OK);
    ASSERT_TRUE(PumpUntil([&] { return patient.Closed() || patient.Completed(); }));
    EXPECT_EQ(patient.events, (std::vector<std::string>{"connected", "header", "complete"}));
    EXPECT_EQ(patient.body, slowBody);
}

} // namespace
} // namespace qm::test
