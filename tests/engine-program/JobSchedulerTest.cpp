// The scheduler without sockets: a fake backend records what is asked and the test answers like a server.
#include "engine-program/JobScheduler.h"
#include "engine-program/ResumeRecord.h"

#include "tests/engine-program/PiecesDigest.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace qm::engine {
namespace {

// Checks how JobScheduler splits, resumes, retries and finishes downloads, with the test standing
// in for the network and the clock. Pump or Tick makes the scheduler call Start, which parks a
// request in `running`; a test takes it out, then calls OnHead, OnBody and OnEnd for that id, in
// this order. The fake removes nothing itself, not even on Cancel, so whoever answers a transfer
// must also erase it, or it would be served again. Results are read from Events, from `all`, which
// keeps answered requests too, and from the files in a temporary folder.
struct FakeBackend : ITransferBackend {
    std::map<TransferId, TransferRequest> running;
    std::vector<TransferId> cancelled;
    std::vector<TransferRequest> all;
    void Start(TransferId id, const TransferRequest& request) override
    {
        running[id] = request;
        all.push_back(request);
    }
    void Cancel(TransferId id) override { cancelled.push_back(id); }
};

// Calls are appended, not overwritten, so a test can also check that a job ended exactly once. A
// job halted with StopJob adds nothing to `ended`: the tests that call FetchPartly first still
// expect a single entry.
struct Events : ISchedulerEvents {
    std::vector<std::string> done;
    std::vector<uint32_t> ended;
    int diskFull = 0;
    void OnFileDone(uint32_t, size_t, const std::string& path, const std::string&) override { done.push_back(path); }
    void OnDiskFull(uint32_t) override { ++diskFull; }
    void OnJobEnded(uint32_t, uint32_t code) override { ended.push_back(code); }
};

class JobSchedulerTest : public ::testing::Test {
protected:
    explicit JobSchedulerTest(int writerThreads = 0)
        : scheduler(backend, events, Limits(writerThreads), [this] { return now; })
    {
    }

    static SchedulerLimits Limits(int writerThreads)
    {
        SchedulerLimits limits;
        limits.writerThreads = writerThreads;
        // Small enough that files of a few hundred KiB can be shared: 400 KiB holds four pieces of
        // at least 64 KiB, while 100000 bytes cannot give two.
        limits.minimumSplit = 64 * 1024;
        limits.initialConnections = 4;
        return limits;
    }

    JobFileEntry Entry(const std::string& name, const std::string& url = "http://h/f")
    {
        // The -1 leaves the size open, so the scheduler has to learn it from the answer's head.
        return JobFileEntry{url, dir.Root(), name, -1};
    }

    // Answers a transfer as a server holding `content` would: 206 for its range (or 200 when ranges are
    // ignored), then the body in pieces, then the end.
    void Serve(TransferId id, const std::string& content, bool honourRange = true, std::string etag = "\"a\"")
    {
        // A copy, because the erase below destroys the map's own request.
        TransferRequest request = backend.running.at(id);
        backend.running.erase(id);
        ResponseHead head;
        int64_t size = int64_t(content.size());
        int64_t start = honourRange ? request.start : 0;
        // `end` is exclusive and a negative one means up to the end of the file. It is cut to the
        // size because a first request can reach past a small file: 0 to 1048576 on 307200 bytes
        // is answered as 0 to 307200.
        int64_t end = honourRange && request.end >= 0 ? std::min(request.end, size) : size;
        head.etag = std::move(etag);
        if (honourRange) {
            head.status = 206;
            head.rangeStart = start;
            head.rangeEnd = end;
            head.rangeTotal = size;
            head.contentLength = end - start;
        } else {
            head.status = 200;
            head.contentLength = size;
        }
        bool going = scheduler.OnHead(id, head);
        // A false from OnBody means the scheduler wants no more from this transfer, for example
        // because its piece was split. The loop then stops and the end is reported as Stopped, not
        // Complete. A range of 65536 bytes goes up as six reads of 10000 and one of 5536.
        for (int64_t at = start; going && at < end; at += 10000)
            going = scheduler.OnBody(id, content.data() + at, size_t(std::min<int64_t>(10000, end - at)));
        scheduler.OnEnd(id, TransferResult{going ? TransferOutcome::Complete : TransferOutcome::Stopped, ""});
    }

    // A job that fetches the first `bytes` of the file and is then stopped: its record stays.
    void FetchPartly(const std::string& name, const std::string& content, int64_t bytes, const std::string& etag)
    {
        // The ASSERT macros below return from this helper only, so after a failure here the
        // calling test still runs on.
        uint32_t job = scheduler.AddJob({Entry(name)}, false);
        scheduler.Pump();
        ASSERT_EQ(backend.running.size(), 1u);
        TransferId id = backend.running.begin()->first;
        TransferRequest request = backend.running.begin()->second;
        backend.running.erase(id);
        ResponseHead head;
        head.status = 206;
        head.rangeStart = 0;
        head.rangeTotal = int64_t(content.size());
        // The range starts at 0, so its exclusive end is also its length. For 300 KiB of content
        // and a first request up to 1 MiB both become 307200.
        head.rangeEnd = head.contentLength = std::min(head.rangeTotal, request.end);
        head.etag = etag;
        ASSERT_GE(head.rangeEnd, bytes);
        ASSERT_TRUE(scheduler.OnHead(id, head));
        backend.running.clear(); // the connections that joined are not answered
        ASSERT_TRUE(scheduler.OnBody(id, content.data(), size_t(bytes)));
        // No OnEnd comes before the stop, so the transfer is still open when the job is halted, as
        // in an interrupted download.
        scheduler.StopJob(job);
    }

    // Serves whatever runs until nothing does; returns how many transfers were served.
    int ServeAll(const std::string& content, bool honourRange = true)
    {
        int served = 0;
        // The limit keeps a scheduler that asks again without end from hanging the test; the
        // caller's own checks then fail on the unfinished file.
        for (int round = 0; round < 1000 && !backend.running.empty(); ++round) {
            Serve(backend.running.begin()->first, content, honourRange);
            ++served;
            // Lets the scheduler use the connection that has just ended, so the next pass of the
            // loop sees the requests this brings.
            scheduler.Pump();
        }
        return served;
    }

    // Member order matters: the scheduler is handed `backend`, `events` and a clock that reads
    // `now`, so it is declared last, which builds it after them and destroys it before them.
    test::TempDir dir;
    FakeBackend backend;
    Events events;
    // The scheduler's clock. It stands still until a test moves it, so waits and rate windows pass
    // only when a test says so.
    int64_t now = 1000;
    JobScheduler scheduler;
};

// The first request asks for a first piece; once the answer tells the size, every request is bounded
// and none overlaps another.
TEST_F(JobSchedulerTest, ALargeFileIsFetchedInBoundedPiecesThatMeetExactly)
{
    std::string content = test::RandomBytes(4 << 20);
    scheduler.AddJob({Entry("big.bin")}, false);
    scheduler.Pump();
    ASSERT_EQ(backend.running.size(), 1u); // one connection until the answer says ranges work
    TransferId first = backend.running.begin()->first;
    EXPECT_EQ(backend.running[first].start, 0);
    EXPECT_EQ(backend.running[first].end, 1 << 20);

    // Taken out so that `running` holds just the connections that join later; the first range is
    // added to the sums by hand below.
    backend.running.erase(first);
    ResponseHead head;
    head.status = 206;
    head.rangeStart = 0;
    head.rangeEnd = 1 << 20;
    head.rangeTotal = int64_t(content.size());
    ASSERT_TRUE(scheduler.OnHead(first, head));
    // Only part of the first piece arrives before Pump, so the others must join while it is still
    // in flight.
    ASSERT_TRUE(scheduler.OnBody(first, content.data(), 1000));
    scheduler.Pump();
    ASSERT_EQ(backend.running.size(), 3u); // target 4 in all
    // The set counts a byte once however often it is added, while `askedBytes` counts repeats.
    // Requests for 0 to 100 and 50 to 150 would give 150 against 200, so equal totals prove that
    // nothing overlaps.
    RangeSet asked;
    asked.Add(0, 1 << 20);
    int64_t askedBytes = 1 << 20;
    for (auto& [id, request] : backend.running) {
        ASSERT_GE(request.end, 0) << "bounded once the size is known";
        asked.Add(request.start, request.end);
        askedBytes += request.end - request.start;
    }
    EXPECT_EQ(asked.Total(), askedBytes) << "no two requests overlap";
    for (int64_t at = 1000; at < (1 << 20); at += 10000)
        ASSERT_TRUE(scheduler.OnBody(first, content.data() + at, size_t(std::min<int64_t>(10000, (1 << 20) - at))));
    scheduler.OnEnd(first, TransferResult{TransferOutcome::Complete, ""});
    scheduler.Pump();
    ServeAll(content);

    ASSERT_EQ(events.done.size(), 1u);
    EXPECT_EQ(test::ReadWholeFile(dir.Path("big.bin")), content);
    ASSERT_EQ(events.ended.size(), 1u);
    EXPECT_EQ(events.ended[0], kJobOk);
    EXPECT_FALSE(std::ifstream(ResumeRecord::PathFor(dir.Path("big.bin"))).good());
    test::ExpectPiecesDigestAttributes(dir.Path("big.bin"), content); // its pieces came out of order
    // Covers the very first request as well, which went out before the size was known.
    for (const TransferRequest& request : backend.all)
        EXPECT_GE(request.end, 0);
}

TEST_F(JobSchedulerTest, AServerThatIgnoresRangeGetsOneStream)
{
    std::string content = test::RandomBytes(600 * 1024);
    scheduler.AddJob({Entry("one.bin")}, false);
    scheduler.Pump();
    // The 200 answer is what keeps this to one transfer, not the size: 600 KiB is well above the
    // 64 KiB split minimum.
    EXPECT_EQ(ServeAll(content, /*honourRange=*/false), 1);
    EXPECT_EQ(backend.all.size(), 1u);
    EXPECT_EQ(test::ReadWholeFile(dir.Path("one.bin")), content);
    ASSERT_EQ(events.ended.size(), 1u);
    EXPECT_EQ(events.ended[0], kJobOk);
}

TEST_F(JobSchedulerTest, ResumeAsksOnlyForTheMissingBytesWithTheValidator)
{
    std::string content = test::RandomBytes(300 * 1024);
    std::string path = dir.Path("r.bin");
    FetchPartly("r.bin", content, 100 * 1024, "\"a\"");
    EXPECT_FALSE(std::ifstream(path).good()) << "a partial file never has its final name";
    ASSERT_TRUE(JobScheduler::HasResumeData({Entry("r.bin")}));

    // Drops the requests of the interrupted job, so the sum at the end counts only what the
    // resumed one asks for.
    backend.all.clear();
    uint32_t job = scheduler.AddJob({Entry("r.bin")}, true);
    EXPECT_EQ(scheduler.Progress(job)->done, 100 * 1024) << "saved bytes count from the first figure on";
    scheduler.Pump();
    ASSERT_EQ(backend.running.size(), 1u);
    EXPECT_EQ(backend.running.begin()->second.start, 100 * 1024);
    EXPECT_EQ(backend.running.begin()->second.ifRange, "\"a\"");
    ServeAll(content);
    EXPECT_EQ(test::ReadWholeFile(path), content);
    EXPECT_FALSE(std::ifstream(path + ".qmpart").good());
    EXPECT_FALSE(std::ifstream(path + ".qmresume").good());
    int64_t fetched = 0;
    for (const TransferRequest& request : backend.all)
        fetched += (request.end < 0 ? int64_t(content.size()) : request.end) - request.start;
    // 307200 - 102400 = 204800 bytes: a larger sum would mean saved bytes were fetched again, a
    // smaller one that a gap was left.
    EXPECT_EQ(fetched, int64_t(content.size()) - 100 * 1024);
}

// Someone else wrote the data file after the record was saved (the direct path from byte 0, a copy put
// in its place, a cut): the record no longer describes it and is not used.
TEST_F(JobSchedulerTest, ARecordWhoseDataFileChangedIsNotTrusted)
{
    std::string content = test::RandomBytes(300 * 1024, 21);
    std::string data = dir.Path("s.bin.qmpart");
    // Each change works on a data file that FetchPartly has just made, so the cases do not depend
    // on one another. They differ in what gives them away: altered bytes, a shorter length, or a
    // different file with equal bytes.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"rewritten in place",
         [&] {
             // Opening for both reading and writing keeps the old contents instead of truncating,
             // so the first 4096 bytes change while the length stays, and a check of the size
             // alone would miss it.
             std::fstream out(data, std::ios::binary | std::ios::in | std::ios::out);
             out.seekp(0);
             out << std::string(4096, 'x');
         }},
        {"cut short", [&] { std::filesystem::resize_file(data, 50 * 1024); }},
        {"replaced",
         [&] {
             // Read before the removal, because the new file gets the same bytes and length;
             // comparing contents or size could not tell it from the old one.
             std::string copy = test::ReadWholeFile(data);
             std::filesystem::remove(data);
             std::ofstream(data, std::ios::binary) << copy;
         }},
    };
    for (const auto& [label, change] : changes) {
        SCOPED_TRACE(label);
        FetchPartly("s.bin", content, 100 * 1024, "\"a\"");
        ASSERT_TRUE(JobScheduler::HasResumeData({Entry("s.bin")}));
        change();
        EXPECT_FALSE(JobScheduler::HasResumeData({Entry("s.bin")}));
        backend.all.clear();
        uint32_t job = scheduler.AddJob({Entry("s.bin")}, true);
        EXPECT_EQ(scheduler.Progress(job)->done, 0);
        scheduler.Pump();
        ASSERT_EQ(backend.running.size(), 1u);
        EXPECT_EQ(backend.running.begin()->second.start, 0);
        // With no saved bytes to build on there is nothing for a validator to protect, so the
        // request goes out plain.
        EXPECT_TRUE(backend.running.begin()->second.ifRange.empty());
        ServeAll(content);
        EXPECT_EQ(test::ReadWholeFile(dir.Path("s.bin")), content);
        // Clears the finished file so that the next change starts from an empty place under the
        // same name.
        std::filesystem::remove(dir.Path("s.bin"));
    }
}

TEST_F(JobSchedulerTest, AFileChangedOnTheServerStartsOver)
{
    std::string old = test::RandomBytes(200 * 1024);
    std::string fresh = old;
    // XOR with a nonzero value changes every byte and keeps the length, so a single stale byte
    // left from the partial file makes the final comparison fail, and the size gives no hint of
    // the change.
    for (char& c : fresh)
        c = char(c ^ 0x5a);
    std::string path = dir.Path("c.bin");
    FetchPartly("c.bin", old, 50 * 1024, "\"old\"");

    scheduler.AddJob({Entry("c.bin")}, true);
    scheduler.Pump();
    ASSERT_EQ(backend.running.size(), 1u);
    // The validator no longer matches: the server sends the whole new file (200), as If-Range says.
    TransferId id = backend.running.begin()->first;
    backend.running.erase(id);
    ResponseHead head;
    head.status = 200;
    head.contentLength = int64_t(fresh.size());
    head.etag = "\"new\"";
    head.acceptRanges = true;
    ASSERT_TRUE(scheduler.OnHead(id, head));
    bool going = true;
    // The scheduler may end this stream early; ServeAll below then delivers whatever it asks for
    // instead.
    for (size_t at = 0; going && at < fresh.size(); at += 10000)
        going = scheduler.OnBody(id, fresh.data() + at, std::min<size_t>(10000, fresh.size() - at));
    scheduler.OnEnd(id, TransferResult{going ? TransferOutcome::Complete : TransferOutcome::Stopped, ""});
    scheduler.Pump();
    ServeAll(fresh);
    EXPECT_EQ(test::ReadWholeFile(path), fresh);
    ASSERT_EQ(events.ended.size(), 1u);
    EXPECT_EQ(events.ended[0], kJobOk);
}

TEST_F(JobSchedulerTest, FailuresMoveToTheNextUrlAfterThreeTriesThenFailTheJob)
{
    // The bar separates alternative URLs for one file. Attempts 0 to 2 must go to the first and 3
    // to 5 to the second; the sixth failure uses up both and ends the job.
    scheduler.AddJob({Entry("a.bin", "http://one/a|http://two/a")}, false);
    scheduler.Pump();
    for (int attempt = 0; attempt < 6; ++attempt) {
        ASSERT_EQ(backend.running.size(), 1u) << attempt;
        TransferId id = backend.running.begin()->first;
        EXPECT_EQ(backend.running[id].url, attempt < 3 ? "http://one/a" : "http://two/a") << attempt;
        backend.running.erase(id);
        scheduler.OnEnd(id, TransferResult{TransferOutcome::Failed, "no"});
        now += 10000; // past every back-off
        // Tick is what starts the retry once its wait is over; without the clock step above, the
        // next round would find nothing running.
        scheduler.Tick();
    }
    EXPECT_TRUE(backend.running.empty());
    ASSERT_EQ(events.ended.size(), 1u);
    EXPECT_EQ(events.ended[0], kJobDownloadFailed);
    EXPECT_TRUE(events.done.empty());
}

TEST_F(JobSchedulerTest, ConnectionsGrowWhileEachBringsItsOwnRate)
{
    // Large enough not to run out: 16 connections taking 64 KiB in each of four windows would use
    // 4 MiB, half of the file.
    std::string content = test::RandomBytes(8 << 20);
    scheduler.AddJob({Entry("g.bin")}, false);
    scheduler.Pump();
    TransferId first = backend.running.begin()->first;
    ResponseHead head;
    head.status = 206;
    head.rangeStart = 0;
    head.rangeEnd = backend.running.begin()->second.end;
    head.rangeTotal = int64_t(content.size());
    ASSERT_TRUE(scheduler.OnHead(first, head));
    scheduler.Pump();
    // The first transfer was not erased here, so it counts among the four.
    ASSERT_EQ(backend.running.size(), 4u);
    // Every connection moves at the same capped rate: 64 KiB per 150 ms window each.
    std::map<TransferId, int64_t> at;
    for (auto& [id, request] : backend.running)
        at[id] = request.start;
    for (int window = 0; window < 4; ++window) {
        for (int step = 0; step < 2; ++step) {
            // The scheduler may start transfers during this loop. Inserting into a std::map leaves
            // its iterators valid, and nothing is erased here, so the walk can go on.
            for (auto& [id, request] : backend.running) {
                if (!at.count(id)) {
                    at[id] = request.start;
                    ResponseHead h = head;
                    h.rangeStart = request.start;
                    h.rangeEnd = request.end;
                    scheduler.OnHead(id, h);
                }
                scheduler.OnBody(id, content.data() + at[id], 32 * 1024);
                at[id] += 32 * 1024;
            }
            // Moved only after all connections have delivered, so they share one instant. Two
            // steps of 80 make 160, just past the 150 window, with 2 * 32 KiB from each
            // connection.
            now += 80;
            scheduler.Tick();
        }
    }
    EXPECT_EQ(backend.running.size(), 16u);
}

// A file whose every byte is asked for keeps its place among the files at once while its requests are
// out: the next file starts only when a transfer ends and leaves its connection idle, so the transfers in
// flight never outgrow the connections the files at once and the tuner opened.
TEST_F(JobSchedulerTest, ADrainingFileStepsAsideOnlyForAFreedConnection)
{
    for (bool withSizes : {false, true}) {
        SCOPED_TRACE(withSizes ? "with sizes" : "without sizes");
        std::string origin = withSizes ? "http://sized" : "http://unsized";
        std::map<std::string, std::string> contents; // by URL
        std::vector<JobFileEntry> entries;
        for (int i = 0; i < 11; ++i) {
            // A first file the tuner gives four connections, then small files of one piece each.
            std::string name = origin.substr(7) + std::to_string(i) + ".bin";
            std::string url = origin + "/" + name;
            // A separate seed for each file makes bytes written to the wrong file show up in the
            // final comparison.
            contents[url] = test::RandomBytes(i == 0 ? 400 * 1024 : 100 * 1000, uint32_t(40 + i));
            entries.push_back(Entry(name, url));
            if (withSizes)
                entries.back().size = int64_t(contents[url].size());
        }
        std::set<TransferId> answered;
        // Every transfer gets its answer's head at once, as from a near server; the bodies wait.
        auto answerHeads = [&] {
            // Both OnHead and Pump can start transfers that need a head too, so passes repeat
            // until one finds no new id. `answered` keeps a transfer from getting its head twice.
            for (bool again = true; again;) {
                again = false;
                for (auto& [id, request] : backend.running) {
                    if (!answered.insert(id).second)
                        continue;
                    int64_t size = int64_t(contents.at(request.url).size());
                    ResponseHead head;
                    head.status = 206;
                    head.rangeStart = request.start;
                    head.rangeEnd = request.end < 0 ? size : std::min(request.end, size);
                    head.rangeTotal = size;
                    head.etag = "\"e\"";
                    ASSERT_TRUE(scheduler.OnHead(id, head));
                    again = true;
                }
                scheduler.Pump();
            }
        };
        uint32_t job = scheduler.AddJob(entries, false);
        scheduler.Pump();
        answerHeads();
        ASSERT_EQ(backend.running.size(), 8u) << "the first file's four and four small files";
        std::set<std::string> files;
        for (auto& [id, request] : backend.running)
            files.insert(request.url);
        // Eight transfers over five URLs: four share the first file and the other four have a
        // small file each.
        EXPECT_EQ(files.size(), 5u);

        for (int round = 0; round < 100 && !backend.running.empty(); ++round) {
            TransferId id = backend.running.begin()->first;
            TransferRequest request = backend.running.begin()->second;
            backend.running.erase(id);
            const std::string& content = contents.at(request.url);
            int64_t end =
                request.end < 0 ? int64_t(content.size()) : std::min<int64_t>(request.end, int64_t(content.size()));
            // The first file's first piece was split under it: it stops at its new end.
            bool going = true;
            // The head has already gone out through answerHeads, so only the body is sent here;
            // Serve would send a second head.
            for (int64_t at = request.start; going && at < end; at += 10000)
                going = scheduler.OnBody(id, content.data() + at, size_t(std::min<int64_t>(10000, end - at)));
            scheduler.OnEnd(id, TransferResult{going ? TransferOutcome::Complete : TransferOutcome::Stopped, ""});
            // `all` only grows, so its length before and after Pump tells how many requests the
            // freed connection brought.
            size_t started = backend.all.size();
            scheduler.Pump();
            answerHeads();
            EXPECT_LE(backend.all.size(), started + 1) << "one freed connection, one new request";
            EXPECT_LE(backend.running.size(), 8u);
        }
        EXPECT_FALSE(scheduler.HasJob(job));
        ASSERT_FALSE(events.ended.empty());
        // Events are not cleared between the two rounds, so the latest entry is the one that
        // belongs to this job.
        EXPECT_EQ(events.ended.back(), kJobOk);
        for (const JobFileEntry& entry : entries)
            EXPECT_EQ(test::ReadWholeFile(dir.Path(entry.name)), contents[entry.url]) << entry.name;
    }
}

// The same fixture with two writer threads: here the end of a transfer does not yet mean its bytes
// are on disk, so a test must keep pumping until the job reports its end.
class JobSchedulerWriterTest : public JobSchedulerTest {
protected:
    JobSchedulerWriterTest() : JobSchedulerTest(2) {}
};

// Through the writer threads a file is done only once the writers have written every byte.
TEST_F(JobSchedulerWriterTest, AFileIsDoneOnlyOnceEveryWriteIsDone)
{
    // 17825797 bytes span three digest pieces: two full ones of 8 MiB and a last one of 1048581,
    // so the short tail is covered too.
    std::string content = test::RandomBytes((17 << 20) + 5, 12);
    scheduler.AddJob({Entry("w.bin")}, false);
    scheduler.Pump();
    // Real time, because the writers work at their own pace while the fixture's clock stands
    // still. If they never finish, the loop gives up and the check on `ended` fails instead of
    // hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (events.ended.empty() && std::chrono::steady_clock::now() < deadline) {
        // Often finds nothing to serve once all transfers have ended; the Pump after it still
        // gives the scheduler its chance to see finished writes.
        ServeAll(content);
        scheduler.Pump();
        if (events.ended.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(events.ended.size(), 1u);
    EXPECT_EQ(events.ended[0], kJobOk);
    ASSERT_EQ(events.done.size(), 1u);
    EXPECT_EQ(test::ReadWholeFile(dir.Path("w.bin")), content);
    // This also compares the recorded size and modification time with the file's present ones, so
    // nothing may write to the file before it.
    test::ExpectPiecesDigestAttributes(dir.Path("w.bin"), content);
}

} // namespace
} // namespace qm::engine
