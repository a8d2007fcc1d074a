#pragma once
// The terminal host's status line and its columns, computed from the launcher's screen and the time alone
// (no terminal, no clock of its own): the bar, percent, done / total, the rate over the last five seconds
// and the time left from it (neither while paused), n/N files, the status and the current file.
//
// Feed it every screen the host renders (Sample); Line then builds the text for that moment.

#include "launcher/LauncherScreen.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

class CStatusLine {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kBarWidth = 24;

    // Takes the screen's progress as of now; a drop in the bytes done (a new job) starts the rate afresh.
    void Sample(const LauncherScreen& screen, Clock::time_point now);
    // Forgets the rate: a resumed download is a new job, counted from its own start.
    void Reset() { samples_.clear(); }
    // Bytes a second over the last five seconds; none before a second has passed or two samples exist.
    std::optional<int64_t> Rate(Clock::time_point now) const;

    // The line for the screen; empty while nothing is under way. terminal: with the bar and the status's
    // running dots; otherwise for a line of its own in a log (no bar, no trailing dots).
    // waiting: a question waits for the user's answer (nothing moves meanwhile: no rate and no time left).
    std::string Line(const LauncherScreen& screen, bool terminal, Clock::time_point now, bool waiting = false) const;

    // The bar of a terminal line (already fitted) wrapped in a colour's escape codes; other text as it is.
    static std::string ColourBar(const std::string& line, const char* code);

    // "12.3 MB": bytes in B, KB, MB or GB (of 1024), one decimal above bytes.
    static std::string SizeWithUnit(int64_t bytes);
    // "m:ss", or "h:mm:ss" from an hour.
    static std::string Duration(int64_t seconds);
    static std::string WithoutTrailingDots(std::string text);
    // The start of a UTF-8 text that fits in the given number of terminal columns (wide characters take
    // two); never splits a character.
    static std::string FitColumns(const std::string& text, int columns);

private:
    struct Point {
        Clock::time_point at;
        int64_t bytes;
    };
    std::deque<Point> samples_;
};
