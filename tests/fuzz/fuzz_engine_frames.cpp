// Feeds arbitrary bytes to the engine protocol's frame intake the way a connection does, in reads of
// varying size, on either side. Checks that the intake never holds more than one frame's worth beyond
// the latest read, that an error is final, and that every message it yields survives re-encoding: what
// the encoder accepts decodes back to the same message.
//
// Input: byte 0 picks the side (bit 0: the engine's, else the library's), byte 1 seeds the read sizes,
// the rest is the stream.

#include "net/EngineProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool EncodeOne(const nwEngine::ToEngineMessage& message, std::vector<uint8_t>& out)
{
    // A large job read from one frame goes back as one frame, so it compares as one message.
    if (const auto* job = std::get_if<nwEngine::Job>(&message))
        return nwEngine::EncodeSingleFrameJob(*job, out);
    return nwEngine::Encode(message, out);
}

bool EncodeOne(const nwEngine::ToLibraryMessage& message, std::vector<uint8_t>& out)
{
    return nwEngine::Encode(message, out);
}

template <class Message>
void CheckRoundTrip(const Message& message)
{
    std::vector<uint8_t> bytes;
    if (!EncodeOne(message, bytes))
        return;
    nwEngine::FrameIntake again;
    again.Append(bytes.data(), bytes.size());
    Message back;
    Check(again.Next(back) == nwEngine::IntakeStatus::kMessage);
    Check(back == message);
    Check(again.Next(back) == nwEngine::IntakeStatus::kNeedMore);
}

template <class Message>
void Run(const uint8_t* data, size_t size, uint32_t seed)
{
    nwEngine::FrameIntake intake;
    size_t offset = 0;
    while (offset < size) {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = 1 + (seed >> 16) % 256;
        if (chunk > size - offset)
            chunk = size - offset;
        intake.Append(data + offset, chunk);
        offset += chunk;

        Message message;
        nwEngine::IntakeStatus status;
        while ((status = intake.Next(message)) == nwEngine::IntakeStatus::kMessage)
            CheckRoundTrip(message);
        if (status == nwEngine::IntakeStatus::kError) {
            Check(intake.Failed());
            Check(intake.Next(message) == nwEngine::IntakeStatus::kError);
            return;
        }
        Check(intake.Buffered() < size_t(NW_FRAME_HEADER_SIZE) + nwEngine::kMaxPayload + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool engineSide = data[0] & 1;
    const uint32_t seed = data[1];
    if (engineSide)
        Run<nwEngine::ToEngineMessage>(data + 2, size - 2, seed);
    else
        Run<nwEngine::ToLibraryMessage>(data + 2, size - 2, seed);
    return 0;
}
