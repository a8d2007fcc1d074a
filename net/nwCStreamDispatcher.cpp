/*
 * Turns a received byte stream into handler calls. Parse takes one step at a time from ParseFrame
 * or, in raw mode, ParseRaw, and both search the same registration-ordered list for their handler.
 * A positive step advances, zero waits for more bytes, and a negative one ends the call as a
 * failure. Handlers act back on the loop through shared flags, one that stops it and one that
 * fails the current frame.
 */
#include "net/nwCStreamDispatcher.h"

#include <limits>

kmIUnknown* nwCStreamDispatcher::CreateInstance()
{
    // The count starts at zero, so the receiver must take the first reference; the Release that
    // brings it back to zero deletes the object.
    return new nwCStreamDispatcher();
}

nwCStreamDispatcher::nwCStreamDispatcher(Embedded) : m_embedded(true) {}

nwCStreamDispatcher::~nwCStreamDispatcher() = default;

kmResult nwCStreamDispatcher::AddRef()
{
    ++m_refs;
    return KM_OK;
}

kmResult nwCStreamDispatcher::Release()
{
    if (--m_refs == 0 && !m_embedded)
        delete this;
    return KM_OK;
}

kmResult nwCStreamDispatcher::QueryInterface(uint32_t, void** out)
{
    if (out)
        *out = nullptr;
    return KM_E_NOINTERFACE;
}

kmResult nwCStreamDispatcher::RegisterHandler(uint16_t group, uint32_t type, nwFrameCallback callback, void* user)
{
    return RegisterHandler(group, type, callback, user, 0);
}

kmResult nwCStreamDispatcher::RegisterHandler(uint16_t group, uint32_t type, nwFrameCallback callback, void* user,
                                              uint32_t minPayload)
{
    m_handlers.push_back(HandlerEntry{Kind::kFramed, group, type, callback, nullptr, user, minPayload});
    return NW_OK;
}

kmResult nwCStreamDispatcher::RegisterRawHandler(nwRawCallback callback, void* user)
{
    m_handlers.push_back(HandlerEntry{Kind::kRaw, 0, 0, nullptr, callback, user, 0});
    m_rawMode = true;
    return NW_OK;
}

kmResult nwCStreamDispatcher::Parse(const uint8_t* bytes, int32_t length, int32_t* consumed)
{
    int32_t done = 0;
    while (done < length && !m_stopped && bytes) {
        int32_t left = length - done;
        // The mode is read again for each step, so a framed handler that registers a raw handler
        // sends the bytes after its own frame there.
        int32_t step = m_rawMode ? ParseRaw(bytes + done, left) : ParseFrame(bytes + done, left);
        if (step < 0) {
            // The failure replaces the count of frames already handled: a good 24-byte frame
            // followed by a bad one reports -1, not 24, although the first handler has run.
            done = step;
            break;
        }
        if (step == 0)
            break;
        done += step;
    }
    if (consumed)
        *consumed = done;
    return NW_OK;
}

int32_t nwCStreamDispatcher::ParseFrame(const uint8_t* bytes, int32_t left)
{
    if (left < NW_FRAME_HEADER_SIZE)
        return 0;
    m_header = ReadHeader(bytes);
    // Refused before waiting for the rest: an announced length is never allowed to make us buffer it.
    if (m_header.payloadLength > m_maxPayload)
        return -1;
    // With 20 bytes left and a payload length of 10, only 6 payload bytes are here, so the frame
    // waits until all 24 have arrived.
    if (int64_t(m_header.payloadLength) > int64_t(left - NW_FRAME_HEADER_SIZE))
        return 0;

    // By index, and by copy: a handler may register more handlers while it runs.
    for (size_t i = 0; i < m_handlers.size(); ++i) {
        HandlerEntry entry = m_handlers[i];
        if (entry.kind != Kind::kFramed || entry.group != m_header.group || entry.type != m_header.type)
            continue;
        // The first matching entry decides; a later one for the same group and type is not
        // reached.
        if (m_header.payloadLength < entry.minPayload)
            return -1;
        // Cleared first, so a rejection flagged outside a frame cannot fail this one.
        m_rejected = false;
        if (entry.framed)
            entry.framed(bytes + NW_FRAME_HEADER_SIZE, int32_t(m_header.payloadLength), entry.user);
        if (m_rejected) {
            m_rejected = false;
            return -1;
        }
        return NW_FRAME_HEADER_SIZE + int32_t(m_header.payloadLength);
    }
    return -1;
}

int32_t nwCStreamDispatcher::ParseRaw(const uint8_t* bytes, int32_t left)
{
    for (size_t i = 0; i < m_handlers.size(); ++i) {
        HandlerEntry entry = m_handlers[i];
        if (entry.kind != Kind::kRaw)
            continue;
        int32_t step = entry.raw ? entry.raw(bytes, left, entry.user) : 0;
        // Claiming more than it was handed is as bad as a negative answer.
        return step > left ? -1 : step;
    }
    return -1;
}

int32_t nwCStreamDispatcher::PaddedFrameLength(int32_t payloadLength)
{
    // Leaves room for the header and up to 7 bytes of rounding. A payload of 10 gives 14 + 10 + 7
    // = 31, rounded down to 24.
    if (payloadLength < 0 || payloadLength > std::numeric_limits<int32_t>::max() - NW_FRAME_HEADER_SIZE - 7)
        return -1;
    return int32_t(nwPaddedFrameLength(uint64_t(payloadLength)));
}

void nwCStreamDispatcher::WriteHeader(uint8_t* out, uint16_t group, uint16_t type, uint32_t payloadLength)
{
    nwWriteFrameHeader(out, group, type, payloadLength);
}

nwFrameHeader nwCStreamDispatcher::ReadHeader(const uint8_t* in)
{
    return nwReadFrameHeader(in);
}
