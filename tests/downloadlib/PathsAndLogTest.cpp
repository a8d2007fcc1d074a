// The library's places on disk, the file-system helpers and the service log.

#include "DownloadLibTestSupport.h"
#include "downloadlib/CGetPath_Torva.h"
#include "downloadlib/FileSystemUtil.h"
#include "platform/Clock.h"
#include "tests/support/EnvironmentScope.h"
#include "tests/support/PrivateTmpfs.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using qm::test::EnvironmentScope;
using qm::test::LogMessages;
using qm::test::TempDir;

namespace {

// A time zone for one scope.
class TimeZoneScope {
public:
    // The member initializer has already changed TZ when the body runs, so tzset() makes the C
    // library read the new zone.
    explicit TimeZoneScope(const char* zone) : tz_("TZ", std::string(zone)) { ::tzset(); }

private:
    // Members are destroyed in reverse order of declaration, so restorer_ has to stay above tz_.
    // Swapped, tzset() would run while TZ still holds the test's zone, and later tests would keep
    // it.
    struct Restorer {
        ~Restorer() { ::tzset(); }
    };
    Restorer restorer_; // runs after tz_ has put TZ back
    EnvironmentScope tz_;
};

// Calls the getter through a member pointer. Dispatch stays virtual, so an override in a derived
// class is the one that runs.
std::string Text(void (IGetPath::*get)(kmCString&), IGetPath& paths)
{
    // Starts non-empty so that a getter which appends, or leaves its argument alone, fails the
    // comparison.
    kmCString out("left over");
    (paths.*get)(out);
    return out.c_str();
}

// Gives the raw bytes, with CR LF kept. A missing file reads as "", just like an empty one, so a
// test that expects "" needs another check that the file exists.
std::string FileContent(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the permission bits only: 0100600 for a regular file becomes 0600. A failed stat gives 0,
// so a comparison with 0600 also proves that the file exists.
unsigned ModeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// Taken from the library's own log path, so it stays the right folder even when a test points
// XDG_DATA_HOME elsewhere.
std::string ConfigFolder()
{
    return fs::path(GetServiceLogPath()).parent_path().string();
}

} // namespace

TEST(LibraryPaths, FolderChainUnderTheApplicationDataFolder)
{
    TempDir data;
    EnvironmentScope xdg("XDG_DATA_HOME", data.Root());
    CGetPath_Torva& paths = CGetPath_Torva::Global();
    EXPECT_EQ(Text(&IGetPath::GetRootPath, paths), data.Root() + "/Torva/");
    EXPECT_EQ(Text(&IGetPath::GetDownloaderPath, paths), data.Root() + "/Torva/tvDownloader/");
    EXPECT_EQ(Text(&IGetPath::GetEnginePath, paths), data.Root() + "/Torva/tvDownloader/tvDownload.exe");

    // Not cached: the folder is asked for again on every call.
    TempDir other;
    // Nested inside the first scope on the same variable. It ends first, so the values are put
    // back in the right order.
    EnvironmentScope moved("XDG_DATA_HOME", other.Root());
    EXPECT_EQ(Text(&IGetPath::GetRootPath, paths), other.Root() + "/Torva/");
}

TEST(LibraryPaths, WithoutXdgDataHomeTheHomeFolderIsUsed)
{
    TempDir home;
    EnvironmentScope homeScope("HOME", home.Root());
    // Two settings must both fall back to HOME: the variable absent, and a relative path, which
    // the XDG base directory rules tell programs to ignore.
    for (const std::optional<std::string>& xdg :
         {std::optional<std::string>(), std::optional<std::string>("relative/data")}) {
        EnvironmentScope xdgScope("XDG_DATA_HOME", xdg);
        EXPECT_EQ(GetAppDataFolder(), home.Root() + "/.local/share/");
        EXPECT_EQ(Text(&IGetPath::GetRootPath, CGetPath_Torva::Global()), home.Root() + "/.local/share/Torva/");
    }
}

TEST(LibraryPaths, EveryPathFollowsAnOverriddenRoot)
{
    // Replaces the root alone. The other two getters pass only if they build their paths through
    // the virtual GetRootPath() and don't work out the root themselves.
    struct Moved : CGetPath_Torva {
        void GetRootPath(kmCString& out) override { out.Assign("/elsewhere/"); }
    } moved;
    EXPECT_EQ(Text(&IGetPath::GetDownloaderPath, moved), "/elsewhere/tvDownloader/");
    EXPECT_EQ(Text(&IGetPath::GetEnginePath, moved), "/elsewhere/tvDownloader/tvDownload.exe");
}

TEST(EnsureDirectoryPath, CreatesThePrefixFoldersOnly)
{
    TempDir dir;
    struct Case {
        std::string path;
        int result;
        std::vector<std::string> made; // relative to the temp folder
        std::vector<std::string> notMade;
    };
    // What follows the last separator is taken as a file name and is not created: "a/b" makes "a",
    // while "c/d/" makes both "c" and "c/d". The result is 1 whether folders were made or were
    // there before.
    const Case cases[] = {
        {dir.Path("a/b"), 1, {"a"}, {"a/b"}}, // the last component is a name
        {dir.Path("c/d/"), 1, {"c", "c/d"}, {}}, // a folder path is created whole
        {dir.Path("e//f/g.txt"), 1, {"e", "e/f"}, {"e/f/g.txt"}}, // a doubled separator names nothing
        {dir.Root(), 1, {}, {}}, // exists already
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EnsureDirectoryPath(c.path), c.result) << c.path;
        for (const std::string& made : c.made)
            EXPECT_TRUE(fs::is_directory(dir.Path(made))) << c.path << ": " << made;
        for (const std::string& notMade : c.notMade)
            EXPECT_FALSE(fs::exists(dir.Path(notMade))) << c.path << ": " << notMade;
    }
    // An empty path names no folder, and the result is 0, the same as for a failure.
    EXPECT_EQ(EnsureDirectoryPath(""), 0);
}

TEST(EnsureDirectoryPath, ExistingFileIsLeftAloneAndAFileInTheWayFails)
{
    TempDir dir;
    std::string file = dir.Path("f.txt");
    std::ofstream(file) << "content";
    EXPECT_EQ(EnsureDirectoryPath(file), 1);
    EXPECT_EQ(FileContent(file), "content");
    EXPECT_TRUE(fs::is_regular_file(file));

    // The trailing separator asks for "sub" to be a folder, but its parent f.txt is a regular
    // file, so nothing can be created below it.
    EXPECT_EQ(EnsureDirectoryPath(file + "/sub/"), 0);
}

TEST(DiskSpace, FreeBytesAndTheNeededAmount)
{
    TempDir dir;
    uint64_t free = 0;
    EXPECT_EQ(GetDiskFreeBytes(dir.Root(), free), 0);
    EXPECT_GT(free, 0u);
    // A folder that does not exist yet is measured where it would be created.
    uint64_t later = 0;
    // The result is judged by the value alone: it must be above zero although none of the three
    // folders exists.
    GetDiskFreeBytes(dir.Path("not/yet/there/"), later);
    EXPECT_GT(later, 0u);

    // The call returns 0 for a measured folder and for an empty path alike. What tells them apart
    // is the output, which must keep its old value when nothing was measured.
    uint64_t untouched = 12345;
    EXPECT_EQ(GetDiskFreeBytes("", untouched), 0);
    EXPECT_EQ(untouched, 12345u);

    EXPECT_EQ(HasFreeDiskSpace(dir.Root(), 1), 1);
    EXPECT_EQ(HasFreeDiskSpace(dir.Root(), INT64_MAX), 0);
    // Nothing needed: enough even where nothing can be measured; something needed there: not enough.
    EXPECT_EQ(HasFreeDiskSpace("", 0), 1);
    // A negative amount counts as nothing needed, like 0, so it succeeds without a measurement.
    EXPECT_EQ(HasFreeDiskSpace("", -1), 1);
    EXPECT_EQ(HasFreeDiskSpace("", 1), 0);
}

TEST(DiskSpace, ExactlyTheFreeBytesAreNotEnough)
{
    // A private tmpfs: nothing else writes there, so its free bytes hold still between the calls.
    TempDir dir;
    uint64_t free = 0;
    // -1 is neither of the two answers, so a call that was not made cannot pass for one.
    int exact = -1;
    int oneLess = -1;
    bool ran = qm::test::WithPrivateTmpfs(dir.Root(), 1024 * 1024, [&] {
        // The comparison is strict: with N bytes free, a need of N gives 0 and a need of N - 1
        // gives 1. Both calls must see the same N, so they run inside the private mount.
        GetDiskFreeBytes(dir.Root(), free);
        exact = HasFreeDiskSpace(dir.Root(), int64_t(free));
        oneLess = HasFreeDiskSpace(dir.Root(), int64_t(free) - 1);
    });
    // This comes before the assertions because the lambda's results are unset when the mount could
    // not be made.
    if (!ran)
        GTEST_SKIP() << "no private mounts here";
    ASSERT_GT(free, 0u);
    EXPECT_EQ(exact, 0);
    EXPECT_EQ(oneLess, 1);
}

// Each test starts without the config folder, so a test that needs a log file has to call
// ResetServiceLog() first.
class ServiceLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code ignored;
        fs::remove_all(ConfigFolder(), ignored);
    }
};

// Writing a line does not create the folder. Until ResetServiceLog() has made it, lines are
// dropped without an error.
TEST_F(ServiceLog, NothingIsWrittenWithoutTheConfigFolder)
{
    WriteLog("[TessloadLib] lost");
    WriteLogF("[TessloadLib] lost %d", 1);
    EXPECT_FALSE(fs::exists(ConfigFolder()));
}

TEST_F(ServiceLog, ResetMakesTheFolderAndLeavesAnEmptyPrivateFile)
{
    ResetServiceLog();
    EXPECT_TRUE(fs::is_directory(ConfigFolder()));
    EXPECT_EQ(FileContent(GetServiceLogPath()), "");
    EXPECT_EQ(ModeOf(GetServiceLogPath()), 0600u);

    // Puts content in the file so that the second reset has something to empty.
    WriteLog("one");
    ResetServiceLog();
    EXPECT_EQ(FileContent(GetServiceLogPath()), "");

    // A log file the first line creates is private too.
    fs::remove(GetServiceLogPath());
    WriteLog("two");
    EXPECT_EQ(ModeOf(GetServiceLogPath()), 0600u);
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"two"});
}

TEST_F(ServiceLog, LongMessagesAreLoggedWhole)
{
    ResetServiceLog();
    std::vector<std::string> expected;
    // The lengths straddle 512, where a fixed buffer would cut: 511 characters and the terminating
    // NUL take exactly 512 bytes, and 512 characters no longer fit.
    for (size_t length : {size_t(1), size_t(510), size_t(511), size_t(512), size_t(513), size_t(5000)}) {
        std::string message(length, 'x');
        // A distinct last character shows that the end of the message arrived and not just a run
        // of x.
        message.back() = 'E';
        WriteLogF("%s", message.c_str());
        expected.push_back(message);
    }
    // Several arguments, formatted twice (measured, then written) from one argument list.
    std::string tail(700, 'y');
    WriteLogF("[TessloadLib] %s %d %s", "head", 42, tail.c_str());
    expected.push_back("[TessloadLib] head 42 " + tail);
    // An empty message still makes a line, with a prefix and nothing after it.
    WriteLog("");
    expected.push_back("");

    bool wellFormed = false;
    EXPECT_EQ(LogMessages(&wellFormed), expected);
    EXPECT_TRUE(wellFormed);
}

TEST_F(ServiceLog, LinesCarryTheCtimePrefixAndEndInCrLf)
{
    TimeZoneScope utc("UTC");
    EXPECT_EQ(ServiceLogPrefix(1797498401), "[Thu Dec 17 09:06:41 2026] ");
    // A one-digit day is padded with a space as ctime does it, hence the two spaces before 5.
    EXPECT_EQ(ServiceLogPrefix(1804291149), "[Fri Mar  5 23:59:09 2027] ");

    ResetServiceLog();
    // The clock stands at the second used above, so the whole line can be compared byte for byte,
    // prefix and CR LF included.
    qm::platform::SetWallClockForTesting([] { return qm::platform::WallTime{1797498401, 500}; });
    WriteLog("[TessloadLib] Begin Update");
    qm::platform::SetWallClockForTesting(nullptr);
    EXPECT_EQ(FileContent(GetServiceLogPath()), "[Thu Dec 17 09:06:41 2026] [TessloadLib] Begin Update\r\n");
}

TEST_F(ServiceLog, ThePrefixMatchesCtimeInAnyZone)
{
    TimeZoneScope seoul("Asia/Seoul");
    // ctime_r supplies the expected text, so no offset is written here. For 0 in Seoul, nine hours
    // ahead of UTC, it gives Thu Jan  1 09:00:00 1970.
    for (time_t when : {time_t(0), time_t(1700000000), time_t(1797498401)}) {
        char text[64];
        ASSERT_NE(ctime_r(&when, text), nullptr);
        std::string expected = std::string("[") + text;
        expected.pop_back(); // ctime's newline
        EXPECT_EQ(ServiceLogPrefix(when), expected + "] ");
    }
}

TEST_F(ServiceLog, ThePathIsFixedByTheFirstLineOfTheProcess)
{
    // A copy: the path must be the same text later, whatever object holds it.
    std::string before = GetServiceLogPath(); // NOLINT(performance-unnecessary-copy-initialization)
    TempDir other;
    EnvironmentScope xdg("XDG_DATA_HOME", other.Root());
    EXPECT_EQ(GetServiceLogPath(), before);
    ResetServiceLog();
    WriteLog("still here");
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"still here"});
    // The reset and the line after it still went to the old folder, so nothing may appear under
    // the new data folder.
    EXPECT_FALSE(fs::exists(other.Path("Torva")));
}

TEST_F(ServiceLog, LinesOfConcurrentWritersStayWhole)
{
    ResetServiceLog();
    constexpr int kLines = 300;
    // Each line ends in 100 copies of its writer's mark, for example "a 7 aaa...", so text from
    // the other thread inside a line shows up.
    auto writer = [](char mark) {
        for (int i = 0; i < kLines; ++i)
            WriteLogF("%c %d %s", mark, i, std::string(100, mark).c_str());
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    bool wellFormed = false;
    std::vector<std::string> lines = LogMessages(&wellFormed);
    EXPECT_TRUE(wellFormed);
    // Two writers of 300 lines give 600. A lost line or two lines run together would change the
    // count.
    ASSERT_EQ(lines.size(), size_t(2 * kLines));
    for (const std::string& line : lines) {
        ASSERT_FALSE(line.empty());
        // The first character names the writer, and the last 100 must all be that same character.
        EXPECT_EQ(line.substr(line.size() - 100), std::string(100, line[0])) << line;
    }
}
