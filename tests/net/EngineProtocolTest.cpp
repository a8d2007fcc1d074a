// The engine protocol codec: frame sizes and header words of known messages, the job split, exact bytes
// where both sides must agree, bounded text fields, a round trip of every message through the intake, and
// the frames the intake refuses.

#include "net/EngineProtocol.h"

#include "tests/net/EngineMalformedFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nwEngine;
using qm::test::Bytes;

// The payload keeps the padding an encoder added, because the header's length field counts it.
// Decoders in these tests are therefore handed padded payloads as well.
struct Frame {
    nwFrameHeader header;
    Bytes payload;
    size_t total = 0;
};

// Cuts an encoder's output into frames by their headers.
std::vector<Frame> Frames(const Bytes& bytes)
{
    std::vector<Frame> frames;
    size_t at = 0;
    // Stops when less than a header is left or when a frame runs past the end. In both cases `at`
    // stays short of the size, which the check after the loop reports.
    while (at + NW_FRAME_HEADER_SIZE <= bytes.size()) {
        Frame f;
        f.header = nwReadFrameHeader(bytes.data() + at);
        f.total = NW_FRAME_HEADER_SIZE + f.header.payloadLength;
        if (at + f.total > bytes.size())
            break;
        f.payload.assign(bytes.begin() + long(at) + NW_FRAME_HEADER_SIZE, bytes.begin() + long(at + f.total));
        frames.push_back(f);
        at += f.total;
    }
    EXPECT_EQ(at, bytes.size()) << "encoder output is whole frames";
    return frames;
}

// Reads little-endian whatever the host's byte order. Each byte is widened to uint32_t before its
// shift, since a promoted int could have its sign bit hit by the shift of 24. There is no bounds
// check, so four bytes must exist at `at`.
uint32_t U32At(const Bytes& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

// Builds a job whose description size can be worked out by hand: 41 bytes, plus 531 and the URL
// length for each file. Name and size change with the index, so swapped or lost files show in a
// comparison.
Job JobOf(size_t files, size_t urlLength)
{
    Job job;
    job.jobKey = 7;
    job.serviceName = "quillmark";
    for (size_t i = 0; i < files; ++i) {
        FileRecord file;
        // The cast wraps from index 256 on; in a 300-file job, file 299 gets 43.
        file.counterA = uint8_t(i);
        file.counterB = 1;
        file.size = int64_t(i) * 1000;
        file.folder = "/home/user/Quillmark";
        file.name = "file" + std::to_string(i) + ".bin";
        // The fixed prefix has 29 characters, so the URL comes out exactly urlLength long. A value
        // below 29 would wrap the unsigned subtraction and make the string constructor throw.
        file.url = "http://cdn.quillmark.example/" + std::string(urlLength - 29, 'a');
        job.files.push_back(file);
    }
    return job;
}

// Each total is the 14-byte header plus the payload, rounded up to a multiple of 8, and the length
// field is the total less 14. A message without fields thus still takes 16 bytes, with a length
// field of 2.
TEST(EngineProtocolTest, KnownFramesHaveTheirSizesAndHeaderWords)
{
    struct Case {
        const char* what;
        Bytes bytes;
        uint16_t group;
        uint16_t type;
        size_t total;
        uint32_t lengthField;
    };
    // EXPECT is needed here: a failing ASSERT returns without a value, which would not compile in
    // a lambda that returns bytes.
    auto encode = [](const auto& message) {
        Bytes out;
        EXPECT_TRUE(Encode(message, out));
        return out;
    };
    JobFile file100;
    file100.file.url = std::string(100, 'u');
    const Case cases[] = {
        // 14 + 17 bytes + one byte of padding.
        {"job mode", encode(JobMode{kJobModeStartMarked}), NW_FRAME_GROUP_ENGINE, 0, 32, 18},
        // S = 41 + 3 x 571 = 1754.
        {"three-file job", encode(JobOf(3, 40)), kJobFrameGroup, 14, 1768, 1754},
        // 540 + 100 bytes of payload, padded from 654 to 656.
        {"job file with a 100-byte URL", encode(file100), NW_FRAME_GROUP_ENGINE, 20, 656, 642},
        {"progress without entries", encode(JobProgress{}), NW_FRAME_GROUP_ENGINE, 5, 80, 66},
        {"reconnect notice", encode(ReconnectNotice{}), NW_FRAME_GROUP_ENGINE, 22, 16, 2},
        {"service name", encode(ServiceName{"quillmark"}), NW_FRAME_GROUP_ENGINE, 12, 280, 266},
        {"job finished", encode(JobFinished{}), NW_FRAME_GROUP_ENGINE, 6, 40, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Frame> frames = Frames(c.bytes);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].header.group, c.group);
        EXPECT_EQ(frames[0].header.type, c.type);
        EXPECT_EQ(c.bytes.size(), c.total);
        EXPECT_EQ(frames[0].header.payloadLength, c.lengthField);
        // These header words are zero in the listed messages. They are read from the raw bytes, so
        // the check does not lean on the header reader.
        EXPECT_EQ(U32At(c.bytes, 4), 0u);
        EXPECT_EQ(c.bytes[8] | c.bytes[9] << 8, 0);
    }
}

// A job that reaches the limit goes out as a header frame, one frame per file and an end frame, so
// 300 files make 302 frames. Split frames carry the engine group, while a job in a single frame
// carries kJobFrameGroup.
TEST(EngineProtocolTest, LargeJobsAreSplitIntoHeaderFilesAndEnd)
{
    // 300 files with 400-byte URLs: S = 41 + 300 x 931 = 279,341.
    Job big = JobOf(300, 400);
    EXPECT_EQ(JobDescriptionSize(big), 279341u);
    Bytes out;
    ASSERT_TRUE(Encode(big, out));
    std::vector<Frame> frames = Frames(out);
    ASSERT_EQ(frames.size(), 302u);
    EXPECT_EQ(frames.front().header.type, kTypeJobHeader);
    EXPECT_EQ(frames.back().header.type, kTypeJobEnd);
    for (size_t i = 1; i <= 300; ++i) {
        ASSERT_EQ(frames[i].header.type, kTypeJobFile) << i;
        JobFile file;
        ASSERT_TRUE(Decode(frames[i].payload.data(), frames[i].payload.size(), file));
        EXPECT_EQ(file.fileIndex, i - 1);
        EXPECT_EQ(file.file, big.files[i - 1]);
    }
    for (const Frame& f : frames)
        EXPECT_EQ(f.header.group, NW_FRAME_GROUP_ENGINE);

    // The split starts at exactly 130,048: the last file's URL lands the size on each side of it.
    for (size_t size : {kSingleFrameJobLimit - 1, kSingleFrameJobLimit}) {
        Job edge = JobOf(227, 40);
        // 227 files with 40-byte URLs give 41 + 227 x 571 = 129,658 bytes. Stretching the last URL
        // to 429 or 430 bytes lands the size on 130,047 or 130,048.
        edge.files.back().url.resize(40 + size - JobDescriptionSize(edge), 'z');
        ASSERT_EQ(JobDescriptionSize(edge), size);
        Bytes edgeOut;
        ASSERT_TRUE(Encode(edge, edgeOut));
        std::vector<Frame> edgeFrames = Frames(edgeOut);
        if (size < kSingleFrameJobLimit) {
            ASSERT_EQ(edgeFrames.size(), 1u);
            EXPECT_EQ(edgeFrames[0].header.group, kJobFrameGroup);
            EXPECT_EQ(edgeFrames[0].header.payloadLength, 130050u) << "14 + 130,047 padded to 130,064";
        } else {
            // The limit itself is already split: 227 files plus header and end.
            EXPECT_EQ(edgeFrames.size(), 229u);
        }
    }
}

// A round trip cannot notice a field that encoder and decoder both misplace, so offsets are
// checked here against raw bytes.
TEST(EngineProtocolTest, FieldsSitAtTheirOffsets)
{
    // What the other side reads: little-endian values where both implementations must agree.
    Bytes out;
    ASSERT_TRUE(Encode(JobFinished{0x11, 0x22, 0x33, 0x44, 1}, out));
    Bytes p(out.begin() + NW_FRAME_HEADER_SIZE, out.end());
    EXPECT_EQ(U32At(p, 0), 0x11u);
    EXPECT_EQ(U32At(p, 4), 0x22u);
    EXPECT_EQ(U32At(p, 12), 0x44u) << "error code";
    EXPECT_EQ(U32At(p, 16), 1u) << "give-back flag";

    out.clear();
    // The two halves of the 64-bit value differ, so swapped words would show at offsets 12 and 16.
    ASSERT_TRUE(Encode(JobAccepted{5, 6, 3, 0x0000000180000002ull}, out));
    p.assign(out.begin() + NW_FRAME_HEADER_SIZE, out.end());
    EXPECT_EQ(U32At(p, 8), 3u);
    EXPECT_EQ(U32At(p, 12), 0x80000002u) << "low word first";
    EXPECT_EQ(U32At(p, 16), 1u);

    // A progress frame built by hand, as the engine downloader reads it.
    Bytes progress(64 + 64 + 1 + 4, 0);
    qm::test::PutU32(progress, 0, 9);
    qm::test::PutU32(progress, 16, 2);
    qm::test::PutU32(progress, 20, 1000);
    qm::test::PutU32(progress, 28, 250);
    qm::test::PutU32(progress, 36, 4096);
    qm::test::PutU32(progress, 44, 1234);
    qm::test::PutU32(progress, 60, 1);
    qm::test::PutU32(progress, 64 + 33, 300);
    qm::test::PutU32(progress, 64 + 41, 100);
    qm::test::PutU32(progress, 64 + 49, 512);
    progress[64 + 64] = 1;
    progress[64 + 65] = 'a';
    progress[64 + 66] = 'b';
    JobProgress decoded;
    ASSERT_TRUE(Decode(progress.data(), progress.size(), decoded));
    EXPECT_EQ(decoded.jobKey, 9u);
    EXPECT_EQ(decoded.filesDone, 2u);
    EXPECT_EQ(decoded.totalBytes, 1000);
    EXPECT_EQ(decoded.doneBytes, 250);
    EXPECT_EQ(decoded.rate, 4096u);
    EXPECT_EQ(decoded.timeValue, 1234);
    ASSERT_EQ(decoded.entries.size(), 1u);
    EXPECT_EQ(decoded.entries[0].totalBytes, 300);
    EXPECT_EQ(decoded.entries[0].doneBytes, 100);
    EXPECT_EQ(decoded.entries[0].rate, 512u);
    EXPECT_EQ(decoded.entries[0].flag, 1);
    EXPECT_EQ(decoded.entries[0].text, "ab");

    // Type 20: the URL's 16-bit length at 538 and its bytes behind it, without a terminator.
    JobFile file;
    // A size of -1 has to fill eight bytes with 0xFF. Checking only the word at 10 would miss a
    // size that lost its sign when widened from 32 bits.
    file.file.size = -1;
    file.file.url = "http://x/y";
    out.clear();
    ASSERT_TRUE(Encode(file, out));
    p.assign(out.begin() + NW_FRAME_HEADER_SIZE, out.end());
    EXPECT_EQ(U32At(p, 10), 0xFFFFFFFFu);
    EXPECT_EQ(U32At(p, 14), 0xFFFFFFFFu);
    EXPECT_EQ(p[538] | p[539] << 8, 10);
    EXPECT_EQ(std::string(p.begin() + 540, p.begin() + 550), "http://x/y");
}

// A field of n bytes keeps at most n - 1 bytes of text, which leaves room for a terminator. The
// cut falls between UTF-8 characters, so a shortened name stays valid text.
TEST(EngineProtocolTest, FixedTextFieldsAreBoundedAtCharacterBoundaries)
{
    struct Case {
        const char* what;
        std::string text;
        size_t field;
        std::string kept;
    };
    const std::string hangul = "\xED\x80\xBC"; // one three-byte character
    std::string eleven;
    for (int i = 0; i < 11; ++i)
        eleven += hangul;
    const Case cases[] = {
        {"fits", "quillmark", 33, "quillmark"},
        {"ASCII cut to 32", std::string(40, 's'), 33, std::string(32, 's')},
        // 33 bytes do not fit 32: the eleventh character goes whole.
        {"no half character", eleven, 33, eleven.substr(0, 30)},
        {"exactly 259", std::string(259, 'f'), 260, std::string(259, 'f')},
        {"300 cut to 259", std::string(300, 'f'), 260, std::string(259, 'f')},
        {"zero byte ends it", std::string("ab\0cd", 5), 33, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 0xAA fill makes untouched bytes visible. The loop below starts at the terminator and
        // wants zeros to the end of the field, so stale memory would be noticed.
        Bytes field(c.field, 0xAA);
        WriteFixedText(field.data(), field.size(), c.text);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(field.data())), c.kept);
        for (size_t i = c.kept.size(); i < field.size(); ++i)
            ASSERT_EQ(field[i], 0) << "zero fill at " << i;
    }

    // Through a message: the job's service name and a file's folder arrive cut, never unterminated.
    Job job = JobOf(1, 40);
    job.serviceName = eleven;
    job.files[0].folder = std::string(300, 'd');
    Bytes out;
    ASSERT_TRUE(Encode(job, out));
    Job back;
    ASSERT_TRUE(Decode(out.data() + NW_FRAME_HEADER_SIZE, out.size() - NW_FRAME_HEADER_SIZE, back));
    EXPECT_EQ(back.serviceName, eleven.substr(0, 30));
    EXPECT_EQ(back.files[0].folder, std::string(259, 'd'));
}

TEST(EngineProtocolTest, EncodersRefuseWhatTheWireCannotCarry)
{
    // These bytes play the part of frames encoded earlier. The refused calls share the buffer, so
    // one comparison after them shows that none left a partial frame behind.
    Bytes out{1, 2, 3};
    JobFile longUrl;
    // One byte over the limit is 65,536, which a 16-bit length field would store as 0.
    longUrl.file.url = std::string(kMaxUrlLength + 1, 'u');
    EXPECT_FALSE(Encode(longUrl, out));
    Job zeroInUrl = JobOf(1, 40);
    zeroInUrl.files[0].url[35] = '\0';
    EXPECT_FALSE(Encode(zeroInUrl, out));
    // The first URL alone brings the job over the split limit. The header and first file could
    // already be written when the second URL proves too long, and the refusal must leave no trace
    // of them either.
    Job splitWithLongUrl = JobOf(2, 40);
    splitWithLongUrl.files[0].url = std::string(kMaxUrlLength, 'u'); // large enough to be split
    splitWithLongUrl.files[1].url = std::string(kMaxUrlLength + 1, 'u');
    EXPECT_FALSE(Encode(splitWithLongUrl, out));
    JobRejected huge;
    // The reason alone uses up the payload limit, so the message's other fields push it over.
    huge.reason = std::string(kMaxPayload, 'r');
    EXPECT_FALSE(Encode(huge, out));
    EXPECT_EQ(out, (Bytes{1, 2, 3})) << "a refused message appends nothing";

    longUrl.file.url.pop_back(); // 65,535 bytes fit
    EXPECT_TRUE(Encode(longUrl, out));
}

// Every message once, with values in every field, through encoding and the intake byte by byte.
TEST(EngineProtocolTest, EveryMessageSurvivesTheRoundTrip)
{
    FileRecord file{3, 4, 0x123456789A, "/srv/하늘", "설치.exe", "http://a/b|http://c/d"};
    // Inside the job below this record sits between two full ones, which shows that empty strings
    // do not shift the record behind them.
    FileRecord unknownSize{0, 0, -1, "", "", ""};
    const std::vector<ToEngineMessage> toEngine = {
        ServiceName{"quillmark"},
        JobMode{kJobModeStartMarked},
        JobText{"job text"},
        FirstStart{0xDEADBEEF},
        Job{42, "quillmark", {file, unknownSize, file}},
        Job{43, "", {}},
        JobHeader{44, 300, "quillmark"},
        JobFile{44, 299, file},
        JobFile{44, 0, unknownSize},
        JobEnd{44},
        RemoveJob{45, 46},
        ResumeAnswer{47, 48, kResumeContinue, 9},
        JobControl{49, 50, 3},
        ReconnectNotice{},
    };
    ProgressEntry entry{500, 250, 1024, 1, "설치.exe"};
    const std::vector<ToLibraryMessage> toLibrary = {
        JobAccepted{1, 2, 3, 0xFFFFFFFF00000001ull},
        JobRejected{1, 7, "폴더를 만들 수 없습니다", {1, 2, 3, 4}},
        JobRejected{1, 0, "", {}},
        JobProgress{1, 2, 3, 4, 5, -1, 6, 7, 8, 9, 10, {entry, ProgressEntry{}, entry}},
        JobProgress{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}},
        FileDone{1, 2, {1, 2, 3, 31}, 5, "/srv/a.bin", "http://a/b"},
        FileDoneEx{1, 2, {9}, 6, "/srv/a.bin", "/srv/b.bin", "http://a/b"},
        JobFinished{1, 2, 3, 112, 1},
        JobNotice{1, 2, kNoticeDiskFull, "disk full", {5, 6, 7, 8}},
        NetworkLost{{1, 2, 3, 4}},
        NetworkRestored{{5, 6, 7, 8}},
        ResumeQuestion{77},
        EngineState{kEngineWaitingForNetwork},
    };

    Bytes stream;
    for (const auto& m : toEngine)
        ASSERT_TRUE(Encode(m, stream)) << m.index();
    FrameIntake engineSide;
    std::vector<ToEngineMessage> gotToEngine;
    // Single bytes put a read boundary at each position of the stream, inside headers, lengths and
    // padding. The inner loop leaves at the first status other than kMessage, and that has to be
    // kNeedMore.
    for (uint8_t byte : stream) {
        engineSide.Append(&byte, 1);
        ToEngineMessage m;
        IntakeStatus status;
        while ((status = engineSide.Next(m)) == IntakeStatus::kMessage)
            gotToEngine.push_back(m);
        ASSERT_EQ(status, IntakeStatus::kNeedMore) << engineSide.Error();
    }
    EXPECT_EQ(gotToEngine, toEngine);
    // An empty buffer at the end shows that padding is consumed together with its frame.
    EXPECT_EQ(engineSide.Buffered(), 0u);

    stream.clear();
    for (const auto& m : toLibrary)
        ASSERT_TRUE(Encode(m, stream)) << m.index();
    FrameIntake librarySide;
    librarySide.Append(stream.data(), stream.size()); // all at once this time
    std::vector<ToLibraryMessage> gotToLibrary;
    ToLibraryMessage m;
    IntakeStatus status;
    while ((status = librarySide.Next(m)) == IntakeStatus::kMessage)
        gotToLibrary.push_back(m);
    EXPECT_EQ(status, IntakeStatus::kNeedMore) << librarySide.Error();
    EXPECT_EQ(gotToLibrary, toLibrary);
}

TEST(EngineProtocolTest, TheIntakeRefusesMalformedFramesForGood)
{
    // A good frame first: it is delivered, then the bad one stops the stream for good.
    Bytes good;
    ASSERT_TRUE(Encode(EngineState{kEngineDownloading}, good));
    for (const auto& c : qm::test::MalformedFramesFromEngine()) {
        SCOPED_TRACE(c.what);
        FrameIntake intake;
        Bytes bytes = good;
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        // The good frame behind the bad one tempts the intake to pick up again. It must not,
        // because after a bad frame the start of the next one is unknown.
        bytes.insert(bytes.end(), good.begin(), good.end());
        intake.Append(bytes.data(), bytes.size());
        ToLibraryMessage m;
        EXPECT_EQ(intake.Next(m), IntakeStatus::kMessage);
        EXPECT_EQ(intake.Next(m), IntakeStatus::kError);
        EXPECT_FALSE(intake.Error().empty());
        EXPECT_EQ(intake.Next(m), IntakeStatus::kError) << "an error is final";
    }
    Bytes goodToEngine;
    ASSERT_TRUE(Encode(JobEnd{1}, goodToEngine));
    for (const auto& c : qm::test::MalformedFramesFromLibrary()) {
        SCOPED_TRACE(c.what);
        FrameIntake intake;
        Bytes bytes = goodToEngine;
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        intake.Append(bytes.data(), bytes.size());
        // The message type passed to Next selects the direction, so frames from the library are
        // read into a ToEngineMessage.
        ToEngineMessage m;
        EXPECT_EQ(intake.Next(m), IntakeStatus::kMessage);
        EXPECT_EQ(intake.Next(m), IntakeStatus::kError);
    }
}

TEST(EngineProtocolTest, TheIntakeWaitsForWholeFramesOnly)
{
    Bytes frame;
    ASSERT_TRUE(Encode(JobAccepted{1, 2, 3, 4}, frame));
    FrameIntake intake;
    ToLibraryMessage m;
    // Twenty bytes are the 14-byte header and 6 bytes of payload. The frame's length can be known
    // by then, but the intake has to keep all 20 and deliver nothing.
    intake.Append(frame.data(), 20);
    EXPECT_EQ(intake.Next(m), IntakeStatus::kNeedMore);
    EXPECT_EQ(intake.Buffered(), 20u);
    intake.Append(frame.data() + 20, frame.size() - 20);
    ASSERT_EQ(intake.Next(m), IntakeStatus::kMessage);
    EXPECT_EQ(std::get<JobAccepted>(m), (JobAccepted{1, 2, 3, 4}));

    // An oversized announcement is refused from its header alone.
    Bytes header(NW_FRAME_HEADER_SIZE, 0);
    nwWriteFrameHeader(header.data(), NW_FRAME_GROUP_ENGINE, kTypeJobProgress, kMaxPayload + 1);
    // The frame before was consumed whole, so this header is at the front of the buffer. No
    // payload follows it; kNeedMore here would mean waiting for more than kMaxPayload bytes.
    intake.Append(header.data(), header.size());
    EXPECT_EQ(intake.Next(m), IntakeStatus::kError);
}

} // namespace

namespace {

TEST(EngineProtocolTest, AJobSentFileByFileAssemblesIntoTheSameJob)
{
    Job job = JobOf(300, 400);
    Bytes stream;
    ASSERT_TRUE(Encode(job, stream));
    FrameIntake intake;
    intake.Append(stream.data(), stream.size());
    JobAssembler assembler;
    ToEngineMessage m;
    // Starting at kPending makes the check after the loop fail if no message comes out. The loop
    // keeps the last step, so kComplete has to come from the final message, the JobEnd.
    JobAssembler::Step step = JobAssembler::Step::kPending;
    while (intake.Next(m) == IntakeStatus::kMessage)
        step = std::visit(
            [&](auto& part) {
                // ToEngineMessage also has alternatives that are not part of a job. The requires
                // test lets the visitor compile for types without a Take overload and turns them
                // into an error step.
                if constexpr (requires { assembler.Take(part); })
                    return assembler.Take(part);
                return JobAssembler::Step::kError;
            },
            m);
    ASSERT_EQ(step, JobAssembler::Step::kComplete);
    EXPECT_TRUE(assembler.TakeJob() == job);
    EXPECT_FALSE(assembler.InProgress());

    // Sequences that break the order, each ending in an error at its last step.
    const FileRecord f;
    struct Case {
        const char* what;
        std::vector<ToEngineMessage> parts;
    };
    // Each sequence is in order up to its last part, so earlier steps must be kPending. The last
    // row announces zero files, which leaves the wrong key as the sole reason to fail.
    const Case cases[] = {
        {"file without header", {JobFile{1, 0, f}}},
        {"end without header", {JobEnd{1}}},
        {"second header", {JobHeader{1, 1, ""}, JobHeader{2, 1, ""}}},
        {"other key", {JobHeader{1, 1, ""}, JobFile{2, 0, f}}},
        {"index out of order", {JobHeader{1, 2, ""}, JobFile{1, 1, f}}},
        {"more files than announced", {JobHeader{1, 1, ""}, JobFile{1, 0, f}, JobFile{1, 1, f}}},
        {"end before all files", {JobHeader{1, 2, ""}, JobFile{1, 0, f}, JobEnd{1}}},
        {"end of another job", {JobHeader{1, 0, ""}, JobEnd{2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobAssembler a;
        std::vector<JobAssembler::Step> steps;
        // The part is copied because the table is const. With a const part, a Take overload that
        // wants a mutable one would drop out of the requires test and count as kError for the
        // wrong reason.
        for (ToEngineMessage part : c.parts)
            steps.push_back(std::visit(
                [&](auto& p) {
                    if constexpr (requires { a.Take(p); })
                        return a.Take(p);
                    return JobAssembler::Step::kError;
                },
                part));
        EXPECT_EQ(steps.back(), JobAssembler::Step::kError);
        for (size_t i = 0; i + 1 < steps.size(); ++i)
            EXPECT_EQ(steps[i], JobAssembler::Step::kPending) << i;
        // An error also ends the assembly, even where the header had been accepted before.
        EXPECT_FALSE(a.InProgress());
    }
}

} // namespace
