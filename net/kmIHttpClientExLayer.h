#pragma once
// The public face of the HTTP client layer (class id 8207), in slot order. One layer serves one request
// on one connection. Results: NW_OK, or NW_E_FAIL.

#include "core/kmCString.h"
#include "core/kmIUnknown.h"

#include <cstdint>

class nwIHttpClientExEventListener;

class kmIHttpClientExLayer : public kmIUnknown {
public:
    // Not counted; `user` is handed back on every listener call.
    virtual kmResult SetListener(nwIHttpClientExEventListener* listener, void* user) = 0;
    // Splits the http:// or https:// URL, resolves the host through the host cache, puts a TLS layer
    // below for https and starts the connect. The listener hears OnConnected or OnConnectFailed later.
    virtual kmResult Open(const char* url) = 0;
    // Add or replace a request header / query parameter (both non-empty).
    virtual kmResult SetHeader(const char* name, const char* value) = 0;
    virtual kmResult SetParam(const char* name, const char* value) = 0;
    // The response's status code; 0 before a response or when its status line has none.
    virtual kmResult GetStatusCode(int32_t* out) = 0;
    // The response's Content-Length; 0 when absent.
    virtual kmResult GetContentLength(int64_t* out) = 0;
    // A response header's value, by a name prefix ignoring case ("Location:"); fails when missing.
    virtual kmResult GetHeader(const char* name, kmCString* out) = 0;
    // The whole response header block as received; fails before one has arrived.
    virtual kmResult GetRawHeader(kmCString* out) = 0;
    // Builds and sends the GET; only the first request of a layer is sent.
    virtual kmResult SendGet() = 0;
    // Sends a POST request head for a body of `bodySize` bytes; the body follows through SendBody.
    virtual kmResult SendPost(int64_t bodySize) = 0;
    virtual kmResult SendBody(const uint8_t* bytes, int32_t length) = 0;
};
