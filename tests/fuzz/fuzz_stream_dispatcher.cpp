// Feeds arbitrary bytes to the frame dispatcher the way a connection does: in reads of varying size,
// keeping what was not consumed for the next read. Checks that every payload handed to a handler lies
// inside the bytes given, that answers stay within what was offered, and that waiting is only ever for
// a frame whose announced length is allowed and not yet complete.
//
// Input: byte 0 picks the mode and the maximum payload, byte 1 seeds the read sizes, the rest is the
// stream.

#include "net/nwCStreamDispatcher.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Window {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    nwCStreamDispatcher* dispatcher = nullptr;
    uint32_t sum = 0;
};

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void OnFrame(const uint8_t* payload, int32_t length, void* user)
{
    auto& w = *static_cast<Window*>(user);
    Check(length >= 0 && payload >= w.begin && payload + length <= w.end);
    Check(uint32_t(length) <= w.dispatcher->MaxPayloadLength());
    for (int32_t i = 0; i < length; ++i) // every byte is read, so a stray pointer is caught
        w.sum += payload[i];
    if (length > 0 && payload[0] == 0xEE)
        w.dispatcher->RejectCurrentFrame();
    if (length > 1 && payload[1] == 0xEF)
        w.dispatcher->Stop();
}

int32_t OnRaw(const uint8_t* bytes, int32_t length, void* user)
{
    auto& w = *static_cast<Window*>(user);
    Check(length > 0 && bytes >= w.begin && bytes + length <= w.end);
    for (int32_t i = 0; i < length; ++i)
        w.sum += bytes[i];
    // Consume up to the first CR, as a header-block reader would; a 0xFF byte is a protocol error.
    for (int32_t i = 0; i < length; ++i) {
        if (bytes[i] == 0xFF)
            return -1;
        if (bytes[i] == '\r')
            return i + 1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool raw = data[0] & 1;
    const uint32_t maxPayload = uint32_t(data[0] >> 1) * 16; // 0 .. 2032
    uint32_t seed = data[1];
    data += 2;
    size -= 2;

    nwCStreamDispatcher dispatcher{nwCStreamDispatcher::Embedded{}};
    dispatcher.SetMaxPayloadLength(maxPayload);
    Window window;
    window.dispatcher = &dispatcher;
    if (raw) {
        dispatcher.RegisterRawHandler(&OnRaw, &window);
    } else {
        dispatcher.RegisterHandler(NW_FRAME_GROUP_ENGINE, 4, &OnFrame, &window, 20);
        dispatcher.RegisterHandler(NW_FRAME_GROUP_ENGINE, 5, &OnFrame, &window, 64);
        dispatcher.RegisterHandler(NW_FRAME_GROUP_AGENT, 131, &OnFrame, &window, 1);
        dispatcher.RegisterHandler(NW_FRAME_GROUP_AGENT, 154, &OnFrame, &window);
    }

    std::vector<uint8_t> buffered;
    size_t offset = 0;
    while (offset < size) {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = 1 + (seed >> 16) % 64;
        if (chunk > size - offset)
            chunk = size - offset;
        buffered.insert(buffered.end(), data + offset, data + offset + chunk);
        offset += chunk;

        // A copy of exactly the buffered bytes, so reads past them are caught.
        std::vector<uint8_t> view(buffered);
        window.begin = view.data();
        window.end = view.data() + view.size();
        int32_t consumed = -2;
        Check(dispatcher.Parse(view.data(), int32_t(view.size()), &consumed) == NW_OK);
        Check(consumed >= -1 && consumed <= int32_t(view.size()));
        if (consumed < 0)
            return 0; // the connection closes
        buffered.erase(buffered.begin(), buffered.begin() + consumed);
        if (dispatcher.IsStopped())
            return 0;
        if (!raw && buffered.size() >= size_t(NW_FRAME_HEADER_SIZE)) {
            nwFrameHeader header = nwCStreamDispatcher::ReadHeader(buffered.data());
            Check(header.payloadLength <= maxPayload);
            Check(size_t(NW_FRAME_HEADER_SIZE) + header.payloadLength > buffered.size());
        }
    }
    return 0;
}
