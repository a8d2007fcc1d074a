#pragma once
// What the owner of an HTTP client layer hears, in slot order. Every call passes first the user data
// the owner gave to SetListener. The layer holds no reference on its listener; after OnClosed it forgets
// it. A listener may close the connection from any of these calls; the layer checks its state after
// each one.
//
// Order for one request: OnConnected (TCP and, for https, TLS up), then OnResponseHeader once (for the
// final answer; interim 1xx answers are passed over, and an answer the layer refuses closes the
// connection unannounced), then OnReceive calls with body bytes, then OnResponseComplete at most once;
// OnClosed ends it all.

#include <cstdint>

class nwIHttpClientExEventListener {
public:
    // The connection (and TLS, when used) is up; the listener normally sends its request now.
    virtual void OnConnected(void* user) = 0;
    // The response header block has been received and parsed; status and headers are readable.
    virtual void OnResponseHeader(void* user) = 0;
    // Body bytes; answers how many it consumed (the rest is offered again with the next bytes). A
    // negative answer closes the connection.
    virtual int32_t OnReceive(void* user, const uint8_t* bytes, int32_t length) = 0;
    // The body bytes consumed have reached the response's Content-Length (never without one, or with 0).
    virtual void OnResponseComplete(void* user) = 0;
    // The send queue ran dry while the connection's send-ready event is on (a POST body in progress).
    virtual void OnSendReady(void* user) = 0;
    virtual void OnClosed(void* user) = 0;
    // Refused, unreachable or no answer within the connect timeout; the close follows.
    virtual void OnConnectFailed(void* user) = 0;
    // Nothing received for the connection's idle limit, or the final header block not complete within
    // the header deadline of the request; the connection stays open.
    virtual void OnReceiveTimeout(void* user) = 0;
    virtual void OnHostUnreachable(void* user) = 0;
    virtual ~nwIHttpClientExEventListener() = default;
};
