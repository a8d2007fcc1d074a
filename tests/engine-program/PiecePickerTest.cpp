// The piece picker and the connection tuner through their own faces: no disk, no socket.
#include "engine-program/PiecePicker.h"
#include "engine-program/ConnectionTuner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace qm::engine {
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

using Span = std::pair<int64_t, int64_t>;

// Asks the picker for one request after another, each opened at once, until it has none.
std::vector<Span> AskAll(PiecePicker& picker, int connections, int most = 16)
{
    std::vector<Span> asked;
    for (TransferId id = 1; int(asked.size()) < most; ++id) {
        int64_t start = 0, end = 0;
        if (!picker.Next(connections, start, end))
            break;
        picker.Open(id, start, end);
        asked.emplace_back(start, end);
    }
    return asked;
}

TEST(PiecePickerTest, PiecesShareWhatIsLeftAndSplitOnlyWhatIsWorthIt)
{
    struct Case {
        const char* name;
        int64_t size;
        int connections;
        std::vector<Span> expected;
        int64_t maxPiece = 0;
    };
    const std::vector<Case> cases = {
        {"even shares, too small to split",
         4 * MiB,
         4,
         {{0, MiB}, {MiB, 2 * MiB}, {2 * MiB, 3 * MiB}, {3 * MiB, 4 * MiB}}},
        // Two halves, then the largest piece in flight is split in its middle.
        {"split when nothing is unclaimed",
         10 * MiB,
         2,
         {{0, 5 * MiB},
          {5 * MiB, 10 * MiB},
          {2560 * KiB, 5 * MiB},
          {7680 * KiB, 10 * MiB},
          {1280 * KiB, 2560 * KiB},
          {6400 * KiB, 7680 * KiB},
          {3840 * KiB, 5 * MiB},
          {8960 * KiB, 10 * MiB}}},
        {"never below the minimum", 3 * MiB, 16, {{0, MiB}, {MiB, 2 * MiB}, {2 * MiB, 3 * MiB}}},
        {"a sliver goes with the last piece", 2 * MiB + 100 * KiB, 2, {{0, 1074 * KiB}, {1074 * KiB, 2148 * KiB}}},
        {"a small file is one piece", 64 * KiB, 4, {{0, 64 * KiB}}},
        {"unknown size: one first piece", -1, 4, {{0, MiB}}},
        // Bounded pieces go out in order, the last one taking the sliver after it.
        {"no piece beyond the cap",
         9 * MiB + 100 * KiB,
         2,
         {{0, 2 * MiB}, {2 * MiB, 4 * MiB}, {4 * MiB, 6 * MiB}, {6 * MiB, 8 * MiB}, {8 * MiB, 9 * MiB + 100 * KiB}},
         2 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PiecePicker picker(MiB, MiB, c.maxPiece);
        picker.SetSize(c.size);
        // With a cap, what comes after the file is claimed (splits) is the other case's concern.
        EXPECT_EQ(AskAll(picker, c.connections, c.maxPiece ? int(c.expected.size()) : 16), c.expected);
    }
}

TEST(PiecePickerTest, TakesOnlyWhatThePieceHoldsAndGivesBackWhatAFailedOneLeft)
{
    PiecePicker picker(MiB, MiB);
    picker.SetSize(4 * MiB);
    int64_t start = 0, end = 0;
    ASSERT_TRUE(picker.Next(1, start, end));
    EXPECT_EQ(end, 4 * MiB);
    picker.Open(1, start, end);
    // The piece is split by a second connection: the first stops at the split.
    ASSERT_TRUE(picker.Next(2, start, end));
    EXPECT_EQ(start, 2 * MiB);
    picker.Open(2, start, end);
    EXPECT_EQ(picker.Take(1, size_t(2 * MiB + 500)), size_t(2 * MiB)) << "nothing past the split";
    EXPECT_EQ(picker.Take(1, 10), 0u);

    // A refused or failed connection: what it did not bring is asked for again.
    EXPECT_EQ(picker.Take(2, size_t(MiB)), size_t(MiB));
    picker.Close(2);
    picker.Close(1);
    ASSERT_TRUE(picker.HasWork());
    ASSERT_TRUE(picker.Next(1, start, end));
    EXPECT_EQ(Span(start, end), Span(3 * MiB, 4 * MiB));
    picker.Open(3, start, end);
    EXPECT_FALSE(picker.Next(1, start, end)) << "a piece of the minimum is not split";
    EXPECT_EQ(picker.Take(3, size_t(MiB)), size_t(MiB));
    EXPECT_TRUE(picker.AllSubmitted());
}

TEST(PiecePickerTest, AServerThatIgnoresRangeSendsTheWholeFileIntoOnePiece)
{
    PiecePicker picker(MiB, MiB);
    int64_t start = 0, end = 0;
    ASSERT_TRUE(picker.Next(1, start, end));
    picker.Open(1, start, end);
    // 200 with the whole 3 MiB: the piece becomes the file.
    picker.SetSize(3 * MiB);
    picker.Restart(1, 0, 3 * MiB);
    EXPECT_EQ(picker.Take(1, size_t(3 * MiB)), size_t(3 * MiB));
    EXPECT_TRUE(picker.AllSubmitted());
}

// Rates of a file and its job for a count of connections: per connection the server's cap, in all at
// most the line's bottleneck.
struct Line {
    double perConnection; // bytes per ms
    double bottleneck;
    bool jobGainsNothing = false; // the file's gain is taken from its job's other files
};

int Settle(const Line& line, int learned = 0)
{
    ConnectionTuner tuner(ConnectionTuner::Settings{16, 2, 100, 0.5});
    int64_t now = 0, fileBytes = 0, jobBytes = 0;
    tuner.Begin(learned, now, fileBytes, jobBytes);
    int active = 0;
    for (int window = 0; window < 20 && tuner.Growing(); ++window) {
        active = tuner.Target();
        tuner.CountChanged(active, now, fileBytes, jobBytes);
        double rate = std::min(line.perConnection * active, line.bottleneck);
        now += 100;
        fileBytes += int64_t(rate * 100);
        jobBytes += line.jobGainsNothing ? int64_t(line.perConnection * 2 * 100) : int64_t(rate * 100);
        tuner.Observe(now, fileBytes, jobBytes, active);
    }
    EXPECT_FALSE(tuner.Growing());
    return tuner.Target();
}

TEST(ConnectionTunerTest, KeepsAConnectionOnlyWhenItBringsAGoodShare)
{
    struct Case {
        const char* name;
        Line line;
        int expected;
    };
    const std::vector<Case> cases = {
        {"the server caps each connection", {1000, 1e9}, 16},
        {"a shared bottleneck: a new connection brings nothing", {1000, 2000}, 2},
        {"the bottleneck reached on the way", {1000, 6000}, 8},
        {"the file gains only what its job's other files lose", {1000, 1e9, true}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Settle(c.line), c.expected);
    }
}

TEST(ConnectionTunerTest, ALearnedCountAndARefusalAreKept)
{
    EXPECT_EQ(Settle({1000, 1e9}, /*learned=*/5), 5);

    ConnectionTuner tuner(ConnectionTuner::Settings{});
    tuner.Begin(0, 0, 0, 0);
    tuner.Refused(3);
    EXPECT_EQ(tuner.Target(), 3);
    EXPECT_FALSE(tuner.Growing());
    EXPECT_FALSE(tuner.Observe(10000, 1 << 30, 1 << 30, 3));
    EXPECT_EQ(tuner.Target(), 3);
}

TEST(RateMeterTest, ChangesOncePerInterval)
{
    RateMeter meter(1000);
    meter.Start(0, 0);
    meter.Update(500, 1000);
    EXPECT_EQ(meter.Rate(), 0u);
    meter.Update(1000, 2000);
    EXPECT_EQ(meter.Rate(), 2000u);
    meter.Update(3000, 2000);
    EXPECT_EQ(meter.Rate(), 0u);
}

} // namespace
} // namespace qm::engine
