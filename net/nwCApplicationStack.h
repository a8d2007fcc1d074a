#pragma once
// The base of every protocol layer: the layer-side view (nwIQoSNetStack) with its base behaviours, the
// owning connection and the embedded frame dispatcher.
//
// A layer has two faces on one object: this view, through which its connection and the neighbouring
// layers drive it, and its public interface (kmI...Layer), through which its owner uses it. Both count
// on one reference count. Derive a concrete layer from nwTApplicationLayer<PublicInterface> (see
// net/nwTApplicationLayer.h), which supplies that count for both faces and creates the layer as its
// public face, the way the connection's AddLayer expects.
//
// Order rules of a stack (index 0 is the top, the last entry the bottom, nearest the socket):
// - OnConnected, OnHostUnreachable and OnEvent start at the bottom layer and travel up while layers
//   answer true. A layer with work of its own to finish first (the TLS handshake) answers false and later
//   starts the notification above itself with NotifyConnected.
// - OnClose reaches every layer, bottom to top, without stopping; the base stops the embedded dispatcher
//   (nothing more is parsed) and then calls OnClosed.
// - Data goes down with SendDown (the connection copies it before it returns; from a layer above another
//   it reaches that layer's SendFromAbove) and up with DeliverUp (answers what the layers above consumed).
// - OnReceive answers the bytes consumed; the rest stays in the connection's receive buffer for the next
//   read. -1 closes the connection.
//
// Forwarding operations of a layer without a connection do nothing and fail (DeliverUp answers 0).
// Layers run on the worker thread under the shared lock.

#include "core/kmIQoSContext.h"
#include "core/nwIQoSNetStack.h"
#include "net/nwCStreamDispatcher.h"

#include <cstdint>

// OnEvent kind with no raiser in the library; it reaches OnEvent64.
constexpr int32_t NW_EVENT_64 = 64;

class nwCApplicationStack : public nwIQoSNetStack {
public:
    // Id 0x2016 answers this view; every other id fails.
    kmResult QueryInterface(uint32_t id, void** out) override;

    kmResult GetReceiveRate(int32_t* out) override;
    kmResult GetSendRate(int32_t* out) override;
    // The base drops bytes from above (only a layer that wraps data, TLS, takes them).
    kmResult SendFromAbove(const nwBuffer& buffer) override;
    kmResult Close() override;
    bool OnConnected() override = 0;
    bool OnHostUnreachable() override;
    // Kinds 1, 2, 4 and 64 go to OnConnectFailed, OnSendReady, OnReceiveTimeout and OnEvent64.
    bool OnEvent(int32_t kind) override;
    // The embedded dispatcher parses the bytes.
    int32_t OnReceive(const uint8_t* bytes, int32_t length) override;
    void OnClose() override;
    kmResult SetEventMask(int32_t bits) override;
    kmResult AddEventMask(int32_t bits) override;
    kmResult RemoveEventMask(int32_t bits) override;
    kmResult Connect(const cpPeerAddress& peer) override;
    void NotifyConnected() override;
    int32_t DeliverUp(const uint8_t* bytes, int32_t length) override;
    kmResult SendDown(const nwBuffer& buffer) override;
    // Tells the layer's listener that the connection has closed.
    void OnClosed() override = 0;
    bool OnConnectFailed() override;
    bool OnSendReady() override;
    bool OnReceiveTimeout() override;
    bool OnEvent64() override;
    // A concrete layer registers its frame handlers here; nwTApplicationLayer calls it once, right after
    // construction.
    bool RegisterHandlers() override;
    void SetConnection(kmIQoSContext* connection) override;

    kmIQoSContext* Connection() const { return m_connection; }
    nwCStreamDispatcher& Dispatcher() { return m_dispatcher; }

    // Sends one frame: the 14-byte header, the payload and zero padding to a multiple of 8 (the padding
    // counts in the header's payload length). The payload is copied; it may be null when the length is 0.
    // NW_E_FAIL for a negative or oversized length, a type above 0xFFFF, or no connection.
    kmResult SendFrame(uint32_t type, const uint8_t* payload, int32_t payloadLength, uint16_t group);

protected:
    nwCApplicationStack();
    ~nwCApplicationStack() override;

    // From inside a frame handler: the payload is malformed, close the connection once it returns.
    void RejectFrame() { m_dispatcher.RejectCurrentFrame(); }

private:
    kmIQoSContext* m_connection = nullptr; // not counted: the connection owns the layer
    nwCStreamDispatcher m_dispatcher{nwCStreamDispatcher::Embedded{}};
};
