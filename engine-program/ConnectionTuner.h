#pragma once
// How many connections a file may use, learned from what they bring, and the one rate meter progress
// and tuning both read. No disk, no socket: it sees byte counts and a clock.
//
// A file starts at its first target (the count learned for its host, or the initial count) and, while
// it may grow, watches each count for a window. A larger count is kept only when the file's rate and
// its job's rate both rose by a good share of what one connection brought before: where the server caps
// each connection (a CDN's limit) every new connection adds its own rate and the count keeps doubling;
// under a shared bottleneck a new connection only splits the same rate, so the count goes back and
// stays. A server that refuses or resets connections sets the count to what it still serves.

#include <cstdint>

namespace qm::engine {

// Bytes per second over the last interval (a second by default).
class RateMeter {
public:
    explicit RateMeter(int64_t intervalMs = 1000) : intervalMs_(intervalMs) {}
    void Start(int64_t nowMs, int64_t bytes)
    {
        sinceMs_ = nowMs;
        sinceBytes_ = bytes;
    }
    // Takes the count of every byte so far; the rate changes once an interval has passed.
    void Update(int64_t nowMs, int64_t bytes);
    uint32_t Rate() const { return rate_; }

private:
    int64_t intervalMs_;
    int64_t sinceMs_ = 0;
    int64_t sinceBytes_ = 0;
    uint32_t rate_ = 0;
};

class ConnectionTuner {
public:
    struct Settings {
        int maximum = 16; // connections per file
        int initial = 8; // the first target once ranges work, without a learned count
        int64_t windowMs = 150; // how long a count is watched before it changes
        double keepShare = 0.5; // of one connection's rate, what a new one must add to be kept
    };

    explicit ConnectionTuner(const Settings& settings) : settings_(settings) {}

    // Ranges work: from now on more than one connection. learned: the host's count, 0 when none (then
    // the count starts at the initial one and grows while that helps).
    void Begin(int learned, int64_t nowMs, int64_t fileBytes, int64_t jobBytes);
    // The count went up at once (a connection started): its window starts now.
    void CountChanged(int active, int64_t nowMs, int64_t fileBytes, int64_t jobBytes);
    // Every tick: the file's and the job's byte counts so far and the connections running. True when
    // the count settled in this call (Target() is then the host's to remember).
    bool Observe(int64_t nowMs, int64_t fileBytes, int64_t jobBytes, int active);
    // The server would not take `active` + 1: the count stays at what it serves.
    void Refused(int active);

    int Target() const { return target_; }
    bool Growing() const { return growing_; }

private:
    void StartWindow(int count, int64_t nowMs, int64_t fileBytes, int64_t jobBytes);

    Settings settings_;
    int target_ = 1;
    bool growing_ = false;
    int64_t windowStartMs_ = 0;
    int64_t windowFileBytes_ = 0;
    int64_t windowJobBytes_ = 0;
    int windowCount_ = 0;
    // The last count that was watched whole, and the rates it brought (bytes per ms).
    int lastCount_ = 0;
    double lastFileRate_ = 0;
    double lastJobRate_ = 0;
};

} // namespace qm::engine
