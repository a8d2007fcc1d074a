#include "engine-program/FileWriter.h"

#include "engine-program/RangeSet.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

namespace qm::engine {
namespace {

// Interleaved streams into two files, through a pool smaller than the data: every byte lands in its
// place, and the completions name exactly the bytes written.
TEST(FileWriterTest, InterleavedStreamsLandInPlaceAndComeBackAsCompletions)
{
    for (int threads : {0, 2}) {
        test::TempDir dir;
        std::string content = test::RandomBytes(3 << 20, 11);
        int fds[2] = {::open(dir.Path("a").c_str(), O_RDWR | O_CREAT, 0644),
                      ::open(dir.Path("b").c_str(), O_RDWR | O_CREAT, 0644)};
        std::atomic<int> wakes{0};
        RangeSet done[2];
        {
            FileWriter writer(threads, 64 * 1024, 4, [&] { ++wakes; });
            // Four streams per file, each a quarter, fed in small pieces in turn.
            const size_t quarter = content.size() / 4;
            for (size_t at = 0; at < quarter; at += 10000)
                for (int file = 0; file < 2; ++file)
                    for (size_t stream = 0; stream < 4; ++stream) {
                        size_t offset = stream * quarter + at;
                        size_t n = std::min<size_t>(10000, quarter - at);
                        writer.Submit(uint64_t(file) + 1, fds[file], int64_t(offset), content.data() + offset, n);
                    }
            writer.WaitIdle();
            for (const FileWriter::Completion& completion : writer.Drain()) {
                ASSERT_EQ(completion.error, 0);
                done[completion.tag - 1].Add(completion.offset, completion.offset + int64_t(completion.length));
            }
        }
        for (int file = 0; file < 2; ++file) {
            ::close(fds[file]);
            EXPECT_TRUE(done[file].Covers(int64_t(content.size()))) << threads;
            EXPECT_EQ(done[file].Total(), int64_t(content.size())) << threads;
            EXPECT_EQ(test::ReadWholeFile(dir.Path(file ? "b" : "a")), content) << threads;
        }
        if (threads > 0) {
            EXPECT_GT(wakes.load(), 0);
        }
    }
}

TEST(FileWriterTest, AFailedWriteComesBackWithItsError)
{
    FileWriter writer(2, 4096, 2, {});
    char bytes[100] = {};
    writer.Submit(5, -1, 0, bytes, sizeof bytes);
    writer.WaitIdle();
    std::vector<FileWriter::Completion> completions = writer.Drain();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].tag, 5u);
    EXPECT_NE(completions[0].error, 0);
}

} // namespace
} // namespace qm::engine
