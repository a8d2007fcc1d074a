#pragma once
// One HTTP GET attempt on a new connection, the way every session of the library opens one: a connection
// with its strategy, event mask and time-outs, the HTTP client layer on top with the session as its
// listener, the URL opened and the request sent. Each session passes only what differs.
//
// Lock: nwOpenHttpAttempt holds the library lock (recursive) for the whole set-up, so no event of the
// new connection reaches the listener before the attempt is complete; callers may already hold it.
//
// Time-outs (seconds): a connect time-out of 0 keeps the connection's own (cpCQoSContext's default, 5 s);
// an idle limit of 0 keeps its default (60 s). The idle limit ends an attempt whose peer goes silent with
// CP_EVENT_IDLE when that is in the event mask; a failed connect ends it with CP_EVENT_CONNECT_FAILED.

#include "core/kmIQoSContext.h"
#include "core/kmSmartPtr.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class kmIHttpClientExLayer;
class nwIHttpClientExEventListener;

struct nwHttpAttempt {
    // kmIQoSContext::Open's strategy and event mask.
    int32_t strategy = 1;
    int32_t eventMask = CP_EVENT_CONNECT_FAILED | CP_EVENT_IDLE;
    int32_t connectTimeoutSeconds = 0;
    int32_t idleLimitSeconds = 0;
    // A strategy (with the budget of one limit kind) set once the HTTP layer is on; 0: the open strategy stays.
    int32_t action = 0;
    int32_t actionLimitKind = 0;
    int32_t actionLimit = 0;
    // Request headers set after the URL is opened (a Range, say).
    std::vector<std::pair<std::string, std::string>> headers;
    // Whether a GET that cannot be sent fails the attempt at once; otherwise the connection's own events
    // (connect failed, idle) end it.
    bool sendMustSucceed = true;
};

// Makes the attempt on a new connection held by `connection` (what it held before is only dropped: the
// caller closes an earlier attempt first). False when a step failed; `connection` may then hold a
// connection that is partly set up, which the caller closes as it closes any attempt.
bool nwOpenHttpAttempt(kmSmartPtr& connection, const kmSmartPtr& lock, const char* url,
                       nwIHttpClientExEventListener* listener, const nwHttpAttempt& how);

// The HTTP client layer on top of an attempt's connection; null when there is none.
kmIHttpClientExLayer* nwHttpLayerOf(const kmSmartPtr& connection);
