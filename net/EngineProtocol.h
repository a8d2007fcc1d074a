#pragma once
// The local engine protocol: every message between the library and the download engine, both directions,
// encoded and decoded here and nowhere else. The library's client layer and the engine program both use
// this module; it needs only the standard library.
//
// Wire rules: frames of net/nwFrameHeader.h in group 256 (the single-frame job, type 14, has 0x0102 as its
// first header word), integers little-endian at fixed payload offsets, padding to a multiple of 8 counted
// in the length field. A fixed text field of n bytes holds at most n - 1 bytes (cut at a UTF-8 character
// boundary), its terminator and zero fill; a free-length text is zero-terminated in place.
//
// Received frames are checked before any field is used: a payload above 1 MiB, shorter than the fixed
// part of its type, a text without its terminator, or an entry count the payload cannot hold is an error,
// and the receiver closes the connection. Padding and unknown trailing bytes are ignored.
//
// Encoders append whole frames to `out` and answer false (leaving `out` as it was) for what the wire
// cannot carry: a payload above 1 MiB, a URL longer than 65,535 bytes or holding a zero byte, a file
// count that does not match the files given.

#include "net/nwFrameHeader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace nwEngine {

// First header word of the single-frame job (type 14); every other frame carries NW_FRAME_GROUP_ENGINE.
constexpr uint16_t kJobFrameGroup = 0x0102;
constexpr uint32_t kMaxPayload = NW_FRAME_MAX_PAYLOAD_ENGINE;

enum MessageType : uint16_t {
    // library to engine
    kTypeJobMode = 0,
    kTypeJobText = 1,
    kTypeRemoveJob = 3,
    kTypeJobControl = 13,
    kTypeServiceName = 12,
    kTypeJob = 14,
    kTypeFirstStart = 17,
    kTypeResumeAnswer = 18,
    kTypeJobHeader = 19,
    kTypeJobFile = 20,
    kTypeJobEnd = 21,
    kTypeReconnectNotice = 22,
    // engine to library
    kTypeJobAccepted = 4,
    kTypeJobProgress = 5,
    kTypeJobFinished = 6,
    kTypeFileDone = 7,
    kTypeJobNotice = 8,
    kTypeNetworkLost = 9,
    kTypeNetworkRestored = 10,
    kTypeJobRejected = 11,
    kTypeFileDoneEx = 15,
    kTypeResumeQuestion = 16,
    kTypeEngineState = 22,
};

// Sizes of the fixed text fields (terminator included).
constexpr size_t kServiceNameField = 260; // type 12
constexpr size_t kJobServiceNameField = 33; // types 14 and 19
constexpr size_t kJobTextField = 20;
constexpr size_t kPathField = 260; // folders, file names, file-done paths
// Beside the messages: a file the engine finished carries its pieces digest and the size and
// modification time it had then ("SIZE MTIME_NS") as extended attributes; a reader trusts the digest
// only while the file still has that size and time. The pieces digest is the SHA-256 over the SHA-256
// of each kDigestPieceBytes piece of the file in order (the last one may be shorter; an empty file has
// none), in 64 lowercase hex digits: unlike a whole-file SHA-256 its pieces can be hashed on several
// threads as they land.
inline constexpr const char* kPiecesDigestAttribute = "user.quillmark.sha256-pieces";
inline constexpr const char* kIdentityAttribute = "user.quillmark.identity";
constexpr int64_t kDigestPieceBytes = int64_t(8) << 20;
constexpr size_t kMaxUrlLength = 65535; // type 20 carries the URL's length in 16 bits

// A job goes out as one type 14 frame while its description size (JobDescriptionSize) is below this;
// from it on as type 19, one type 20 per file, then type 21.
constexpr size_t kSingleFrameJobLimit = 130048;

// Job mode (type 0).
constexpr uint32_t kJobModeNormal = 1;
constexpr uint32_t kJobModeStartMarked = 2;

// Job notice kinds (type 8).
constexpr uint8_t kNoticeDiskFull = 1;

// Resume answers (type 18).
constexpr uint8_t kResumeStartOver = 0;
constexpr uint8_t kResumeContinue = 1;

// Engine state values (type 22 from the engine).
enum EngineStateValue : uint32_t {
    kEngineIdle = 0,
    kEngineDownloading = 1,
    kEngineWaitingForNetwork = 2,
};

// ---- library to engine ----

struct ServiceName { // type 12
    std::string name; // "quillmark"
    bool operator==(const ServiceName&) const = default;
};

struct JobMode { // type 0
    uint32_t mode = kJobModeNormal;
    bool operator==(const JobMode&) const = default;
};

struct JobText { // type 1
    std::string text;
    bool operator==(const JobText&) const = default;
};

struct FirstStart { // type 17
    uint32_t jobKey = 0;
    bool operator==(const FirstStart&) const = default;
};

// One file of a job, in a type 14 record or a type 20 frame.
struct FileRecord {
    uint8_t counterA = 0;
    uint8_t counterB = 0;
    int64_t size = -1; // -1 while not known
    std::string folder;
    std::string name;
    std::string url;
    bool operator==(const FileRecord&) const = default;
};

struct Job { // type 14, or types 19, 20, 21 when large
    uint32_t jobKey = 0;
    std::string serviceName;
    std::vector<FileRecord> files;
    bool operator==(const Job&) const = default;
};

struct JobHeader { // type 19
    uint32_t jobKey = 0;
    uint32_t fileCount = 0;
    std::string serviceName;
    bool operator==(const JobHeader&) const = default;
};

struct JobFile { // type 20
    uint32_t jobKey = 0;
    uint32_t fileIndex = 0;
    FileRecord file;
    bool operator==(const JobFile&) const = default;
};

struct JobEnd { // type 21
    uint32_t jobKey = 0;
    bool operator==(const JobEnd&) const = default;
};

struct RemoveJob { // type 3
    uint32_t jobKey = 0;
    uint32_t engineJobId = 0;
    bool operator==(const RemoveJob&) const = default;
};

struct ResumeAnswer { // type 18
    uint32_t engineJobId = 0;
    uint32_t jobKey = 0;
    uint8_t answer = kResumeContinue;
    uint8_t second = 0;
    bool operator==(const ResumeAnswer&) const = default;
};

struct JobControl { // type 13
    uint32_t jobKey = 0;
    uint32_t engineJobId = 0;
    uint8_t value = 0;
    bool operator==(const JobControl&) const = default;
};

struct ReconnectNotice { // type 22, no payload
    bool operator==(const ReconnectNotice&) const = default;
};

// ---- engine to library ----
// Fields named reservedN sit at payload offset N; the library does not read them.

struct JobAccepted { // type 4
    uint32_t jobKey = 0;
    uint32_t engineJobId = 0;
    uint32_t fileCount = 0;
    uint64_t totalSize = 0;
    bool operator==(const JobAccepted&) const = default;
};

struct JobRejected { // type 11
    uint32_t jobKey = 0;
    uint32_t reserved4 = 0;
    std::string reason; // shown to the user
    std::array<uint32_t, 4> trailing{};
    bool operator==(const JobRejected&) const = default;
};

// One file entry of a progress report.
struct ProgressEntry {
    int64_t totalBytes = 0;
    int64_t doneBytes = 0;
    uint32_t rate = 0; // bytes per second
    uint8_t flag = 0;
    std::string text;
    bool operator==(const ProgressEntry&) const = default;
};

struct JobProgress { // type 5
    uint32_t jobKey = 0;
    uint32_t engineJobId = 0;
    uint32_t reserved8 = 0;
    uint32_t fileCount = 0;
    uint32_t filesDone = 0; // also the index of the file being transferred
    int64_t totalBytes = 0;
    int64_t doneBytes = 0;
    uint32_t rate = 0; // bytes per second
    uint32_t reserved40 = 0;
    int64_t timeValue = 0; // the time of the rate sample, in seconds
    uint64_t reserved52 = 0;
    std::vector<ProgressEntry> entries; // the first one is the current file
    bool operator==(const JobProgress&) const = default;
};

struct FileDone { // type 7
    uint32_t jobKey = 0;
    uint32_t engineJobId = 0;
    std::array<uint8_t, 32> reserved8{};
    uint8_t reserved40 = 0;
    std::string path; // the file's local path
    std::string url;
    bool operator==(const FileDone&) const = default;
};

struct FileDoneEx { // type 15
    uint32_t jobKey = 0;
    uint32_t engineJobId = 0;
    std::array<uint8_t, 32> reserved8{};
    uint8_t reserved40 = 0;
    std::string path;
    std::string secondPath;
    std::string url;
    bool operator==(const FileDoneEx&) const = default;
};

struct JobFinished { // type 6
    uint32_t jobKey = 0;
    uint32_t engineJobId = 0;
    uint32_t reserved8 = 0;
    uint32_t errorCode = 0; // 0: the job is complete
    uint32_t giveBack = 0; // non-zero: the library takes the job back
    bool operator==(const JobFinished&) const = default;
};

struct JobNotice { // type 8
    uint32_t jobKey = 0;
    uint32_t engineJobId = 0;
    uint8_t kind = kNoticeDiskFull;
    std::string text;
    std::array<uint32_t, 4> trailing{};
    bool operator==(const JobNotice&) const = default;
};

struct NetworkLost { // type 9
    std::array<uint32_t, 4> values{};
    bool operator==(const NetworkLost&) const = default;
};

struct NetworkRestored { // type 10
    std::array<uint32_t, 4> values{};
    bool operator==(const NetworkRestored&) const = default;
};

struct ResumeQuestion { // type 16
    uint32_t jobKey = 0;
    bool operator==(const ResumeQuestion&) const = default;
};

struct EngineState { // type 22
    uint32_t state = kEngineIdle;
    bool operator==(const EngineState&) const = default;
};

using ToEngineMessage = std::variant<ServiceName, JobMode, JobText, FirstStart, Job, JobHeader, JobFile, JobEnd,
                                     RemoveJob, ResumeAnswer, JobControl, ReconnectNotice>;
using ToLibraryMessage = std::variant<JobAccepted, JobRejected, JobProgress, FileDone, FileDoneEx, JobFinished,
                                      JobNotice, NetworkLost, NetworkRestored, ResumeQuestion, EngineState>;

// ---- encoding: appends the frame(s) of one message ----

bool Encode(const ServiceName& message, std::vector<uint8_t>& out);
bool Encode(const JobMode& message, std::vector<uint8_t>& out);
bool Encode(const JobText& message, std::vector<uint8_t>& out);
bool Encode(const FirstStart& message, std::vector<uint8_t>& out);
// One type 14 frame below kSingleFrameJobLimit, else type 19, a type 20 per file in order, type 21.
bool Encode(const Job& message, std::vector<uint8_t>& out);
// Always one type 14 frame, whatever its size (up to the payload limit).
bool EncodeSingleFrameJob(const Job& message, std::vector<uint8_t>& out);
bool Encode(const JobHeader& message, std::vector<uint8_t>& out);
bool Encode(const JobFile& message, std::vector<uint8_t>& out);
bool Encode(const JobEnd& message, std::vector<uint8_t>& out);
bool Encode(const RemoveJob& message, std::vector<uint8_t>& out);
bool Encode(const ResumeAnswer& message, std::vector<uint8_t>& out);
bool Encode(const JobControl& message, std::vector<uint8_t>& out);
bool Encode(const ReconnectNotice& message, std::vector<uint8_t>& out);

bool Encode(const JobAccepted& message, std::vector<uint8_t>& out);
bool Encode(const JobRejected& message, std::vector<uint8_t>& out);
bool Encode(const JobProgress& message, std::vector<uint8_t>& out);
bool Encode(const FileDone& message, std::vector<uint8_t>& out);
bool Encode(const FileDoneEx& message, std::vector<uint8_t>& out);
bool Encode(const JobFinished& message, std::vector<uint8_t>& out);
bool Encode(const JobNotice& message, std::vector<uint8_t>& out);
bool Encode(const NetworkLost& message, std::vector<uint8_t>& out);
bool Encode(const NetworkRestored& message, std::vector<uint8_t>& out);
bool Encode(const ResumeQuestion& message, std::vector<uint8_t>& out);
bool Encode(const EngineState& message, std::vector<uint8_t>& out);

bool Encode(const ToEngineMessage& message, std::vector<uint8_t>& out);
bool Encode(const ToLibraryMessage& message, std::vector<uint8_t>& out);

// The job's description size: 41 plus, per file, 531 plus the URL's length.
size_t JobDescriptionSize(const Job& job);

// ---- decoding one payload (the padded payload of a whole frame) ----
// False when the payload is malformed; `out` is then unspecified.

bool Decode(const uint8_t* payload, size_t length, ServiceName& out);
bool Decode(const uint8_t* payload, size_t length, JobMode& out);
bool Decode(const uint8_t* payload, size_t length, JobText& out);
bool Decode(const uint8_t* payload, size_t length, FirstStart& out);
bool Decode(const uint8_t* payload, size_t length, Job& out);
bool Decode(const uint8_t* payload, size_t length, JobHeader& out);
bool Decode(const uint8_t* payload, size_t length, JobFile& out);
bool Decode(const uint8_t* payload, size_t length, JobEnd& out);
bool Decode(const uint8_t* payload, size_t length, RemoveJob& out);
bool Decode(const uint8_t* payload, size_t length, ResumeAnswer& out);
bool Decode(const uint8_t* payload, size_t length, JobControl& out);
bool Decode(const uint8_t* payload, size_t length, ReconnectNotice& out);

bool Decode(const uint8_t* payload, size_t length, JobAccepted& out);
bool Decode(const uint8_t* payload, size_t length, JobRejected& out);
bool Decode(const uint8_t* payload, size_t length, JobProgress& out);
bool Decode(const uint8_t* payload, size_t length, FileDone& out);
bool Decode(const uint8_t* payload, size_t length, FileDoneEx& out);
bool Decode(const uint8_t* payload, size_t length, JobFinished& out);
bool Decode(const uint8_t* payload, size_t length, JobNotice& out);
bool Decode(const uint8_t* payload, size_t length, NetworkLost& out);
bool Decode(const uint8_t* payload, size_t length, NetworkRestored& out);
bool Decode(const uint8_t* payload, size_t length, ResumeQuestion& out);
bool Decode(const uint8_t* payload, size_t length, EngineState& out);

// A whole frame's message for the receiving side, by the header's group and type. False for a group or
// type that side does not receive, or a malformed payload.
bool DecodeToEngine(const nwFrameHeader& header, const uint8_t* payload, size_t length, ToEngineMessage& out);
bool DecodeToLibrary(const nwFrameHeader& header, const uint8_t* payload, size_t length, ToLibraryMessage& out);

// Copies `text` into a fixed field of `fieldSize` bytes: at most fieldSize - 1 bytes, cut before a
// partial UTF-8 character and at the first zero byte, then zero fill.
void WriteFixedText(uint8_t* field, size_t fieldSize, const std::string& text);

// ---- a job sent file by file, gathered into one ----
//
// Types 19, 20 and 21 of one connection, in their order, make the same Job a single type 14 frame would.
// kError for what breaks that order: a file or end without an open header, a header while one is open,
// another job key, a file index out of order, more files than announced, an end before all of them. The
// job is not sized from the announced count, so a false count costs nothing until files arrive.

class JobAssembler {
public:
    enum class Step { kPending, kComplete, kError };

    Step Take(const JobHeader& header);
    Step Take(JobFile file);
    // kComplete: TakeJob gives the job.
    Step Take(const JobEnd& end);

    // The completed job; the assembler is then empty again.
    Job TakeJob();
    bool InProgress() const { return m_open; }

private:
    Step Fail();

    bool m_open = false;
    bool m_complete = false;
    uint32_t m_announced = 0;
    Job m_job;
};

// ---- the frame intake: a byte stream in, whole checked messages out ----
//
//     FrameIntake intake;
//     intake.Append(bytes, n);                       // after every read
//     ToEngineMessage message;
//     while ((status = intake.Next(message)) == IntakeStatus::kMessage) handle(message);
//     if (status == IntakeStatus::kError) close the connection (intake.Error() says why).
//
// A frame's header is checked as soon as it is complete, so an oversized announcement is refused before
// its bytes are waited for. An error is final: every later Next answers it again.

enum class IntakeStatus { kMessage, kNeedMore, kError };

class FrameIntake {
public:
    void Append(const uint8_t* bytes, size_t length);

    // The next message for the engine side, or for the library side; a side uses only its own.
    IntakeStatus Next(ToEngineMessage& out);
    IntakeStatus Next(ToLibraryMessage& out);

    // Why the intake failed (empty while it has not).
    const std::string& Error() const { return m_error; }
    bool Failed() const { return !m_error.empty(); }
    // Bytes held that are not yet part of a whole frame.
    size_t Buffered() const { return m_bytes.size() - m_start; }

private:
    // A whole frame's header and payload, or kNeedMore / kError.
    IntakeStatus NextFrame(nwFrameHeader& header, const uint8_t*& payload);
    IntakeStatus Fail(const std::string& why);

    std::vector<uint8_t> m_bytes;
    size_t m_start = 0; // first byte not yet taken
    std::string m_error;
};

} // namespace nwEngine
