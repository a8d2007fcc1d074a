#pragma once
// Frames a receiver of the engine protocol must refuse, as whole byte strings. One table for the codec's
// intake and for the client layer, which must close its connection on each.

#include "net/EngineProtocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm::test {

using Bytes = std::vector<uint8_t>;

// A frame with the header's length field set to what the payload (padded to 8 here) holds, unless a
// length is given.
inline Bytes RawEngineFrame(uint16_t group, uint16_t type, Bytes payload, int64_t lengthField = -1)
{
    while ((NW_FRAME_HEADER_SIZE + payload.size()) % 8)
        payload.push_back(0);
    Bytes frame(NW_FRAME_HEADER_SIZE, 0);
    nwWriteFrameHeader(frame.data(), group, type, uint32_t(lengthField < 0 ? payload.size() : lengthField));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

inline void PutU32(Bytes& bytes, size_t at, uint32_t value)
{
    if (bytes.size() < at + 4)
        bytes.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}

struct MalformedFrame {
    const char* what;
    Bytes bytes;
};

// Frames from the engine that the library side refuses. RawEngineFrame pads a payload to the frame's
// multiple of 8; each case is malformed with its padding too.
inline std::vector<MalformedFrame> MalformedFramesFromEngine()
{
    std::vector<MalformedFrame> cases;
    cases.push_back({"unknown type", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 99, Bytes(16, 0))});
    cases.push_back({"library-bound type from the engine", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 3, Bytes(8, 0))});
    cases.push_back({"agent group", RawEngineFrame(NW_FRAME_GROUP_AGENT, 4, Bytes(20, 0))});
    // Only the header: the receiver must not wait for a megabyte that never comes.
    cases.push_back({"payload above 1 MiB", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 5, {}, nwEngine::kMaxPayload + 8)});
    // 14 + 18 = 32 needs no padding: 2 bytes short of its 20.
    cases.push_back({"acceptance shorter than its fixed part", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 4, Bytes(18, 1))});
    cases.push_back({"finished shorter than its fixed part", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 6, Bytes(2, 1))});
    cases.push_back({"state without its value", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 22, {})});
    cases.push_back({"rejection text without terminator", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 11, [] {
                         Bytes p(8, 0);
                         p.insert(p.end(), 42, 'x'); // 14 + 50 + 0 = 64: no padding to end the text
                         return p;
                     }())});
    cases.push_back({"rejection without its four trailing values", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 11, [] {
                         Bytes p(8, 0);
                         p.push_back('x');
                         p.push_back(0); // 14 + 10 = 24: the text ends, no room for 16 more bytes
                         return p;
                     }())});
    cases.push_back({"progress entry count beyond the payload", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 5, [] {
                         Bytes p(64, 0);
                         PutU32(p, 60, 1000);
                         p.resize(64 + 2 * 66, 0);
                         return p;
                     }())});
    cases.push_back({"progress entry count that wraps", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 5, [] {
                         Bytes p(64, 0);
                         PutU32(p, 60, 0xFFFFFFFFu);
                         return p;
                     }())});
    cases.push_back({"progress entry text without terminator", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 5, [] {
                         Bytes p(64, 0);
                         PutU32(p, 60, 1);
                         p.resize(64 + 65, 0);
                         p.insert(p.end(), 9, 'n'); // 14 + 138 = 152: the text runs to the end
                         return p;
                     }())});
    cases.push_back({"progress shorter than its header", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 5, Bytes(50, 0))});
    cases.push_back({"file-done path without terminator", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 7, [] {
                         Bytes p(41, 0);
                         p.insert(p.end(), 260, 'p');
                         p.resize(400, 0);
                         return p;
                     }())});
    cases.push_back({"file-done without its URL", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 7, [] {
                         Bytes p(41, 0);
                         p.resize(301, 0);
                         p.insert(p.end(), 5, 'u'); // 14 + 306 = 320: the URL runs to the end
                         return p;
                     }())});
    cases.push_back({"second file-done path cut off", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 15, Bytes(402, 0))});
    cases.push_back({"notice text without terminator", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 8, [] {
                         Bytes p(9, 0);
                         p.insert(p.end(), 41, 't'); // 14 + 50 = 64
                         return p;
                     }())});
    cases.push_back({"network lost cut short", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 9, Bytes(10, 0))});
    return cases;
}

// Frames from the library that the engine side refuses.
inline std::vector<MalformedFrame> MalformedFramesFromLibrary()
{
    std::vector<MalformedFrame> cases;
    cases.push_back({"unknown type", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 99, Bytes(16, 0))});
    cases.push_back({"engine-bound type from the library", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 4, Bytes(20, 0))});
    cases.push_back({"payload above 1 MiB", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 20, {}, nwEngine::kMaxPayload + 1)});
    cases.push_back({"single-frame job in the plain group", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 14, Bytes(42, 0))});
    cases.push_back({"other message in the job group", RawEngineFrame(nwEngine::kJobFrameGroup, 21, Bytes(4, 0))});
    cases.push_back({"service name without terminator", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 12, Bytes(260, 'q'))});
    cases.push_back({"job mode shorter than its 17 bytes", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 0, Bytes(10, 0))});
    cases.push_back({"job file count the payload cannot hold", RawEngineFrame(nwEngine::kJobFrameGroup, 14, [] {
                         Bytes p(41, 0);
                         PutU32(p, 4, 2);
                         p.resize(41 + 531, 0); // room for one record with an empty URL
                         return p;
                     }())});
    cases.push_back({"job file count that wraps", RawEngineFrame(nwEngine::kJobFrameGroup, 14, [] {
                         Bytes p(41, 0);
                         PutU32(p, 4, 0xFFFFFFFFu);
                         return p;
                     }())});
    cases.push_back({"job record URL without terminator", RawEngineFrame(nwEngine::kJobFrameGroup, 14, [] {
                         Bytes p(41, 0);
                         PutU32(p, 4, 1);
                         p.resize(41 + 530, 0);
                         p.insert(p.end(), 7, 'h'); // 14 + 578 = 592: the URL runs to the end
                         return p;
                     }())});
    cases.push_back({"job file URL length beyond the payload", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 20, [] {
                         Bytes p(540, 0);
                         p[538] = 200; // 14 + 540 padded to 560: 6 URL bytes, not 200
                         return p;
                     }())});
    cases.push_back({"job header service name without terminator", RawEngineFrame(NW_FRAME_GROUP_ENGINE, 19, [] {
                         Bytes p(8, 0);
                         p.insert(p.end(), 34, 's'); // 14 + 42 = 56: all 33 bytes of the field are set
                         return p;
                     }())});
    return cases;
}

} // namespace qm::test
