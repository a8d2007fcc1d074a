#pragma once
// Which bytes of one file each connection asks for: the bytes handed on (to be written), the pieces in
// flight, and how a piece is split when nothing is left unclaimed. It knows no disk and no socket.
//
// Once the file's size is known every request is bounded (bytes=a-b) and sized so the connections share
// what is left: a piece that ends where the next begins is never cut, so the server sends nothing that
// is thrown away, and a connection that finishes its piece goes on with the next one (the connection is
// kept). Only when no byte is left unclaimed is the largest piece in flight split in two (never below
// twice the minimum split), its first connection stopping at the split. Before the size is known, one
// request asks for the first piece; a server that ignores Range answers with the whole file.

#include "engine-program/RangeSet.h"
#include "engine-program/Transfer.h"

#include <cstdint>
#include <map>

namespace qm::engine {

class PiecePicker {
public:
    struct Piece {
        int64_t start = 0;
        int64_t pos = 0; // the next byte expected
        int64_t end = -1; // where it stops taking bytes; moves down when split; -1: the file's end
        int64_t requestedEnd = -1; // what was asked of the server
    };

    // firstPiece: the bytes asked for while the size is not known. maxPiece (0: none): no share is larger,
    // so the pieces go out in order and what is written stays close to a contiguous prefix.
    PiecePicker(int64_t minimumSplit, int64_t firstPiece, int64_t maxPiece = 0)
        : minimumSplit_(minimumSplit), firstPiece_(firstPiece), maxPiece_(maxPiece)
    {
    }

    void SetSize(int64_t size) { size_ = size; }
    int64_t Size() const { return size_; }

    // The next request for a new connection when `connections` will share the file: {start, end}
    // (end -1: open-ended), or false when nothing is worth a connection.
    bool Next(int connections, int64_t& start, int64_t& end);
    // Whether a new connection would find work (a byte unclaimed, or a piece worth splitting).
    bool HasWork() const;

    void Open(TransferId id, int64_t start, int64_t end);
    Piece* Find(TransferId id);
    void Close(TransferId id) { pieces_.erase(id); }
    void CloseAll() { pieces_.clear(); }
    // The answer said where the piece really ends (the file's end once its size is known).
    void SetEnd(TransferId id, int64_t end);
    // A server that ignored the range sends [start, end) instead.
    void Restart(TransferId id, int64_t start, int64_t end);

    // Of `length` bytes arriving for the piece at its position, how many it takes (the rest lies past
    // its end); those count as handed on.
    size_t Take(TransferId id, size_t length);

    // Bytes handed on to be written (the resume record's ranges are a subset).
    const RangeSet& Submitted() const { return submitted_; }
    void SetSubmitted(const RangeSet& ranges) { submitted_ = ranges; }
    void Forget() { submitted_.Clear(); }
    bool AllSubmitted() const { return size_ >= 0 && submitted_.Covers(size_); }
    size_t InFlight() const { return pieces_.size(); }

private:
    RangeSet Claimed() const;

    int64_t minimumSplit_;
    int64_t firstPiece_;
    int64_t maxPiece_;
    int64_t size_ = -1;
    RangeSet submitted_;
    std::map<TransferId, Piece> pieces_;
};

} // namespace qm::engine
