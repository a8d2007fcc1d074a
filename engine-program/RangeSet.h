#pragma once
// A set of byte ranges [start, end), kept merged and in order. A file's finished bytes: it answers what
// is left, how much is done, and what a resume record saves.

#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace qm::engine {

class RangeSet {
public:
    void Add(int64_t start, int64_t end)
    {
        if (end <= start)
            return;
        auto it = ranges_.upper_bound(start);
        if (it != ranges_.begin()) {
            auto before = std::prev(it);
            if (before->second >= start) {
                start = before->first;
                end = std::max(end, before->second);
                it = ranges_.erase(before);
            }
        }
        while (it != ranges_.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = ranges_.erase(it);
        }
        ranges_.emplace(start, end);
    }

    void Clear() { ranges_.clear(); }
    bool Empty() const { return ranges_.empty(); }

    int64_t Total() const
    {
        int64_t total = 0;
        for (const auto& [start, end] : ranges_)
            total += end - start;
        return total;
    }

    // Whether [0, size) is wholly in the set.
    bool Covers(int64_t size) const
    {
        if (size <= 0)
            return true;
        return !ranges_.empty() && ranges_.begin()->first <= 0 && ranges_.begin()->second >= size;
    }

    // Where [from, limit) is first not in the set: {start, end}, or {limit, limit} when it all is.
    std::pair<int64_t, int64_t> FirstGap(int64_t from, int64_t limit) const
    {
        int64_t at = from;
        auto it = ranges_.upper_bound(at);
        if (it != ranges_.begin()) {
            auto before = std::prev(it);
            if (before->second > at)
                at = before->second;
        }
        if (at >= limit)
            return {limit, limit};
        int64_t end = (it != ranges_.end() && it->first < limit) ? it->first : limit;
        // `it` may be the range `at` was moved past: find the first range beginning after `at`.
        auto next = ranges_.upper_bound(at);
        if (next != ranges_.end() && next->first < end)
            end = next->first;
        return {at, end};
    }

    std::vector<std::pair<int64_t, int64_t>> Ranges() const { return {ranges_.begin(), ranges_.end()}; }

private:
    std::map<int64_t, int64_t> ranges_;
};

} // namespace qm::engine
