// The terminal host's status line: its columns, the rate and time left, and fitting into a terminal.

#include "cli/CStatusLine.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;
using Clock = CStatusLine::Clock;

namespace {

LauncherScreen Downloading(int64_t done, int64_t total)
{
    LauncherScreen screen;
    screen.state = kStateDownloading;
    screen.visible = kControlSizeText | kControlProgressBar;
    screen.statusText = "다운로드 중...";
    screen.sizeDoneBytes = done;
    screen.sizeTotalBytes = total;
    screen.progressValue = total > 0 ? float(100.0 * double(done) / double(total)) : 0;
    screen.percentText = std::to_string(total > 0 ? done * 100 / total : 0) + "%";
    screen.fileCount = 3;
    screen.filesDone = 1;
    screen.fileName = "Pack 01.bin";
    return screen;
}

} // namespace

TEST(CStatusLine, SizesAndDurations)
{
    struct SizeCase {
        int64_t bytes;
        const char* text;
    };
    for (const SizeCase& c :
         {SizeCase{-5, "0 B"}, SizeCase{0, "0 B"}, SizeCase{1023, "1023 B"}, SizeCase{1024, "1.0 KB"},
          SizeCase{1536, "1.5 KB"}, SizeCase{1048575, "1024.0 KB"}, SizeCase{1048576, "1.0 MB"},
          SizeCase{int64_t(5) << 30, "5.0 GB"}, SizeCase{int64_t(2048) << 40, "2048.0 TB"}})
        EXPECT_EQ(CStatusLine::SizeWithUnit(c.bytes), c.text) << c.bytes;

    struct DurationCase {
        int64_t seconds;
        const char* text;
    };
    for (const DurationCase& c :
         {DurationCase{0, "0:00"}, DurationCase{59, "0:59"}, DurationCase{61, "1:01"}, DurationCase{3599, "59:59"},
          DurationCase{3600, "1:00:00"}, DurationCase{90061, "25:01:01"}})
        EXPECT_EQ(CStatusLine::Duration(c.seconds), c.text) << c.seconds;
}

TEST(CStatusLine, TerminalAndPlainLinesWhileDownloading)
{
    CStatusLine status;
    Clock::time_point t0{};
    LauncherScreen screen = Downloading(0, 10 << 20);
    status.Sample(screen, t0);
    // Before a second has passed there is no rate to tell.
    EXPECT_EQ(status.Line(screen, false, t0),
              "  0%  0 B / 10.0 MB  --/s  --:-- left  1/3 files  다운로드 중  Pack 01.bin");

    screen = Downloading(2 << 20, 10 << 20);
    status.Sample(screen, t0 + 2s);
    EXPECT_EQ(status.Line(screen, true, t0 + 2s),
              "[####--------------------]  20%  2.0 MB / 10.0 MB  1.0 MB/s  0:08 left  1/3 files  다운로드 중...  "
              "Pack 01.bin");

    // Paused: nothing moves, so neither rate nor time left; no file name either.
    screen.state = kStatePaused;
    screen.statusText = "일시 정지";
    EXPECT_EQ(status.Line(screen, false, t0 + 3s), " 20%  2.0 MB / 10.0 MB  1/3 files  일시 정지");
}

TEST(CStatusLine, RateCoversTheLastFiveSecondsAndRestartsWithANewJob)
{
    CStatusLine status;
    Clock::time_point t0{};
    // 1 MiB/s for ten seconds, then 3 MiB/s: after five more seconds only the new pace counts.
    int64_t done = 0;
    for (int s = 0; s <= 10; ++s, done += 1 << 20)
        status.Sample(Downloading(done, 1 << 30), t0 + s * 1s);
    done -= 1 << 20;
    EXPECT_EQ(status.Rate(t0 + 10s), 1 << 20);
    for (int s = 11; s <= 16; ++s) {
        done += 3 << 20;
        status.Sample(Downloading(done, 1 << 30), t0 + s * 1s);
    }
    EXPECT_EQ(status.Rate(t0 + 16s), 3 << 20);

    // A new job starts from 0: the old samples must not give it a negative or stale rate.
    status.Sample(Downloading(0, 1 << 30), t0 + 17s);
    EXPECT_EQ(status.Rate(t0 + 17s), std::nullopt);
    status.Sample(Downloading(1 << 20, 1 << 30), t0 + 19s);
    EXPECT_EQ(status.Rate(t0 + 19s), 512 << 10);

    // Too slow to plan by: more than four days left shows no figure.
    CStatusLine slow;
    LauncherScreen screen = Downloading(0, int64_t(1) << 40);
    slow.Sample(screen, t0);
    screen = Downloading(1024, int64_t(1) << 40);
    slow.Sample(screen, t0 + 1s);
    EXPECT_NE(slow.Line(screen, false, t0 + 1s).find("1.0 KB/s  --:-- left"), std::string::npos);
}

TEST(CStatusLine, NoLineBeforeTheListAndWhileChoosingAFolder)
{
    CStatusLine status;
    LauncherScreen screen;
    for (int state : {int(kStateNotStarted), int(kStateChoosingFolder)}) {
        screen.state = state;
        EXPECT_EQ(status.Line(screen, true, Clock::time_point{}), "");
    }
    // Without the size text only the status shows.
    screen.state = kStateFetchingList;
    screen.statusText = "파일 목록을 받는 중..";
    EXPECT_EQ(status.Line(screen, false, Clock::time_point{}), "파일 목록을 받는 중");
    EXPECT_EQ(status.Line(screen, true, Clock::time_point{}), "파일 목록을 받는 중..");
}

TEST(CStatusLine, FitColumnsCountsWideCharactersTwiceAndNeverSplitsOne)
{
    struct Case {
        std::string text;
        int columns;
        std::string fitted;
    };
    const Case cases[] = {
        {"abcdef", 4, "abcd"}, {"abc", 10, "abc"}, {"다운로드", 5, "다운"},       {"다운로드", 4, "다운"},
        {"a다", 2, "a"},       {"é한", 3, "é한"},  {"x\xED\x95", 5, "x\xED\x95"}, // a cut-off character at the end stays whole as it came
        {"abc", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CStatusLine::FitColumns(c.text, c.columns), c.fitted) << c.text << " in " << c.columns;
}

TEST(CStatusLine, ColourWrapsOnlyTheBar)
{
    std::string bar = "[" + std::string(24, '#') + "]  100%";
    EXPECT_EQ(CStatusLine::ColourBar(bar, "32"), "[\033[32m" + std::string(24, '#') + "\033[0m]  100%");
    // A line fitted too narrow to hold the bar, or one without a bar, is left alone.
    for (const std::string& line : {std::string("[###"), std::string("파일 목록")})
        EXPECT_EQ(CStatusLine::ColourBar(line, "32"), line);
}
