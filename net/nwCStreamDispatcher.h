#pragma once
// The frame dispatcher (class id 8198 on its own; embedded in every layer). It cuts a byte stream into
// frames of the 14-byte header of net/nwFrameHeader.h and hands each payload to the handler registered
// for its group and message type, or, in raw mode, hands all bytes to the one raw handler.
//
// Checks on what arrives: a payload length above the dispatcher's maximum, a frame nobody handles, a
// payload shorter than its handler's minimum, or a frame a handler rejects make Parse answer -1, and the
// connection closes. The header of a frame is checked as soon as it is complete, before the rest of the
// frame is waited for, so an oversized announcement never makes the receive buffer grow.
//
// Handlers run on the worker thread under the shared lock, from inside Parse. They may register more
// handlers, stop the dispatcher (closing the connection does) or reject the frame being handled.

#include "core/nwIStreamDispatcher.h"
#include "net/nwFrameHeader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Bytes handed to a raw handler; answers how many it consumed (0: wait for more, negative: close).
using nwRawCallback = int32_t (*)(const uint8_t* bytes, int32_t length, void* user);

class nwCStreamDispatcher : public nwIStreamDispatcher {
public:
    static constexpr uint32_t kDefaultMaxPayload = NW_FRAME_MAX_PAYLOAD_ENGINE;

    // A dispatcher of its own, counted like any runtime object (the factory's constructor for 8198).
    static kmIUnknown* CreateInstance();

    // The dispatcher embedded in a layer: it lives and dies with the layer, so its own count never
    // destroys it.
    struct Embedded {};
    explicit nwCStreamDispatcher(Embedded);
    ~nwCStreamDispatcher() override;

    kmResult AddRef() override;
    kmResult Release() override;
    kmResult QueryInterface(uint32_t id, void** out) override;
    kmResult RegisterHandler(uint16_t group, uint32_t type, nwFrameCallback callback, void* user) override;
    // Parses whole frames from `bytes`; `consumed` is the byte count used, 0 to wait for more, or -1 to
    // close the connection. Always NW_OK.
    kmResult Parse(const uint8_t* bytes, int32_t length, int32_t* consumed) override;

    // As RegisterHandler, with the fixed part of the message: a shorter payload closes the connection.
    kmResult RegisterHandler(uint16_t group, uint32_t type, nwFrameCallback callback, void* user, uint32_t minPayload);
    // Appends the raw handler and switches to raw mode for good.
    kmResult RegisterRawHandler(nwRawCallback callback, void* user);

    // Payloads above this length close the connection (the header's field is never trusted further).
    void SetMaxPayloadLength(uint32_t maxPayload) { m_maxPayload = maxPayload; }
    uint32_t MaxPayloadLength() const { return m_maxPayload; }

    // After Stop nothing more is parsed, not even the rest of the current call.
    void Stop() { m_stopped = true; }
    bool IsStopped() const { return m_stopped; }
    bool IsRawMode() const { return m_rawMode; }

    // Called by a framed handler on a payload it finds malformed: Parse answers -1 once it returns.
    void RejectCurrentFrame() { m_rejected = true; }

    // The header of the frame handled last (or being handled).
    const nwFrameHeader& CurrentHeader() const { return m_header; }

    // Wire helpers for senders. PaddedFrameLength is the frame's total length for a payload of
    // `payloadLength` bytes, or -1 when that does not fit an int32.
    static int32_t PaddedFrameLength(int32_t payloadLength);
    static void WriteHeader(uint8_t* out, uint16_t group, uint16_t type, uint32_t payloadLength);
    static nwFrameHeader ReadHeader(const uint8_t* in);

private:
    nwCStreamDispatcher() = default;

    enum class Kind { kFramed, kRaw };
    struct HandlerEntry {
        Kind kind;
        uint16_t group;
        uint32_t type;
        nwFrameCallback framed;
        nwRawCallback raw;
        void* user;
        uint32_t minPayload;
    };

    // The step of one frame: header plus payload, 0 to wait, -1 to close.
    int32_t ParseFrame(const uint8_t* bytes, int32_t left);
    int32_t ParseRaw(const uint8_t* bytes, int32_t left);

    nwFrameHeader m_header;
    std::vector<HandlerEntry> m_handlers; // registration order
    uint32_t m_maxPayload = kDefaultMaxPayload;
    int32_t m_refs = 0;
    bool m_embedded = false;
    bool m_rawMode = false;
    bool m_stopped = false;
    bool m_rejected = false;
};
