#pragma once
// An HTTP/1.1 peer for tests of the client stack. It runs on its own threads with blocking sockets,
// listens on 127.0.0.1 with a port of its own choosing, answers each connection's one request from a
// script the test sets per path, and records every request it got so the test can check the exact bytes.
//
//     using Reply = FixtureHttpServer::Reply;
//     FixtureHttpServer server;
//     ASSERT_TRUE(server.Start());
//     server.Route("/file.bin", Reply::Ok(data));
//     server.Route("/flaky", {Reply::Status(500), Reply::Status(500), Reply::Ok("done")});
//     server.Route("/cut", Reply::Ok(data).DropAfter(100));
//
// Routes may be set before or after Start and changed at any time; a connection takes the reply that is
// current when its request has arrived. Unknown paths answer 404. Every response says
// "Connection: close" and the connection ends after it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::test {

class FixtureHttpServer {
    class Impl;

public:
    // One scripted answer: made by a factory, adjusted by the chained modifiers. A value type.
    class Reply {
    public:
        // 200 with the body and its Content-Length. Honours "Range: bytes=N-" and "bytes=N-M" with 206
        // and Content-Range; a start at or past the end answers 416 with "Content-Range: bytes */size".
        static Reply Ok(std::string body);
        // The given status with an optional body and its Content-Length (no Range handling).
        static Reply Status(int code, std::string body = {});
        // 301, 302, 303, 307 or 308 with a Location, sent as given (absolute or relative).
        static Reply Redirect(int code, std::string location);
        // 416 with "Content-Range: bytes */size" and an empty body.
        static Reply RangeNotSatisfiable(int64_t size);
        // Reads the request and sends nothing until the client closes or the server stops.
        static Reply Stall();
        // A status line, then header lines without end, until the client closes or the server stops.
        static Reply EndlessHeaders();
        // Exactly these bytes (header block and body as a hostile server would write them), then the
        // close; nothing is added and Range is ignored. The pacing and ending modifiers apply.
        static Reply Raw(std::string bytes);

        // An extra header line, written after the built-in ones in the order added.
        Reply& Header(std::string name, std::string value);
        // No Content-Length: the body ends with the close.
        Reply& WithoutContentLength();
        // Answers an Ok reply with 200 and the whole body even when the request asks for a range.
        Reply& IgnoreRange();
        // Writes the response in pieces of `bytes` with `pause` between them (one write, one TCP
        // segment or TLS record each), so a client sees the header block over several reads.
        Reply& InPieces(size_t bytes, std::chrono::milliseconds pause = std::chrono::milliseconds(20));
        // Paces the whole response to about this many bytes per second.
        Reply& Rate(size_t bytesPerSecond);
        // After this many bytes of the response (header block included) the connection is closed
        // abruptly: a FIN with no more data (and, over TLS, no close_notify).
        Reply& DropAfter(size_t bytes);
        // Like DropAfter, but the close is a reset (RST).
        Reply& ResetAfter(size_t bytes);
        // After this many bytes nothing more is sent until the client closes or the server stops.
        Reply& StallAfter(size_t bytes);
        // Sends the whole header block, then nothing (as StallAfter with the header block's size).
        Reply& StallAfterHeaders();

    private:
        friend class FixtureHttpServer::Impl;
        enum class Kind { Answer, Stall, EndlessHeaders, Raw };
        enum class End { Close, Drop, Reset, Stall };

        Kind kind_ = Kind::Answer;
        int status_ = 200;
        std::shared_ptr<const std::string> body_; // shared: replies are copied per request
        std::vector<std::pair<std::string, std::string>> headers_;
        bool rangeAware_ = false;
        bool contentLength_ = true;
        size_t pieceSize_ = 0; // 0: one write
        std::chrono::milliseconds pause_{0};
        size_t rate_ = 0; // bytes per second, 0: unlimited
        End end_ = End::Close;
        std::optional<size_t> endAfter_; // none: after the whole response
        bool endAfterHeaders_ = false;
    };

    // A request as it arrived.
    struct Request {
        std::string raw; // every byte received on the connection before the answer
        std::string requestLine; // the first line, without CR LF
        std::string method;
        std::string target;
        bool complete = false; // the header block ended with CR LF CR LF
        std::vector<std::pair<std::string, std::string>> headers; // name and value (trimmed), in order

        // The value of the first header of that name (ASCII case-insensitive), none when absent.
        std::optional<std::string> Header(std::string_view name) const;
    };

    FixtureHttpServer();
    ~FixtureHttpServer(); // Stop()
    FixtureHttpServer(const FixtureHttpServer&) = delete;
    FixtureHttpServer& operator=(const FixtureHttpServer&) = delete;

    // Listens on 127.0.0.1 port 0 and starts serving; false (with the reason on stderr) on failure.
    bool Start();
    // The same with TLS 1.2/1.3, using the PEM certificate (chain) and key files.
    bool StartTls(const std::string& certificateFile, const std::string& keyFile);
    // The same offering only one protocol version (an OpenSSL TLS1_x_VERSION), also one below 1.2.
    bool StartTlsOnly(const std::string& certificateFile, const std::string& keyFile, int version);
    // Ends every connection, also stalled ones, and joins all threads. Idempotent.
    void Stop();

    uint16_t Port() const;
    // "http://127.0.0.1:<port>" or "https://..." followed by the path.
    std::string Url(std::string_view path) const;

    // Scripts a path (the request target, matched exactly, else without its query). The Nth request to
    // the path gets the Nth reply; the last one repeats. Setting a path again restarts its count.
    void Route(std::string path, Reply reply);
    void Route(std::string path, std::vector<Reply> replies);

    // The requests received so far, in arrival order.
    std::vector<Request> Requests() const;
    // Waits until at least `count` requests have arrived; false on timeout.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qm::test
