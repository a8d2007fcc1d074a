/*
 * Runs one HTTP request over a connection. Open splits the URL, resolves the host and connects;
 * headers and parameters are collected until SendGet or SendPost hands them to a builder, sends
 * the request head and starts a deadline for the answer. Incoming bytes arrive raw, first as a
 * header block that is parsed and judged, then as body bytes offered to the listener.
 * m_headerReceived marks the switch between the two, and m_builder marks the request as used.
 * OnClosed stops the deadline and forgets the listener.
 */
#include "net/nwCHttpClientExLayer.h"

#include "core/cpCHostCache.h"
#include "core/cpCQoS.h"
#include "core/cpCTimer.h"
#include "core/kmSmartPtr.h"
#include "net/nwCHttpGETHeaderBuilder.h"
#include "net/nwCHttpPOSTHeaderBuilder.h"
#include "net/nwHttpResponseRules.h"
#include "net/nwLog.h"
#include "net/utText.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Only `text` is lowered, so `prefix` must be given in lower case. A text shorter than the prefix
// fails at its terminating null, so nothing past its end is read.
bool StartsWithIgnoringCase(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        char c = *text;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != *prefix)
            return false;
    }
    return true;
}

// Control characters are refused because a line break inside a name or value would end the header
// line early and begin another.
bool IsAcceptableText(const char* text)
{
    return text && *text && !HasControlCharacter(text, std::strlen(text));
}

std::atomic<uint32_t> g_headerDeadlineMs{nwCHttpClientExLayer::kDefaultHeaderDeadlineMs};

} // namespace

// The timer holds a plain pointer to this layer, so it must be stopped before the layer goes away.
nwCHttpClientExLayer::~nwCHttpClientExLayer()
{
    StopHeaderDeadline();
}

// The value is shared by all layers and read when a deadline starts; a timer already running keeps
// its own. 0 brings back the default.
void nwCHttpClientExLayer::SetHeaderDeadlineMs(uint32_t ms)
{
    g_headerDeadlineMs.store(ms > 0 ? ms : kDefaultHeaderDeadlineMs);
}

uint32_t nwCHttpClientExLayer::HeaderDeadlineMs()
{
    return g_headerDeadlineMs.load();
}

// When no timer can be created the request simply runs without a deadline.
void nwCHttpClientExLayer::StartHeaderDeadline()
{
    kmSmartPtr timer;
    if (!timer.Create(KM_CLSID_TIMER))
        return;
    cpCQoS* table = cpCQoS::Instance();
    timer.As<cpCTimer>()->Start(HeaderDeadlineMs(), &nwCHttpClientExLayer::HeaderDeadlineExpired, this,
                                table ? table->LockHolder() : kmSmartPtr());
    m_headerDeadline = timer;
}

void nwCHttpClientExLayer::StopHeaderDeadline()
{
    if (auto* timer = m_headerDeadline.As<cpCTimer>())
        timer->Stop();
    m_headerDeadline.Reset();
}

void nwCHttpClientExLayer::HeaderDeadlineExpired(void* user)
{
    auto* layer = static_cast<nwCHttpClientExLayer*>(user);
    // The listener may close the connection, and its holder may let go of it: both outlive this call.
    kmSmartPtr connection(layer->Connection());
    kmSmartPtr self(static_cast<kmIHttpClientExLayer*>(layer));
    // Fires once: the timer leaves the list, while the timer list keeps it alive until its tick ends.
    if (auto* timer = layer->m_headerDeadline.As<cpCTimer>())
        timer->Stop();
    // The header may have arrived just before the tick; then there is nothing to report.
    if (layer->m_headerReceived)
        return;
    nwLogF("[TessloadLib] HTTP header deadline passed (%u ms) : %s", HeaderDeadlineMs(), layer->m_path.c_str());
    // Set before the listener call, so the cause is already recorded if the listener closes the
    // connection from inside it.
    layer->m_headerDeadlinePassed = true;
    if (layer->m_listener)
        layer->m_listener->OnReceiveTimeout(layer->m_user);
}

// Works on a local Url and writes `out` only on success. For "host:8443/a" after the scheme, the
// authority ends at the slash, the path is "/a", the host is "host", and 8443 replaces the
// scheme's default port.
bool nwCHttpClientExLayer::SplitUrl(const char* url, Url& out)
{
    if (!IsAcceptableText(url))
        return false;
    const char* rest;
    Url parts;
    if (StartsWithIgnoringCase(url, "http://")) {
        parts.kind = kSchemeHttp;
        parts.port = 80;
        rest = url + 7;
    } else if (StartsWithIgnoringCase(url, "https://")) {
        parts.kind = kSchemeHttps;
        parts.port = 443;
        rest = url + 8;
    } else {
        return false;
    }
    const char* slash = std::strchr(rest, '/');
    const char* authorityEnd = slash ? slash : rest + std::strlen(rest);
    if (slash)
        parts.path.Assign(slash);
    // The search stops at the end of the authority, so a colon in the path is not taken for a port
    // separator.
    const char* colon = static_cast<const char*>(std::memchr(rest, ':', size_t(authorityEnd - rest)));
    const char* hostEnd = colon ? colon : authorityEnd;
    size_t hostLength = size_t(hostEnd - rest);
    // A space in the path is sent percent-encoded; in the authority it would reach the Host line.
    if (hostLength == 0 || hostLength > cpCHostCache::kMaxHostLength ||
        std::memchr(rest, ' ', size_t(authorityEnd - rest)))
        return false;
    parts.host.Assign(rest, uint32_t(hostLength));
    if (colon) {
        kmCString portText(colon + 1, uint32_t(authorityEnd - colon - 1));
        int32_t port = ParseDecimal(portText.c_str());
        if (port <= 0 || port > 65535)
            return false;
        parts.port = uint16_t(port);
    }
    out = parts;
    return true;
}

kmResult nwCHttpClientExLayer::SetListener(nwIHttpClientExEventListener* listener, void* user)
{
    m_listener = listener;
    m_user = user;
    return NW_OK;
}

// Everything that can be refused cheaply, the URL and the host lookup, comes before the stack is
// changed. NW_OK means only that the connect has started.
kmResult nwCHttpClientExLayer::Open(const char* url)
{
    Url parts;
    kmIQoSContext* connection = Connection();
    if (!connection || !SplitUrl(url, parts))
        return NW_E_FAIL;
    uint32_t address = 0;
    if (!cpCHostCache::Instance().Lookup(parts.host.c_str(), parts.port, address))
        return NW_E_FAIL;
    // An existing TLS layer is kept, so a repeated Open does not stack a second one. Index 1 puts
    // it directly below this layer, which sits on top at index 0.
    if (parts.kind == kSchemeHttps) {
        kmIUnknown* tls = nullptr;
        if (kmFailed(connection->GetLayer(KM_CLSID_SECURE_SOCKET_CLIENT_LAYER, &tls)) &&
            kmFailed(connection->AddLayer(KM_CLSID_SECURE_SOCKET_CLIENT_LAYER, 1)))
            return NW_E_FAIL;
    }
    m_path = parts.path;
    SetHeader("Host", parts.host.c_str());
    // Send-ready events matter only while a POST body is going out; SendPost turns them on again.
    RemoveEventMask(CP_EVENT_SEND_READY);
    cpPeerAddress peer{address, parts.port};
    if (kmFailed(connection->SetHost(parts.host.c_str())) || kmFailed(connection->SetPeer(&peer)))
        return NW_E_FAIL;
    // Fails when the connection is not open, or already connecting.
    return kmSucceeded(connection->Connect(&peer)) ? NW_OK : NW_E_FAIL;
}

// A match is updated in place and keeps its position; otherwise the entry is appended.
void nwCHttpClientExLayer::Put(std::vector<Entry>& list, const char* name, const char* value)
{
    size_t length = std::strlen(name);
    for (Entry& entry : list) {
        if (std::strncmp(entry.name.c_str(), name, length) == 0) {
            entry.value.Assign(value);
            return;
        }
    }
    list.push_back(Entry{kmCString(name), kmCString(value)});
}

// Before the request is sent, the pair waits in m_headers; afterwards the builder takes it
// directly and decides whether it is still accepted. A space is refused in the name but allowed in
// the value.
kmResult nwCHttpClientExLayer::SetHeader(const char* name, const char* value)
{
    if (!IsAcceptableText(name) || !IsAcceptableText(value) || std::strchr(name, ' '))
        return NW_E_FAIL;
    if (m_builder)
        return m_builder->SetHeader(name, value) ? NW_OK : NW_E_FAIL;
    Put(m_headers, name, value);
    return NW_OK;
}

kmResult nwCHttpClientExLayer::SetParam(const char* name, const char* value)
{
    if (!IsAcceptableText(name) || !IsAcceptableText(value))
        return NW_E_FAIL;
    if (m_builder)
        return m_builder->SetParam(name, value) ? NW_OK : NW_E_FAIL;
    Put(m_params, name, value);
    return NW_OK;
}

kmResult nwCHttpClientExLayer::GetStatusCode(int32_t* out)
{
    if (!out)
        return NW_E_FAIL;
    *out = m_parser.GetStatusCode();
    return NW_OK;
}

kmResult nwCHttpClientExLayer::GetContentLength(int64_t* out)
{
    if (!out)
        return NW_E_FAIL;
    *out = m_parser.GetContentLength();
    return NW_OK;
}

kmResult nwCHttpClientExLayer::GetHeader(const char* name, kmCString* out)
{
    if (!name || !*name || !out)
        return NW_E_FAIL;
    const kmCString* value = m_parser.FindHeader(name);
    if (!value)
        return NW_E_FAIL;
    *out = *value;
    return NW_OK;
}

// Tests m_headerReceived rather than the parser, which may hold only the text of an interim or
// refused answer.
kmResult nwCHttpClientExLayer::GetRawHeader(kmCString* out)
{
    if (!out || !m_headerReceived)
        return NW_E_FAIL;
    *out = m_parser.GetRawText();
    return NW_OK;
}

// The path travels to the builder as an entry named after the method. The builder is stored before
// sending, so a failed send also uses up the layer's single request. The deadline starts only once
// the send was accepted.
kmResult nwCHttpClientExLayer::SendRequest(std::unique_ptr<nwCHttpRequestHeaderBuilder> builder, const char* method)
{
    Put(m_headers, method, m_path.c_str());
    for (const Entry& entry : m_headers)
        builder->SetHeader(entry.name.c_str(), entry.value.c_str());
    for (const Entry& entry : m_params)
        builder->SetParam(entry.name.c_str(), entry.value.c_str());
    kmCString text;
    builder->BuildHeader(text);
    m_builder = std::move(builder);
    kmResult sent = SendDown(nwBuffer{reinterpret_cast<const uint8_t*>(text.c_str()), int32_t(text.Length())});
    if (kmSucceeded(sent))
        StartHeaderDeadline();
    return sent;
}

kmResult nwCHttpClientExLayer::SendGet()
{
    if (m_builder)
        return NW_E_FAIL; // one request per layer
    return SendRequest(std::make_unique<nwCHttpGETHeaderBuilder>(), "GET");
}

kmResult nwCHttpClientExLayer::SendPost(int64_t bodySize)
{
    if (m_builder)
        return NW_E_FAIL;
    // The size is checked on a local builder, so a refused size leaves the layer unused and the
    // caller may still send a request.
    auto builder = std::make_unique<nwCHttpPOSTHeaderBuilder>();
    if (!builder->SetBodySize(bodySize))
        return NW_E_FAIL;
    m_postBodySize = bodySize;
    m_bodyTotal = bodySize;
    m_bodySent = 0;
    m_posting = true;
    AddEventMask(CP_EVENT_SEND_READY);
    return SendRequest(std::move(builder), "POST");
}

// m_bodySent counts the bytes handed over here, not those the socket has taken; OnSendReady
// compares it with m_bodyTotal to find the end of the body.
kmResult nwCHttpClientExLayer::SendBody(const uint8_t* bytes, int32_t length)
{
    if (!m_posting || !bytes || length <= 0)
        return NW_E_FAIL;
    m_bodySent += length;
    return SendDown(nwBuffer{bytes, length});
}

bool nwCHttpClientExLayer::RegisterHandlers()
{
    Dispatcher().RegisterRawHandler(&nwCHttpClientExLayer::RawReceive, this);
    return true;
}

int32_t nwCHttpClientExLayer::RawReceive(const uint8_t* bytes, int32_t length, void* user)
{
    return static_cast<nwCHttpClientExLayer*>(user)->Receive(bytes, length);
}

int32_t nwCHttpClientExLayer::Receive(const uint8_t* bytes, int32_t length)
{
    if (!bytes || length <= 0)
        return 0;
    return m_headerReceived ? ReceiveBody(bytes, length) : ReceiveHeader(bytes, length);
}

// Answers 0 while the block is incomplete, so the connection keeps the bytes and offers them again
// with more; -1, which closes the connection, for a block that reaches the cap without an end or
// an answer that is refused. Otherwise it answers the block's length, leaving the body bytes
// behind it for the next call. The deadline keeps running across interim answers.
int32_t nwCHttpClientExLayer::ReceiveHeader(const uint8_t* bytes, int32_t length)
{
    constexpr uint32_t kCap = nwCHttpHeaderParser::kMaxHeaderBlock;
    if (length < 4)
        return 0;
    // A block longer than the cap can't end inside it, so only the first kCap bytes are searched.
    uint32_t searched = std::min(uint32_t(length), kCap);
    uint32_t end = nwCHttpHeaderParser::FindHeaderBlockEnd(reinterpret_cast<const char*>(bytes), searched);
    if (end == 0)
        return uint32_t(length) >= kCap ? -1 : 0;
    m_parser.Parse(reinterpret_cast<const char*>(bytes), end);
    // An interim answer is passed over; the final one follows (the dispatcher hands over the rest).
    if (nwHttpResponseRules::IsInterim(m_parser.GetStatusCode()))
        return int32_t(end);
    // The start of the range that was asked for is needed to judge whether the answer fits the
    // request.
    const kmCString* range = nullptr;
    for (const Entry& entry : m_headers) {
        if (std::strcmp(entry.name.c_str(), "Range") == 0)
            range = &entry.value;
    }
    nwHttpResponseRules::Verdict verdict =
        nwHttpResponseRules::Judge(m_parser, range ? nwHttpResponseRules::RangeStart(range->c_str()) : std::nullopt);
    if (verdict != nwHttpResponseRules::Verdict::kUsable) {
        nwLogF("[TessloadLib] HTTP answer refused (%s) : %s", nwHttpResponseRules::VerdictText(verdict),
               m_path.c_str());
        StopHeaderDeadline();
        return -1;
    }
    // Set before the listener call, so GetRawHeader already works inside OnResponseHeader.
    m_headerReceived = true;
    StopHeaderDeadline();
    m_contentLength = m_parser.GetContentLength();
    if (m_listener)
        m_listener->OnResponseHeader(m_user);
    return int32_t(end);
}

// With a Content-Length of 1000, 900 bytes delivered and 300 arriving, only 100 are offered. Once
// they are taken, OnResponseComplete fires, and the other 200 are dropped when they are offered
// again. If the length is absent or 0, there is no cap and no OnResponseComplete. Without a
// listener nothing is consumed.
int32_t nwCHttpClientExLayer::ReceiveBody(const uint8_t* bytes, int32_t length)
{
    if (!m_listener)
        return 0;
    int32_t offered = length;
    if (m_contentLength > 0) {
        int64_t left = m_contentLength - m_bodyDelivered;
        if (left <= 0)
            return length; // beyond Content-Length: dropped
        offered = int32_t(std::min<int64_t>(length, left));
    }
    int32_t taken = m_listener->OnReceive(m_user, bytes, offered);
    // The listener may take less than it was offered, and the rest stays buffered, but a negative
    // or larger count closes the connection.
    if (taken < 0 || taken > offered)
        return -1;
    m_bodyDelivered += taken;
    // The listener may have closed the connection (and so been forgotten) while it consumed.
    if (m_contentLength > 0 && !m_completed && m_bodyDelivered >= m_contentLength && m_listener) {
        m_completed = true;
        m_listener->OnResponseComplete(m_user);
    }
    return taken;
}

bool nwCHttpClientExLayer::OnConnected()
{
    if (m_listener)
        m_listener->OnConnected(m_user);
    return true;
}

bool nwCHttpClientExLayer::OnHostUnreachable()
{
    if (m_listener)
        m_listener->OnHostUnreachable(m_user);
    return true;
}

// The deadline goes first, so it cannot fire for a connection that has already closed.
void nwCHttpClientExLayer::OnClosed()
{
    StopHeaderDeadline();
    nwIHttpClientExEventListener* listener = m_listener;
    void* user = m_user;
    m_listener = nullptr;
    if (listener)
        listener->OnClosed(user);
}

bool nwCHttpClientExLayer::OnConnectFailed()
{
    if (m_listener)
        m_listener->OnConnectFailed(m_user);
    return true;
}

// While body bytes are outstanding, the listener is asked for more. For a body of 1000 sent as 600
// and 400, the next event finds 1000 >= 1000 and sends the builder's trailer instead.
// m_trailerSent keeps that to one time, and the event is then switched off because nothing is left
// to send.
bool nwCHttpClientExLayer::OnSendReady()
{
    if (m_posting && m_bodySent >= m_bodyTotal) {
        if (!m_trailerSent && m_builder) {
            m_trailerSent = true;
            kmCString trailer;
            m_builder->BuildTrailer(trailer);
            SendDown(nwBuffer{reinterpret_cast<const uint8_t*>(trailer.c_str()), int32_t(trailer.Length())});
            RemoveEventMask(CP_EVENT_SEND_READY);
        }
        return true;
    }
    if (m_listener)
        m_listener->OnSendReady(m_user);
    return true;
}

bool nwCHttpClientExLayer::OnReceiveTimeout()
{
    if (m_listener)
        m_listener->OnReceiveTimeout(m_user);
    return true;
}
