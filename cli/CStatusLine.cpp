/*
 * Builds the text of the progress line and measures the current download rate. Sample collects
 * pairs of time and byte count while downloading; Line asks Rate for the speed and derives the
 * time left from it. The rate is only as good as the samples, so Sample has to be called regularly
 * during the download. The remaining functions format sizes and times, cut text to a terminal's
 * width and colour the bar.
 */
#include "cli/CStatusLine.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// The current rate is measured over this much time.
constexpr auto kRateWindow = std::chrono::seconds(5);
// Beyond four days the figure says nothing a user could plan by.
constexpr int64_t kLongestLeft = 4 * 24 * 3600;

// Columns a character takes on a terminal: Hangul and other wide characters take two.
int ColumnsOf(uint32_t c)
{
    bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6);
    return wide ? 2 : 1;
}

} // namespace

void CStatusLine::Sample(const LauncherScreen& screen, Clock::time_point now)
{
    if (screen.state != kStateDownloading)
        return;
    if (!samples_.empty() && screen.sizeDoneBytes < samples_.back().bytes)
        samples_.clear(); // a new job counts from 0 again
    // An unchanged count adds no sample, so the last one marks when bytes last arrived.
    if (samples_.empty() || screen.sizeDoneBytes != samples_.back().bytes)
        samples_.push_back(Point{now, screen.sizeDoneBytes});
    // One sample older than the window stays as the base the rate is measured from.
    while (samples_.size() > 2 && now - samples_[1].at >= kRateWindow)
        samples_.pop_front();
}

std::optional<int64_t> CStatusLine::Rate(Clock::time_point now) const
{
    if (samples_.size() < 2)
        return std::nullopt;
    const Point& base = samples_.front();
    double seconds = std::chrono::duration<double>(now - base.at).count();
    // The first second says nothing yet.
    if (seconds < 1.0)
        return std::nullopt;
    // Divides by the time up to now, not up to the last sample, so a stall lowers the rate:
    // 6000000 bytes since the base give 2000000 after 3 s, and 1000000 after 6 s if nothing more
    // came.
    return int64_t(double(samples_.back().bytes - base.bytes) / seconds);
}

// Gives an empty string before the workflow has anything to show, the bare status text while the
// size isn't displayed, and the full line otherwise. The bar is drawn only for a terminal.
std::string CStatusLine::Line(const LauncherScreen& screen, bool terminal, Clock::time_point now, bool waiting) const
{
    std::string status = terminal ? screen.statusText : WithoutTrailingDots(screen.statusText);
    if (screen.state == kStateNotStarted || screen.state == kStateChoosingFolder)
        return {};
    if (!screen.Shows(kControlSizeText))
        return status;
    std::string line;
    if (terminal) {
        // The clamp keeps both string lengths valid: a value above 100 would make the count of
        // dashes negative, and huge once cast to size_t.
        int filled = std::clamp(int(screen.progressValue / 100.0f * kBarWidth), 0, kBarWidth);
        line = "[" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '-') + "] ";
    }
    char percent[16];
    // Padded on the left to four columns, so the sizes after it don't shift as the percentage
    // grows.
    std::snprintf(percent, sizeof percent, "%4s", screen.percentText.c_str());
    line +=
        std::string(percent) + "  " + SizeWithUnit(screen.sizeDoneBytes) + " / " + SizeWithUnit(screen.sizeTotalBytes);
    // Paused, nothing moves: no rate and no time left.
    if (screen.state == kStateDownloading && waiting) {
        line += "  waiting for your answer";
    } else if (screen.state == kStateDownloading) {
        std::optional<int64_t> rate = Rate(now);
        if (rate && *rate > 0) {
            // Rounds up, so the time reaches 0 only when nothing is left: 1000 bytes at 300 per
            // second give 1299 / 300 = 4 s. A count beyond the total turns negative and is shown
            // as 0.
            int64_t left = (screen.sizeTotalBytes - screen.sizeDoneBytes + *rate - 1) / *rate;
            std::string leftText = left > kLongestLeft ? std::string("--:--") : Duration(std::max<int64_t>(left, 0));
            line += "  " + SizeWithUnit(*rate) + "/s  " + leftText + " left";
        } else {
            line += "  --/s  --:-- left";
        }
    }
    if (screen.fileCount > 0)
        line += "  " + std::to_string(screen.filesDone) + "/" + std::to_string(screen.fileCount) + " files";
    line += "  " + status;
    if (screen.state == kStateDownloading && !screen.fileName.empty())
        line += "  " + screen.fileName;
    return line;
}

// Colours what lies between the brackets and returns a line without a whole bar unchanged. Apply
// it after FitColumns, which would count the escape codes as visible columns.
std::string CStatusLine::ColourBar(const std::string& line, const char* code)
{
    if (line.size() < size_t(kBarWidth) + 2 || line[0] != '[')
        return line;
    return "[" + std::string("\033[") + code + "m" + line.substr(1, size_t(kBarWidth)) + "\033[0m" +
           line.substr(size_t(kBarWidth) + 1);
}

std::string CStatusLine::SizeWithUnit(int64_t bytes)
{
    const char* const units[] = {"KB", "MB", "GB", "TB"};
    if (bytes < 1024)
        return std::to_string(std::max<int64_t>(bytes, 0)) + " B";
    double value = double(bytes) / 1024.0;
    size_t unit = 0;
    // Stops at the last unit, so larger values just grow in TB. 1572864 bytes are 1536.0 in KB,
    // then 1.5 in MB.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Hours appear only when needed: 125 gives "2:05", 3725 gives "1:02:05".
std::string CStatusLine::Duration(int64_t seconds)
{
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

std::string CStatusLine::WithoutTrailingDots(std::string text)
{
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// Returns the longest beginning of the UTF-8 text that fits the columns, without splitting a
// character.
std::string CStatusLine::FitColumns(const std::string& text, int columns)
{
    int used = 0;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte tells the sequence's length; a stray continuation byte counts as one
        // character of its own.
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        uint32_t c = lead;
        if (length > 1 && i + length <= text.size()) {
            // The mask keeps the lead byte's payload bits. For EA B0 80 the length is 3 and the
            // mask 0x0F, leaving 0xA; the next two bytes make it 0x2B0 and then 0xAC00, a Hangul
            // syllable two columns wide.
            c = lead & (0x7F >> length);
            for (size_t k = 1; k < length; ++k)
                c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        int width = ColumnsOf(c);
        // A wide character with one column left is dropped whole: two Hangul syllables in 3
        // columns leave just the first.
        if (used + width > columns)
            break;
        used += width;
        // A sequence cut off at the end of the text must not carry i past it.
        i += std::min(length, text.size() - i);
    }
    return text.substr(0, i);
}
