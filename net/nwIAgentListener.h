#pragma once
// What the owner of an agent layer hears, in slot order. Every call passes first the user data the
// owner gave to SetListener. The layer holds no reference on its listener; after OnClosed it forgets it.

#include <cstdint>

class nwIAgentListener {
public:
    virtual void OnConnected(void* user) = 0;
    // The agent acknowledged one report message; value is the first byte of its answer.
    virtual void OnReply(void* user, uint8_t value) = 0;
    virtual void OnClosed(void* user) = 0;
    // Refused, unreachable or no answer within the connect timeout; the close follows.
    virtual void OnConnectFailed(void* user) = 0;
    // Nothing received for the connection's idle limit; the connection stays open.
    virtual void OnReceiveTimeout(void* user) = 0;
    virtual ~nwIAgentListener() = default;
};
