#include "engine-program/PiecePicker.h"

#include <algorithm>

namespace qm::engine {

RangeSet PiecePicker::Claimed() const
{
    RangeSet claimed = submitted_;
    for (const auto& [id, piece] : pieces_)
        claimed.Add(piece.pos, piece.end < 0 ? (size_ >= 0 ? size_ : INT64_MAX) : piece.end);
    return claimed;
}

bool PiecePicker::HasWork() const
{
    if (size_ < 0)
        return pieces_.empty();
    for (const auto& [id, piece] : pieces_)
        if (piece.end >= 0 && piece.end - piece.pos >= 2 * minimumSplit_)
            return true;
    // Asked on every turn for every open file: the common answers need no copy of the ranges.
    if (AllSubmitted())
        return false;
    if (pieces_.empty())
        return true;
    auto gap = Claimed().FirstGap(0, size_);
    return gap.first < gap.second;
}

bool PiecePicker::Next(int connections, int64_t& start, int64_t& end)
{
    if (size_ < 0) {
        if (!pieces_.empty())
            return false;
        start = submitted_.FirstGap(0, INT64_MAX).first;
        end = firstPiece_ > 0 ? start + firstPiece_ : -1;
        return true;
    }
    RangeSet claimed = Claimed();
    auto gap = claimed.FirstGap(0, size_);
    if (gap.first < gap.second) {
        // The connections still to start share what is left: a piece is its share, but no smaller than
        // the minimum split (a request costs a round trip) and never past the gap.
        int64_t left = size_ - claimed.Total();
        int sharing = std::max(1, connections - int(pieces_.size()));
        int64_t share = (left + sharing - 1) / sharing;
        if (maxPiece_ > 0)
            share = std::min(share, maxPiece_);
        int64_t piece = std::max(share, minimumSplit_);
        start = gap.first;
        end = std::min(gap.second, start + piece);
        // A sliver left after this piece would cost a request of its own: it goes with this one.
        if (gap.second - end < minimumSplit_ / 2)
            end = gap.second;
        return true;
    }
    // Nothing unclaimed: the second half of the largest piece still in flight.
    Piece* largest = nullptr;
    for (auto& [id, piece] : pieces_)
        if (piece.end > piece.pos && (!largest || piece.end - piece.pos > largest->end - largest->pos))
            largest = &piece;
    if (!largest || largest->end - largest->pos < 2 * minimumSplit_)
        return false;
    int64_t middle = largest->pos + (largest->end - largest->pos) / 2;
    middle -= middle % 16384;
    if (middle <= largest->pos)
        return false;
    start = middle;
    end = largest->end;
    largest->end = middle;
    return true;
}

void PiecePicker::Open(TransferId id, int64_t start, int64_t end)
{
    pieces_[id] = Piece{start, start, end, end};
}

PiecePicker::Piece* PiecePicker::Find(TransferId id)
{
    auto it = pieces_.find(id);
    return it == pieces_.end() ? nullptr : &it->second;
}

void PiecePicker::SetEnd(TransferId id, int64_t end)
{
    if (Piece* piece = Find(id)) {
        if (piece->end < 0 || piece->end > end)
            piece->end = end;
        piece->requestedEnd = end;
    }
}

void PiecePicker::Restart(TransferId id, int64_t start, int64_t end)
{
    if (Piece* piece = Find(id))
        *piece = Piece{start, start, end, end};
}

size_t PiecePicker::Take(TransferId id, size_t length)
{
    Piece* piece = Find(id);
    if (!piece)
        return 0;
    size_t take = length;
    if (piece->end >= 0)
        take = size_t(std::max<int64_t>(0, std::min<int64_t>(int64_t(length), piece->end - piece->pos)));
    if (take > 0) {
        submitted_.Add(piece->pos, piece->pos + int64_t(take));
        piece->pos += int64_t(take);
    }
    return take;
}

} // namespace qm::engine
