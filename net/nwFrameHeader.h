#pragma once
// The 14-byte header in front of every frame of the engine and agent protocols, little-endian, read and
// written byte by byte (never by overlaying a struct):
//   0  u16 group          (256 engine-client messages, 768 agent messages)
//   2  u16 message type
//   4  u32 zero
//   8  u16 zero
//   10 u32 payload length = the frame's total length - 14
// A frame's total length is a multiple of 8; the zero padding after the payload counts in the payload
// length, so receivers see the padded payload.
//
// Standard library only: the engine program uses it without the library's runtime.

#include <cstdint>

constexpr int32_t NW_FRAME_HEADER_SIZE = 14;
// Payload limits of the two framed protocols.
constexpr uint32_t NW_FRAME_MAX_PAYLOAD_ENGINE = 1024 * 1024;
constexpr uint32_t NW_FRAME_MAX_PAYLOAD_AGENT = 64 * 1024;

constexpr uint16_t NW_FRAME_GROUP_ENGINE = 0x0100;
constexpr uint16_t NW_FRAME_GROUP_AGENT = 0x0300;

struct nwFrameHeader {
    uint16_t group = 0;
    uint16_t type = 0;
    uint32_t payloadLength = 0;
};

// The frame's total length for `payloadLength` bytes of payload: header, payload, padding to 8.
constexpr uint64_t nwPaddedFrameLength(uint64_t payloadLength)
{
    return (uint64_t(NW_FRAME_HEADER_SIZE) + payloadLength + 7) & ~uint64_t(7);
}

inline void nwWriteFrameHeader(uint8_t* out, uint16_t group, uint16_t type, uint32_t payloadLength)
{
    out[0] = uint8_t(group);
    out[1] = uint8_t(group >> 8);
    out[2] = uint8_t(type);
    out[3] = uint8_t(type >> 8);
    for (int i = 4; i < 10; ++i)
        out[i] = 0;
    out[10] = uint8_t(payloadLength);
    out[11] = uint8_t(payloadLength >> 8);
    out[12] = uint8_t(payloadLength >> 16);
    out[13] = uint8_t(payloadLength >> 24);
}

inline nwFrameHeader nwReadFrameHeader(const uint8_t* in)
{
    nwFrameHeader header;
    header.group = uint16_t(in[0] | (in[1] << 8));
    header.type = uint16_t(in[2] | (in[3] << 8));
    header.payloadLength =
        uint32_t(in[10]) | (uint32_t(in[11]) << 8) | (uint32_t(in[12]) << 16) | (uint32_t(in[13]) << 24);
    return header;
}
