/*
 * Drives the stream dispatcher with hand-built bytes and checks what its handlers receive and how
 * many bytes it reports as consumed. Framed cases go through a fixture whose recorder copies the
 * payload together with the header the dispatcher holds during the call. Parse answers NW_OK even
 * for refused input; the consumed count carries the verdict: 0 to wait for more, a positive step,
 * or -1 to close. Raw cases use a scripted handler whose answers decide the step, and the last
 * case makes a dispatcher from its class id.
 */
#include "net/nwCStreamDispatcher.h"

#include "core/kmSmartPtr.h"
#include "net/nwRegisterClasses.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A frame as the wire carries it, written field by field here so the test does not lean on the
// dispatcher's own header code. `padded` adds zeros up to a multiple of 8 and counts them in the length.
Bytes Frame(uint16_t group, uint16_t type, const Bytes& payload, bool padded = true)
{
    // The header takes 14 bytes: two each for group and type, six zeros, and four for the payload
    // length. A payload of 17 gives 31, rounded up to 32, so the length field says 18.
    size_t total = 14 + payload.size();
    if (padded)
        total = (total + 7) / 8 * 8;
    uint32_t length = uint32_t(total - 14);
    Bytes frame = {uint8_t(group),  uint8_t(group >> 8),  uint8_t(type),         uint8_t(type >> 8),   0, 0, 0, 0, 0, 0,
                   uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.resize(total, 0);
    return frame;
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Seen {
    uint16_t group;
    uint16_t type;
    Bytes payload;
};

// Records every framed call; `onFrame` lets a case act from inside the handler.
struct Recorder {
    nwCStreamDispatcher* dispatcher = nullptr;
    std::vector<Seen> seen;
    void (*onFrame)(Recorder&) = nullptr;

    // Copies the payload, so the record does not depend on the pointer after the call, and reads
    // group and type from CurrentHeader because the handler's arguments do not include them. The
    // callback runs after the record is stored, so a frame that is then rejected still counts as
    // seen.
    static void Handle(const uint8_t* payload, int32_t length, void* user)
    {
        auto& self = *static_cast<Recorder*>(user);
        const nwFrameHeader& header = self.dispatcher->CurrentHeader();
        self.seen.push_back(Seen{header.group, header.type, Bytes(payload, payload + length)});
        if (self.onFrame)
            self.onFrame(self);
    }
};

class StreamDispatcherTest : public ::testing::Test {
protected:
    StreamDispatcherTest()
    {
        recorder.dispatcher = &dispatcher;
        dispatcher.RegisterHandler(0x0100, 1, &Recorder::Handle, &recorder);
        // The last argument is the smallest payload this handler accepts: 1 byte is refused
        // further down, 8 pass.
        dispatcher.RegisterHandler(0x0100, 2, &Recorder::Handle, &recorder, 8);
        dispatcher.RegisterHandler(0x0300, 131, &Recorder::Handle, &recorder);
    }

    int32_t Parse(const Bytes& bytes) { return Parse(bytes, int32_t(bytes.size())); }
    // A length below the buffer's size plays a frame that has only partly arrived. The -99 start
    // value is one that no case expects, so a count that was never written shows up as a failure.
    int32_t Parse(const Bytes& bytes, int32_t length)
    {
        int32_t consumed = -99;
        EXPECT_EQ(dispatcher.Parse(bytes.data(), length, &consumed), NW_OK);
        return consumed;
    }

    nwCStreamDispatcher dispatcher{nwCStreamDispatcher::Embedded{}};
    Recorder recorder;
};

TEST_F(StreamDispatcherTest, HeaderIsLittleEndianAndPaddingReachesTheHandler)
{
    // group 0x0100, type 1, payload length 10 (a 24-byte frame needs no padding)
    Bytes frame = {0x00, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0x0A, 0x00, 0x00, 0x00};
    Bytes payload = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    frame = Concat(frame, payload);
    ASSERT_EQ(frame, Frame(0x0100, 1, payload));

    EXPECT_EQ(Parse(frame), 24);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].group, 0x0100);
    EXPECT_EQ(recorder.seen[0].type, 1);
    EXPECT_EQ(recorder.seen[0].payload, payload);

    // 17 bytes travel in a 32-byte frame whose payload, padding included, is 18 bytes long.
    Bytes seventeen(17, 0x5A);
    EXPECT_EQ(Parse(Frame(0x0100, 1, seventeen)), 32);
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[1].payload, Concat(seventeen, Bytes{0}));
}

TEST_F(StreamDispatcherTest, PartialFramesWaitAndWholeOnesAreAllHandled)
{
    Bytes frame = Frame(0x0100, 1, Bytes(17, 7)); // 32 bytes
    ASSERT_EQ(frame.size(), 32u);

    // 13 bytes are one short of the header; 20 hold the header and 6 of the 18 payload bytes. The
    // next call passes the frame from its start again, because nothing was consumed.
    EXPECT_EQ(Parse(frame, 13), 0) << "a partial header waits";
    EXPECT_EQ(Parse(frame, 20), 0) << "a partial frame waits";
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(Parse(frame), 32);
    EXPECT_EQ(recorder.seen.size(), 1u);

    recorder.seen.clear();
    Bytes second = Frame(0x0300, 131, Bytes{1});
    Bytes two = Concat(frame, second);
    EXPECT_EQ(Parse(two), int32_t(two.size())) << "two frames in one call";
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[1].type, 131);

    recorder.seen.clear();
    Bytes oneAndAHalf = Concat(frame, Bytes(second.begin(), second.begin() + 5));
    EXPECT_EQ(Parse(oneAndAHalf), 32) << "the whole frame is consumed, the rest waits";
    EXPECT_EQ(recorder.seen.size(), 1u);
}

// Each case is a complete buffer the dispatcher must refuse with -1, handling nothing in a bad frame.
struct RefusedCase {
    std::string name;
    Bytes bytes;
    size_t handledBefore; // good frames in front of the bad one
};

TEST_F(StreamDispatcherTest, UnknownOversizedAndShortFramesAnswerMinusOne)
{
    dispatcher.SetMaxPayloadLength(64);
    Bytes good = Frame(0x0100, 1, Bytes(3, 1));
    Bytes headerOnly = Frame(0x0100, 1, {}, false);
    // Builds a bare 14-byte header that claims the given length in its last four bytes. No payload
    // follows, so an answer of -1 rather than 0 proves that the limit is checked before waiting
    // for the rest.
    auto announcing = [&](uint32_t length) {
        Bytes header = headerOnly;
        header[10] = uint8_t(length);
        header[11] = uint8_t(length >> 8);
        header[12] = uint8_t(length >> 16);
        header[13] = uint8_t(length >> 24);
        return header;
    };
    // 0xFFFFFFFF is -1 as a signed 32-bit number, and adding the 14 header bytes in 32 bits wraps
    // to 13, so a careless size sum would look small. The case after a good frame answers -1 even
    // though 24 bytes were handled before it.
    const std::vector<RefusedCase> cases = {
        {"unknown type in a known group", Frame(0x0100, 99, Bytes(4, 0)), 0},
        {"known type in another group", Frame(0x0300, 1, Bytes(4, 0)), 0},
        {"unknown after a good frame", Concat(good, Frame(0x0200, 1, {})), 1},
        {"above the maximum, refused from the header alone", announcing(72), 0},
        {"a length that would overflow", announcing(0xFFFFFFFF), 0},
        {"shorter than the handler's fixed part", Frame(0x0100, 2, Bytes(1, 0), false), 0},
    };
    for (const RefusedCase& c : cases) {
        recorder.seen.clear();
        EXPECT_EQ(Parse(c.bytes), -1) << c.name;
        EXPECT_EQ(recorder.seen.size(), c.handledBefore) << c.name;
    }

    // Unpadded frames put the lengths exactly on the limits: 14 + 64 = 78 and 14 + 8 = 22.
    recorder.seen.clear();
    EXPECT_EQ(Parse(Frame(0x0100, 1, Bytes(64, 0), false)), 78) << "exactly the maximum (64) is accepted";
    EXPECT_EQ(Parse(Frame(0x0100, 2, Bytes(8, 0), false)), 22) << "exactly the fixed part is accepted";
    EXPECT_EQ(recorder.seen.size(), 2u);
}

TEST_F(StreamDispatcherTest, DefaultMaximumIsTheEngineLimit)
{
    EXPECT_EQ(dispatcher.MaxPayloadLength(), NW_FRAME_MAX_PAYLOAD_ENGINE);
    Bytes header = Frame(0x0100, 1, {}, false);
    // Only the three low length bytes are set and the fourth stays 0, so the limit plus 8 has to
    // fit in 24 bits for this header to announce it.
    uint32_t over = NW_FRAME_MAX_PAYLOAD_ENGINE + 8;
    header[10] = uint8_t(over);
    header[11] = uint8_t(over >> 8);
    header[12] = uint8_t(over >> 16);
    EXPECT_EQ(Parse(header), -1);
}

TEST_F(StreamDispatcherTest, HandlerCanRejectItsFrameOrStopTheDispatcher)
{
    Bytes two = Concat(Frame(0x0100, 1, Bytes(4, 0)), Frame(0x0100, 1, Bytes(4, 0))); // 24 bytes each

    recorder.onFrame = [](Recorder& r) { r.dispatcher->RejectCurrentFrame(); };
    EXPECT_EQ(Parse(two), -1) << "a malformed payload closes the connection";
    EXPECT_EQ(recorder.seen.size(), 1u);

    recorder.seen.clear();
    recorder.onFrame = nullptr;
    EXPECT_EQ(Parse(two), 48) << "a rejection does not outlive its frame";

    recorder.seen.clear();
    // Stopping differs from rejecting: the frame in hand still counts as consumed, so the answer
    // is 24 and not -1.
    recorder.onFrame = [](Recorder& r) { r.dispatcher->Stop(); }; // as a close from inside the handler
    EXPECT_EQ(Parse(two), 24);
    EXPECT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(Parse(two), 0) << "a stopped dispatcher parses nothing";
    EXPECT_EQ(recorder.seen.size(), 1u);
}

// Replays a fixed list of answers as a raw handler and notes how many bytes each call offered, so
// a case can check both the step and the number of calls.
struct RawScript {
    std::vector<int32_t> answers; // one per call; 0 once used up
    std::vector<int32_t> offered;
    size_t next = 0;

    static int32_t Handle(const uint8_t*, int32_t length, void* user)
    {
        auto& self = *static_cast<RawScript*>(user);
        self.offered.push_back(length);
        return self.next < self.answers.size() ? self.answers[self.next++] : 0;
    }
};

TEST(StreamDispatcherRawTest, RawHandlerGetsAllBytesLeftAndItsAnswerIsTheStep)
{
    struct Case {
        std::string name;
        std::vector<int32_t> answers;
        int32_t consumed;
        std::vector<int32_t> offered;
    };
    // With {10, 30} the handler is offered 40, then 30, and is not called again once nothing is
    // left. With {10, -1} the 10 bytes already taken do not show in the count, which becomes -1.
    const std::vector<Case> cases = {
        {"consuming 0 leaves everything", {0}, 0, {40}},
        {"what is left is offered again", {10, 30}, 40, {40, 30}},
        {"stops at the first 0", {10, 0, 5}, 10, {40, 30}},
        {"a negative answer is passed on", {10, -1}, -1, {40, 30}},
        {"claiming more than offered closes", {41}, -1, {40}},
    };
    Bytes bytes(40, 'x');
    for (const Case& c : cases) {
        nwCStreamDispatcher dispatcher{nwCStreamDispatcher::Embedded{}};
        RawScript script{c.answers, {}, 0};
        dispatcher.RegisterRawHandler(&RawScript::Handle, &script);
        int32_t consumed = -99;
        EXPECT_EQ(dispatcher.Parse(bytes.data(), 40, &consumed), NW_OK);
        EXPECT_EQ(consumed, c.consumed) << c.name;
        EXPECT_EQ(script.offered, c.offered) << c.name;
    }
}

TEST(StreamDispatcherRawTest, RawModeIsForGoodAndIgnoresFramedHandlers)
{
    nwCStreamDispatcher dispatcher{nwCStreamDispatcher::Embedded{}};
    Recorder recorder;
    recorder.dispatcher = &dispatcher;
    dispatcher.RegisterHandler(0x0100, 1, &Recorder::Handle, &recorder);
    // The single answer of 5 leaves 11 of the 16 bytes; the second call gets 0 from the used-up
    // script, which ends the loop.
    RawScript script{{5}, {}, 0};
    dispatcher.RegisterRawHandler(&RawScript::Handle, &script);
    EXPECT_TRUE(dispatcher.IsRawMode());

    Bytes frame = Frame(0x0100, 1, Bytes(2, 0));
    int32_t consumed = -99;
    dispatcher.Parse(frame.data(), int32_t(frame.size()), &consumed);
    EXPECT_EQ(consumed, 5);
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(script.offered, (std::vector<int32_t>{16, 11}));
}

TEST(StreamDispatcherFactoryTest, ClassIdMakesACountedDispatcher)
{
    nwRegisterClasses();
    nwRegisterClasses(); // harmless twice
    kmSmartPtr holder;
    ASSERT_TRUE(holder.Create(KM_CLSID_STREAM_DISPATCHER));
    auto* dispatcher = holder.As<nwIStreamDispatcher>();
    ASSERT_NE(dispatcher, nullptr);
    // Starts non-null so the check below can tell that a failed QueryInterface clears the pointer.
    void* other = &holder;
    EXPECT_TRUE(kmFailed(dispatcher->QueryInterface(NW_IID_QOS_NET_STACK, &other)));
    EXPECT_EQ(other, nullptr);

    Recorder recorder;
    // The recorder's pointer has the concrete type, so the interface pointer is cast down; this
    // holds only while the class id makes that very class.
    recorder.dispatcher = static_cast<nwCStreamDispatcher*>(dispatcher);
    EXPECT_EQ(dispatcher->RegisterHandler(0x0300, 131, &Recorder::Handle, &recorder), NW_OK);
    Bytes frame = Frame(0x0300, 131, Bytes{1, 2, 3});
    int32_t consumed = 0;
    EXPECT_EQ(dispatcher->Parse(frame.data(), int32_t(frame.size()), &consumed), NW_OK);
    EXPECT_EQ(consumed, 24);
    EXPECT_EQ(recorder.seen.size(), 1u);
    holder.Reset(); // the last reference frees it (checked by the leak and address sanitizers)
}

} // namespace
