#include "engine-program/FileWriter.h"

#include "engine-program/RangeSet.h"
#include "platform/Folder.h"
#include "tests/engine-program/PiecesDigest.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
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
        // Nobody asked for room: the writes waited for the owner's drain without ringing it.
        EXPECT_EQ(wakes.load(), 0) << threads;
    }
}

// The owner is rung when it waits for room and when a file is finished, not for every write.
TEST(FileWriterTest, TheOwnerIsRungWhenItWaitsForRoomAndForAFinishNotForEveryWrite)
{
    test::TempDir dir;
    platform::Folder folder = platform::Folder::Open(dir.Root());
    int fd = ::open(dir.Path("a.part").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::atomic<int> wakes{0};
    FileWriter writer(
        2, 4096, 2, [&] { ++wakes; }, 100); // a slow disk: the owner sees the pool full
    std::string content = test::RandomBytes(8192, 3);
    writer.Submit(1, fd, 0, content.data(), 4096);
    ASSERT_FALSE(writer.HasRoom(4096)); // one buffer of two is held until the writer writes it
    writer.Kick();
    for (int i = 0; i < 500 && wakes.load() == 0; ++i)
        usleep(10 * 1000);
    EXPECT_EQ(wakes.load(), 1) << "the owner waiting for room was not rung";
    EXPECT_EQ(writer.Drain().size(), 1u); // as the rung owner does
    EXPECT_TRUE(writer.HasRoom(4096));
    writer.Submit(1, fd, 4096, content.data() + 4096, 4096);
    writer.Finish(1, FileWriter::FinishRequest{fd, &folder, "a.part", "a", 8192});
    writer.WaitIdle();
    EXPECT_EQ(wakes.load(), 2) << "the finish did not ring the owner, or the write did";
    std::vector<FileWriter::Completion> completions = writer.Drain();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions.back().kind, FileWriter::Kind::Finish);
    EXPECT_EQ(completions.back().error, 0);
    EXPECT_EQ(test::ReadWholeFile(dir.Path("a")), content);
    ::close(fd);
}

// A write that fails comes back with its error, and a finish handed over after it fails with it: the
// file keeps its partial name.
TEST(FileWriterTest, AFailedWriteComesBackWithItsErrorAndFailsTheFinishAfterIt)
{
    test::TempDir dir;
    platform::Folder folder = platform::Folder::Open(dir.Root());
    for (int threads : {0, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::string part = dir.Path("b.part");
        std::ofstream(part) << "x";
        int fd = ::open(part.c_str(), O_RDONLY); // every write fails
        ASSERT_GE(fd, 0);
        FileWriter writer(threads, 4096, 2, {});
        char bytes[100] = {};
        writer.Submit(5, fd, 0, bytes, sizeof bytes);
        writer.Finish(5, FileWriter::FinishRequest{fd, &folder, "b.part", "b", 1});
        writer.WaitIdle();
        std::vector<FileWriter::Completion> completions = writer.Drain();
        ::close(fd);
        ASSERT_EQ(completions.size(), 2u);
        EXPECT_EQ(completions[0].tag, 5u);
        EXPECT_EQ(completions[0].kind, FileWriter::Kind::Write);
        EXPECT_NE(completions[0].error, 0);
        EXPECT_EQ(completions[1].kind, FileWriter::Kind::Finish);
        EXPECT_EQ(completions[1].error, completions[0].error);
        EXPECT_FALSE(std::filesystem::exists(dir.Path("b")));
        EXPECT_TRUE(std::filesystem::exists(part));
    }
}

// Slices of 3 MiB and a little, so most cross a piece boundary, handed over in a scrambled order (as
// several connections deliver them); the first `onDisk` bytes were there before, as for a resumed file.
void WriteScrambled(FileWriter& writer, uint64_t tag, int fd, const std::string& content, size_t onDisk)
{
    ASSERT_EQ(::pwrite(fd, content.data(), onDisk, 0), ssize_t(onDisk));
    RangeSet before;
    before.Add(0, int64_t(onDisk));
    writer.OnDisk(tag, fd, before);
    const size_t slice = (3 << 20) + 12345;
    std::vector<size_t> starts;
    for (size_t at = onDisk; at < content.size(); at += slice)
        starts.push_back(at);
    std::vector<size_t> order; // odd slices from the back, then the even ones
    for (size_t i = starts.size(); i-- > 0;)
        if (i % 2)
            order.push_back(starts[i]);
    for (size_t i = 0; i < starts.size(); i += 2)
        order.push_back(starts[i]);
    for (size_t at : order)
        writer.Submit(tag, fd, int64_t(at), content.data() + at, std::min(slice, content.size() - at));
}

// The digest of each size around the piece boundaries, written out of order, partly there before it
// opened, with and without threads: the completion and the attribute on the named file both equal the
// one worked out apart.
TEST(FileWriterTest, TheFinishedFileCarriesItsPiecesDigest)
{
    const int64_t piece = 8 << 20;
    struct Case {
        int64_t size;
        size_t onDisk;
    };
    const Case cases[] = {{0, 0},
                          {1, 0},
                          {piece, 0},
                          {piece + 1, 0},
                          {piece + 1, 1},
                          {20 * (1 << 20) + 3, 0},
                          {20 * (1 << 20) + 3, size_t(piece) + 5}};
    test::TempDir dir;
    platform::Folder folder = platform::Folder::Open(dir.Root());
    bool attributes = test::KeepsUserAttributes(dir.Root());
    for (int threads : {0, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(c.size) + " bytes, " +
                         std::to_string(c.onDisk) + " on disk");
            std::string content = test::RandomBytes(size_t(c.size), uint32_t(c.size + c.onDisk));
            std::string name =
                "d" + std::to_string(c.size) + "-" + std::to_string(c.onDisk) + "-" + std::to_string(threads);
            int fd = ::open(dir.Path(name + ".part").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            FileWriter writer(threads, 256 * 1024, 8, {});
            WriteScrambled(writer, 7, fd, content, c.onDisk);
            // Every other case hands the finish over at once, behind writes still waiting.
            if ((c.size + int64_t(c.onDisk)) % 2 == 0) {
                writer.WaitIdle();
                for (const FileWriter::Completion& done : writer.Drain())
                    ASSERT_EQ(done.error, 0);
            }
            writer.Finish(7, FileWriter::FinishRequest{fd, &folder, name + ".part", name, c.size});
            writer.WaitIdle();
            std::vector<FileWriter::Completion> completions = writer.Drain();
            ::close(fd);
            ASSERT_FALSE(completions.empty());
            for (const FileWriter::Completion& done : completions)
                ASSERT_EQ(done.error, 0);
            EXPECT_EQ(completions.back().kind, FileWriter::Kind::Finish);
            EXPECT_EQ(completions.back().digest, test::PiecesDigestOf(content));
            EXPECT_EQ(test::ReadWholeFile(dir.Path(name)), content);
            if (attributes)
                test::ExpectPiecesDigestAttributes(dir.Path(name), content);
        }
    }
}

// A finished file taken again keeps a digest that still describes it and is hashed anew when it has
// none, a stale one or a half one.
TEST(FileWriterTest, AReusedFileKeepsAMatchingDigestAndIsHashedOtherwise)
{
    test::TempDir dir;
    if (!test::KeepsUserAttributes(dir.Root()))
        GTEST_SKIP() << "this file system keeps no user attributes";
    std::string content = test::RandomBytes((9 << 20) + 17, 5);
    std::string path = dir.Path("r.bin");
    std::string mark(64, 'a'); // well formed, and no file's digest: kept only when trusted
    auto identity = [&] {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return std::to_string(info.st_size) + " " +
               std::to_string(int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
    };
    auto set = [&](const char* name, const std::string& value) {
        ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0);
    };
    const std::vector<std::pair<const char*, std::function<void()>>> befores = {
        {"none", [] {}},
        {"matching", [&] { set("user.quillmark.sha256-pieces", mark), set("user.quillmark.identity", identity()); }},
        {"stale", [&] { set("user.quillmark.sha256-pieces", mark), set("user.quillmark.identity", "1 2"); }},
        {"digest only", [&] { set("user.quillmark.sha256-pieces", mark); }},
        {"upper case",
         [&] {
             set("user.quillmark.sha256-pieces", std::string(64, 'A')), set("user.quillmark.identity", identity());
         }},
    };
    for (int threads : {0, 2}) {
        for (const auto& [label, before] : befores) {
            SCOPED_TRACE(std::string(label) + ", " + std::to_string(threads) + " threads");
            std::filesystem::remove(path);
            {
                std::ofstream(path, std::ios::binary) << content;
            }
            before();
            std::string expected = std::string(label) == "matching" ? mark : test::PiecesDigestOf(content);
            int fd = ::open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            FileWriter writer(threads, 64 * 1024, 4, {});
            writer.Reuse(3, fd);
            writer.WaitIdle();
            std::vector<FileWriter::Completion> completions = writer.Drain();
            ::close(fd);
            ASSERT_EQ(completions.size(), 1u);
            EXPECT_EQ(completions[0].kind, FileWriter::Kind::Reuse);
            EXPECT_EQ(completions[0].digest, expected);
            EXPECT_EQ(test::Attribute(path, "user.quillmark.sha256-pieces"), expected);
            EXPECT_EQ(test::Attribute(path, "user.quillmark.identity"), identity());
        }
    }
}

} // namespace
} // namespace qm::engine
