#pragma once
// The HTTP client layer (class id 8207): one request on one connection. Open splits the URL, resolves
// the host, adds a TLS layer below for https and connects; SendGet (normally from the listener's
// OnConnected) sends the request; the response is split into its header block and its body and handed
// to the listener. Status codes, redirects and transfer encodings are the listener's business.
//
// - The header block ends at the first CR LF CR LF. It may arrive over any number of reads; one that
//   grows past nwCHttpHeaderParser::kMaxHeaderBlock (64 KiB) without ending closes the connection.
// - Interim answers (1xx) are skipped: the listener hears only the final header block. That block must
//   arrive within HeaderDeadlineMs() of the request, or the listener hears OnReceiveTimeout (the idle
//   limit alone lets a peer that sends a byte now and then hold a request for ever).
// - A final answer whose framing this client cannot follow exactly is refused and the connection
//   closed, before the listener hears of it (nwHttpResponseRules: Transfer-Encoding, a Content-Length
//   that is no number, a 206 that is not the range asked for).
// - Body bytes go to the listener as they arrive, and only up to the response's Content-Length: bytes
//   beyond it are dropped. Completion is judged by Content-Length alone and raised once; without a
//   Content-Length (or with 0) the listener learns of the end by the close.
// - URLs and header names or values with control characters are refused, and so are spaces in a URL's
//   host or port.
//
// Worker thread, under the shared lock.

#include "core/kmCString.h"
#include "core/kmSmartPtr.h"
#include "net/kmIHttpClientExLayer.h"
#include "net/nwCHttpHeaderParser.h"
#include "net/nwCHttpRequestHeaderBuilder.h"
#include "net/nwIHttpClientExEventListener.h"
#include "net/nwTApplicationLayer.h"

#include <cstdint>
#include <memory>
#include <vector>

class nwCHttpClientExLayer : public nwTApplicationLayer<kmIHttpClientExLayer> {
public:
    enum SchemeKind : int32_t { kSchemeHttp = 1, kSchemeHttps = 3 };

    struct Url {
        int32_t kind = 0;
        kmCString host; // as written, without the port
        uint16_t port = 0;
        kmCString path; // from the first "/" after the authority; empty when there is none
    };

    // "http://" (port 80) and "https://" (port 443), the scheme in any letter case; the rest keeps its
    // case. False for any other scheme, an empty host, a port that is not 1-65535, a host too long for a
    // connection, a space in the host or port, or a control character anywhere. (A space in the path is
    // fine: the request builder percent-encodes the path.)
    static bool SplitUrl(const char* url, Url& out);

    static kmIUnknown* CreateInstance() { return CreateLayer<nwCHttpClientExLayer>(); }

    // Time from sending a request to the end of its final header block; 30 s unless a setting (or a
    // test) gives another. Read when a request is sent.
    static constexpr uint32_t kDefaultHeaderDeadlineMs = 30000;
    static void SetHeaderDeadlineMs(uint32_t ms);
    static uint32_t HeaderDeadlineMs();

    // kmIHttpClientExLayer
    kmResult SetListener(nwIHttpClientExEventListener* listener, void* user) override;
    kmResult Open(const char* url) override;
    kmResult SetHeader(const char* name, const char* value) override;
    kmResult SetParam(const char* name, const char* value) override;
    kmResult GetStatusCode(int32_t* out) override;
    kmResult GetContentLength(int64_t* out) override;
    kmResult GetHeader(const char* name, kmCString* out) override;
    kmResult GetRawHeader(kmCString* out) override;
    kmResult SendGet() override;
    kmResult SendPost(int64_t bodySize) override;
    kmResult SendBody(const uint8_t* bytes, int32_t length) override;

    // Layer-side view
    bool OnConnected() override;
    bool OnHostUnreachable() override;
    void OnClosed() override;
    bool OnConnectFailed() override;
    bool OnSendReady() override;
    bool OnReceiveTimeout() override;
    bool RegisterHandlers() override;

    bool HeaderReceived() const { return m_headerReceived; }
    // The last OnReceiveTimeout came from the header deadline, not from the idle limit.
    bool HeaderDeadlinePassed() const { return m_headerDeadlinePassed; }
    int64_t BodyDelivered() const { return m_bodyDelivered; }

private:
    friend class nwTApplicationLayer<kmIHttpClientExLayer>;

    struct Entry {
        kmCString name;
        kmCString value;
    };

    nwCHttpClientExLayer() = default;
    ~nwCHttpClientExLayer() override;

    static int32_t RawReceive(const uint8_t* bytes, int32_t length, void* user);
    int32_t Receive(const uint8_t* bytes, int32_t length);
    int32_t ReceiveHeader(const uint8_t* bytes, int32_t length);
    int32_t ReceiveBody(const uint8_t* bytes, int32_t length);
    void StartHeaderDeadline();
    void StopHeaderDeadline();
    static void HeaderDeadlineExpired(void* user);
    // The list rule: the first entry whose name begins with `name` takes the value, else a new one.
    static void Put(std::vector<Entry>& list, const char* name, const char* value);
    // Copies the entries into a new builder and sends its request text.
    kmResult SendRequest(std::unique_ptr<nwCHttpRequestHeaderBuilder> builder, const char* method);

    // The pending request.
    std::unique_ptr<nwCHttpRequestHeaderBuilder> m_builder; // made when the request is sent
    int64_t m_postBodySize = 0;
    std::vector<Entry> m_headers;
    std::vector<Entry> m_params;
    // The response.
    nwCHttpHeaderParser m_parser;
    kmCString m_path;
    bool m_headerReceived = false;
    int64_t m_bodyDelivered = 0;
    int64_t m_contentLength = 0; // read once the header block has arrived
    bool m_completed = false;
    kmSmartPtr m_headerDeadline; // a cpCTimer while the final header block is awaited
    bool m_headerDeadlinePassed = false;
    // A POST body in progress.
    int64_t m_bodySent = 0;
    int64_t m_bodyTotal = 0;
    bool m_posting = false;
    bool m_trailerSent = false;

    nwIHttpClientExEventListener* m_listener = nullptr; // not counted
    void* m_user = nullptr;
};
