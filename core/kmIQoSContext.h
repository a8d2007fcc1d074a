#pragma once
// A connection: one TCP socket with its layer stack, send queue, receive buffer, time-outs, deferred
// events and bandwidth strategy. Driven on the worker thread under the shared lock; only its reference
// count is atomic. Owners close a connection before they release their own reference; one that lets go
// from inside the connection's own callback closes it and defers a reference to the collector.

#include "core/kmIUnknown.h"
#include "core/nwIQoSNetStack.h"
#include "core/nwIStreamDispatcher.h"

#include <cstdint>

struct cpSocketRecord;

// Event mask bits.
constexpr int32_t CP_EVENT_CONNECT_FAILED = 1;
constexpr int32_t CP_EVENT_SEND_READY = 2;
constexpr int32_t CP_EVENT_IDLE = 4;
constexpr int32_t CP_MASK_COUNT_RECEIVED = 8;
constexpr int32_t CP_MASK_COUNT_SENT = 0x10;
constexpr int32_t CP_EVENT_CLOSE = 32;

// Options.
constexpr int32_t CP_OPTION_CONNECT_TIMEOUT = 1;
constexpr int32_t CP_OPTION_IDLE_LIMIT = 4;
constexpr int32_t CP_OPTION_IGNORED = 64;

enum cpConnectionState : int32_t {
    CP_STATE_NEW = 0,
    CP_STATE_OPENING = 1,
    CP_STATE_OPEN = 2,
    CP_STATE_CONNECTING = 3,
    CP_STATE_CONNECTED = 4,
    CP_STATE_FAILED = 5,
    CP_STATE_SENDING = 6,
    CP_STATE_RECEIVING = 7,
    CP_STATE_IDLE = 8,
    CP_STATE_CLOSING = 9,
    CP_STATE_CLOSED = 10,
};

class kmIQoSContext : public kmIUnknown {
public:
    virtual kmResult Open(int32_t strategyType, int32_t eventMask, cpSocketRecord* record) = 0;
    virtual kmResult SetActionLimit(int32_t kind, const int32_t* value) = 0;
    virtual kmResult SetAction(int32_t type) = 0;
    virtual kmResult SetEventMask(int32_t bits) = 0;
    virtual kmResult AddEventMask(int32_t bits) = 0;
    virtual kmResult RemoveEventMask(int32_t bits) = 0;
    virtual kmResult SetOption(int32_t kind, const int32_t* value) = 0;
    virtual kmResult GetState(int32_t* out) = 0;
    virtual kmResult Connect(const cpPeerAddress* peer) = 0;
    virtual kmResult Connect2(const cpPeerAddress* peer) = 0;
    virtual kmResult SendFromLayer(nwIQoSNetStack* layer, const nwBuffer& buffer) = 0;
    virtual kmResult AddLayer(uint32_t classId, int32_t atBottom) = 0;
    virtual kmResult GetLayer(uint32_t classId, kmIUnknown** out) = 0;
    virtual kmResult Rearm() = 0;
    virtual kmResult RegisterHandler(uint16_t group, uint32_t type, nwFrameCallback callback, void* user) = 0;
    virtual kmResult SetPeer(const cpPeerAddress* peer) = 0;
    virtual kmResult GetPeer(const cpPeerAddress** out) = 0;
    virtual kmResult Close() = 0;
    virtual kmResult RequestClose() = 0;
    // The top layer's public interface, or null; adds no reference.
    virtual kmIUnknown* GetTopLayer() = 0;
    virtual void NotifyConnectedAbove(nwIQoSNetStack* layer) = 0;
    virtual int32_t DeliverFromLayer(nwIQoSNetStack* layer, const uint8_t* bytes, int32_t length) = 0;
    virtual kmResult GetSendBuffer(const uint8_t** bytes, int32_t* length) = 0;
    virtual kmResult Send(const uint8_t* bytes, int32_t length) = 0;
    virtual kmResult GetReceiveRate(int32_t* out) = 0;
    virtual kmResult GetSendRate(int32_t* out) = 0;
    virtual kmResult Nop() = 0;
    virtual kmResult GetQueuedBytes(int32_t* out) = 0;
    virtual kmResult GetHost(const char** out) = 0;
    virtual kmResult SetHost(const char* host) = 0;
    virtual kmResult MarkGood() = 0;
    virtual kmResult MarkFailed() = 0;
    // The socket error number the connect attempt ended with (refused, timed out, unreachable, ...);
    // 0 while none.
    virtual kmResult GetConnectError(int32_t* out) = 0;
};
