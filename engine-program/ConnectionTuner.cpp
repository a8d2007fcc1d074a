/*
 * Measures a transfer rate and searches for the connection count worth using. Begin sets the first
 * target, CountChanged restarts the window when a connection is added, and Observe, called on
 * every tick, compares the finished window with the last one kept and doubles, reverts or settles
 * the target. Byte counts are running totals, so each rate is a difference from the window's
 * start.
 */
#include "engine-program/ConnectionTuner.h"

#include <algorithm>
#include <cstdint>

namespace qm::engine {

void RateMeter::Update(int64_t nowMs, int64_t bytes)
{
    if (nowMs - sinceMs_ < intervalMs_)
        return;
    // 3000000 bytes in 1500 ms give 2000000 a second; a rate too large for 32 bits is held at
    // UINT32_MAX.
    rate_ = uint32_t(std::min<int64_t>(UINT32_MAX, (bytes - sinceBytes_) * 1000 / (nowMs - sinceMs_)));
    sinceMs_ = nowMs;
    sinceBytes_ = bytes;
}

void ConnectionTuner::StartWindow(int count, int64_t nowMs, int64_t fileBytes, int64_t jobBytes)
{
    windowStartMs_ = nowMs;
    windowFileBytes_ = fileBytes;
    windowJobBytes_ = jobBytes;
    windowCount_ = count;
}

void ConnectionTuner::Begin(int learned, int64_t nowMs, int64_t fileBytes, int64_t jobBytes)
{
    // A learned count is used as it is, within the maximum, and Observe then does nothing.
    growing_ = learned == 0;
    target_ = std::max(1, std::min(learned > 0 ? learned : settings_.initial, settings_.maximum));
    lastCount_ = 0;
    StartWindow(0, nowMs, fileBytes, jobBytes);
}

void ConnectionTuner::CountChanged(int active, int64_t nowMs, int64_t fileBytes, int64_t jobBytes)
{
    if (active > windowCount_)
        StartWindow(active, nowMs, fileBytes, jobBytes);
}

bool ConnectionTuner::Observe(int64_t nowMs, int64_t fileBytes, int64_t jobBytes, int active)
{
    if (!growing_)
        return false;
    int64_t elapsed = nowMs - windowStartMs_;
    if (elapsed < settings_.windowMs)
        return false;
    int count = windowCount_;
    // The window counts only if its connections are still running and reach the target; otherwise
    // nothing is judged and a new window starts.
    bool steady = active >= count && count > 0 && count >= target_;
    bool settled = false;
    if (steady) {
        double fileRate = double(fileBytes - windowFileBytes_) / double(elapsed);
        double jobRate = double(jobBytes - windowJobBytes_) / double(elapsed);
        bool kept = true;
        // With 8 connections at 800 bytes per ms, then 16, and a share of 0.5, the rise must be
        // 0.5 * 8 * 100 = 400, so the file has to reach 1200. The first window has nothing to
        // compare with and is kept.
        if (lastCount_ > 0) {
            // What the added connections would bring if each brought what one did before.
            double expected = settings_.keepShare * (count - lastCount_) * (lastFileRate_ / lastCount_);
            kept = fileRate - lastFileRate_ >= expected && jobRate - lastJobRate_ >= expected;
        }
        if (!kept) {
            // Back to the last count that proved its worth.
            target_ = std::max(1, lastCount_);
            growing_ = false;
            settled = true;
        } else if (target_ < settings_.maximum) {
            lastCount_ = count;
            lastFileRate_ = fileRate;
            lastJobRate_ = jobRate;
            target_ = std::min(settings_.maximum, target_ * 2);
        } else {
            growing_ = false;
            settled = true;
        }
    }
    StartWindow(active, nowMs, fileBytes, jobBytes);
    return settled;
}

void ConnectionTuner::Refused(int active)
{
    // Never 0, so a file whose connections were all refused may still try one.
    target_ = std::max(1, active);
    growing_ = false;
}

} // namespace qm::engine
