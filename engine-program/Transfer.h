#pragma once
// What the job scheduler and the transfer backend say to each other: a request for one byte range of a
// URL, the head of its answer, its body, its end. The scheduler never sees a socket; the backend never
// sees a file.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::engine {

using TransferId = uint64_t;

class ITransferSink;

struct TransferRequest {
    std::string url;
    int64_t start = 0;
    int64_t end = -1; // exclusive; -1: to the end of the file
    std::string ifRange; // the validator the bytes already saved came with, or empty
};

struct ResponseHead {
    long status = 0;
    int64_t contentLength = -1;
    // From Content-Range: "bytes first-last/total" (first, last + 1, total), -1 where absent or "*".
    int64_t rangeStart = -1;
    int64_t rangeEnd = -1;
    int64_t rangeTotal = -1;
    bool acceptRanges = false;
    std::string etag;
    std::string lastModified;
};

enum class TransferOutcome {
    Complete, // the answer ended as the server meant it to
    Stopped, // the scheduler asked it to stop (its range was done, or the file no longer wants it)
    Refused, // the server refused or reset the connection, or asked to be left alone (429, 503)
    Failed, // anything else: name resolution, TLS, time-out, a short body, a bad answer
};

struct TransferResult {
    TransferOutcome outcome = TransferOutcome::Failed;
    std::string error; // for the log
};

// The backend, as the scheduler uses it. Start and Cancel never call back into the caller at once.
class ITransferBackend {
public:
    virtual ~ITransferBackend() = default;
    // Who hears of the transfers; set once, before the first Start.
    virtual void Attach(ITransferSink& sink) { (void)sink; }
    virtual void Start(TransferId id, const TransferRequest& request) = 0;
    // The transfer ends soon with Stopped (or its own outcome, if it was already ending).
    virtual void Cancel(TransferId id) = 0;
    // A transfer the sink held back (Room said no) goes on soon: its bytes come again to OnBody.
    virtual void Resume(TransferId id) { (void)id; }
};

// The scheduler, as the backend reports to it. OnHead comes once, before any body bytes (or before
// OnEnd for an answer without a body); false from OnHead or OnBody stops the transfer. Room is asked
// before each OnBody: false holds the transfer back (nothing read from its socket) until the sink asks
// the backend to Resume it.
class ITransferSink {
public:
    virtual ~ITransferSink() = default;
    virtual bool Room(TransferId id, size_t length)
    {
        (void)id;
        (void)length;
        return true;
    }
    virtual bool OnHead(TransferId id, const ResponseHead& head) = 0;
    virtual bool OnBody(TransferId id, const char* bytes, size_t length) = 0;
    virtual void OnEnd(TransferId id, const TransferResult& result) = 0;
};

} // namespace qm::engine
