#pragma once
// The layer-side view of a protocol layer: how a connection and the neighbouring layers drive it.
// Notifications start at the bottom layer (nearest the socket) and travel up while layers answer true;
// a layer that has work of its own to finish first (the TLS handshake) answers false and later starts
// the notification above itself. OnClose reaches every layer, bottom to top, without stopping.
// Data travels down by SendDown (copied before it returns) and up by DeliverUp (the answer is what the
// layers above consumed).

#include "core/kmIUnknown.h"

#include <cstdint>

struct nwBuffer {
    const uint8_t* bytes;
    int32_t length;
};

// An IPv4 peer: the address in network order (as the resolver gives it), the port as a number.
struct cpPeerAddress {
    uint32_t address;
    uint16_t port;
};

class kmIQoSContext;

class nwIQoSNetStack : public kmIUnknown {
public:
    virtual kmResult GetReceiveRate(int32_t* out) = 0;
    virtual kmResult GetSendRate(int32_t* out) = 0;
    // Bytes handed down by the layer directly above.
    virtual kmResult SendFromAbove(const nwBuffer& buffer) = 0;
    virtual kmResult Close() = 0;
    virtual bool OnConnected() = 0;
    virtual bool OnHostUnreachable() = 0;
    virtual bool OnEvent(int32_t kind) = 0;
    // Bytes received from below; answers how many were consumed, or -1 to close the connection.
    virtual int32_t OnReceive(const uint8_t* bytes, int32_t length) = 0;
    virtual void OnClose() = 0;
    virtual kmResult SetEventMask(int32_t bits) = 0;
    virtual kmResult AddEventMask(int32_t bits) = 0;
    virtual kmResult RemoveEventMask(int32_t bits) = 0;
    virtual kmResult Connect(const cpPeerAddress& peer) = 0;
    virtual void NotifyConnected() = 0;
    virtual int32_t DeliverUp(const uint8_t* bytes, int32_t length) = 0;
    virtual kmResult SendDown(const nwBuffer& buffer) = 0;
    virtual void OnClosed() = 0;
    virtual bool OnConnectFailed() = 0;
    virtual bool OnSendReady() = 0;
    virtual bool OnReceiveTimeout() = 0;
    virtual bool OnEvent64() = 0;
    virtual bool RegisterHandlers() = 0;

    // Set by the connection's AddLayer; not counted (the connection owns the layer).
    virtual void SetConnection(kmIQoSContext* connection) = 0;
};
