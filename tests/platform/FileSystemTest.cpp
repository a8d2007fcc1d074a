/*
 * Exercises the file layer against the real system: files and their open modes, whole-file
 * replacement, folders, free space, mount points and the user's standard folders. Tests that
 * create files work in a TempDir, and expected values come from direct system calls such as stat
 * and statvfs where they depend on the machine. Small disks come from a private tmpfs, and
 * environment variables from a scoped setter that puts the old value back. LastError is read
 * straight after the failing call, before another call can replace it.
 */
#include "platform/FileSystem.h"
#include "platform/Event.h"
#include "platform/File.h"
#include "platform/ReplacingFile.h"
#include "platform/Thread.h"
#include "tests/support/PrivateTmpfs.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm::platform {
namespace {

using qm::test::TempDir;

// Upper bound for waits that normally end at once; it runs out only when something hangs.
constexpr int kGenerous = 10000; // ms

bool IsCloseOnExec(int fd)
{
    // fcntl gives -1 on a bad descriptor, and -1 has the FD_CLOEXEC bit set, so the sign is tested
    // before the bit.
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

std::string Contents(const std::string& path)
{
    // The fallback text keeps a failed read apart from an empty file, which one test expects.
    return ReadFileContents(path, 1 << 24).value_or("<unreadable>");
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    // Copies the old value before changing the variable, since setenv may invalidate what getenv
    // returned. An unset variable leaves old_ empty, which the destructor keeps apart from one set
    // to "". The name is held only as a pointer and has to outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

using qm::test::WithPrivateTmpfs;

TEST(FileTest, OpenModesWriteReadAndCloseOnExec)
{
    TempDir dir;
    std::string path = dir.Path("a.txt");
    {
        File file = File::Open(path, FileMode::CreateNew, 0600);
        ASSERT_TRUE(file.IsOpen()) << LastError();
        EXPECT_TRUE(IsCloseOnExec(file.Descriptor()));
        EXPECT_TRUE(file.Write("hello "));
        EXPECT_TRUE(file.Close());
        EXPECT_FALSE(file.Write("x"));
    }
    EXPECT_FALSE(File::Open(path, FileMode::CreateNew).IsOpen());
    EXPECT_EQ(LastError(), kErrorAlreadyExists);

    File append = File::Open(path, FileMode::Append);
    ASSERT_TRUE(append.IsOpen());
    EXPECT_TRUE(IsCloseOnExec(append.Descriptor()));
    EXPECT_TRUE(append.Write("world"));
    append = File(); // closes
    EXPECT_EQ(Contents(path), "hello world");

    File reader = File::Open(path, FileMode::Read);
    ASSERT_TRUE(reader.IsOpen());
    EXPECT_TRUE(IsCloseOnExec(reader.Descriptor()));
    char buffer[64];
    // Six bytes of "hello " and five of "world" make 11; the next read gives 0 for the end of the
    // file.
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 11);
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0);

    File truncating = File::Open(path, FileMode::Write);
    ASSERT_TRUE(truncating.IsOpen());
    EXPECT_TRUE(IsCloseOnExec(truncating.Descriptor()));
    EXPECT_TRUE(truncating.Close());
    EXPECT_EQ(Contents(path), "");

    EXPECT_FALSE(File::Open(dir.Path("no/such/folder.txt"), FileMode::Write).IsOpen());
    EXPECT_EQ(LastError(), kErrorNotFound);
}

TEST(FileTest, FailedWriteReportsItsError)
{
    // On Linux /dev/full opens normally but fails every write for lack of space.
    File full = File::Open("/dev/full", FileMode::Write);
    ASSERT_TRUE(full.IsOpen());
    EXPECT_FALSE(full.Write(std::string(4096, 'x')));
    EXPECT_EQ(LastError(), kErrorDiskFull);
}

TEST(FileTest, DiskFillingUpMidWriteIsAFailureNotAShortSuccess)
{
    TempDir dir;
    std::string disk = dir.Path("disk");
    ASSERT_TRUE(MakeDirectory(disk));
    // Starts with values the checks below refuse, so a failed open inside the lambda cannot pass
    // for the expected result. The 64 KiB disk takes part of the 1 MiB and then runs out, so the
    // size ends above 0 and below 1 MiB.
    bool writeOk = true;
    int error = 0;
    long long size = -1;
    bool ran = WithPrivateTmpfs(disk, 64 * 1024, [&] {
        File file = File::Open(disk + "/big.bin", FileMode::Write);
        if (!file.IsOpen())
            return;
        writeOk = file.Write(std::string(1024 * 1024, 'z'));
        error = LastError();
        struct stat info {};
        if (::fstat(file.Descriptor(), &info) == 0)
            size = info.st_size;
    });
    if (!ran)
        GTEST_SKIP() << "no private mounts here";
    EXPECT_FALSE(writeOk);
    EXPECT_EQ(error, kErrorDiskFull);
    EXPECT_GT(size, 0) << "the first write was short, not refused";
    EXPECT_LT(size, 1024 * 1024);
}

std::atomic<int> g_signals{0};
// Runs as a signal handler, which gets no context pointer of its own; hence the global atomic
// counter.
void CountSignal(int)
{
    g_signals.fetch_add(1);
}

TEST(FileTest, WriteGoesOnAfterWritesCutShortBySignals)
{
    TempDir dir;
    std::string path = dir.Path("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The non-blocking read end is opened first: that open returns without a writer, and the
    // writer's open then finds a reader and does not wait. Otherwise this one thread would hang in
    // an open.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    File writer = File::Open(path, FileMode::Write);
    ASSERT_TRUE(writer.IsOpen());
    int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);

    // No SA_RESTART: a signal ends a blocked write early, after part of the bytes.
    struct sigaction action {
    }, previous{};
    action.sa_handler = &CountSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    // Has to exceed the pipe's capacity, or the writer would not block. The letters repeat every
    // 23 bytes, so a lost or repeated 4096-byte block shows: it shifts the pattern by 2.
    std::string data(1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 23);
    std::atomic<pthread_t> writerThread{};
    std::atomic<bool> writeOk{false};
    auto started = Event::Create();
    Thread thread;
    ASSERT_TRUE(thread.Start([&] {
        // The thread id is stored before the event is set, so the main thread never signals an
        // unset id. Close comes last and gives the reader its end of file.
        writerThread = ::pthread_self();
        started->Set();
        writeOk = writer.Write(data);
        writer.Close();
    }));
    ASSERT_TRUE(started->WaitFor(kGenerous));

    // Nothing reads during the rounds, so the pipe stays full. The first signal can end a write
    // that has stored some bytes; a later one can meet a write that has stored none, which ends
    // with EINTR instead of a short count.
    for (int round = 1; round <= 3; ++round) {
        // A full pipe means the writer is blocked inside write().
        int queued = 0;
        for (int i = 0; i < 10000 && (::ioctl(reader, FIONREAD, &queued) != 0 || queued < capacity); ++i)
            ::usleep(1000);
        ASSERT_EQ(queued, capacity);
        int before = g_signals.load();
        ::pthread_kill(writerThread.load(), SIGUSR1);
        for (int i = 0; i < 10000 && g_signals.load() == before; ++i)
            ::usleep(1000);
        ASSERT_GT(g_signals.load(), before);
    }

    ::fcntl(reader, F_SETFL, 0);
    std::string received;
    char chunk[65536];
    // The descriptor blocks by now, so read waits for data and gives 0 only after the writer has
    // closed its end.
    for (;;) {
        ssize_t got = ::read(reader, chunk, sizeof chunk);
        if (got <= 0)
            break;
        received.append(chunk, static_cast<size_t>(got));
    }
    ::close(reader);
    EXPECT_TRUE(thread.JoinFor(kGenerous));
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(writeOk);
    EXPECT_EQ(received.size(), data.size());
    // Compares without EXPECT_EQ, which would print the megabyte strings on a mismatch.
    EXPECT_TRUE(received == data);
}

TEST(ReplacingFileTest, ReplacesARunningProgram)
{
    TempDir dir;
    std::string program = dir.Path("engine");
    {
        // The copy is closed before it is started, because Linux refuses with ETXTBSY to run a
        // file still open for writing.
        File copy = File::Open(program, FileMode::CreateNew, 0755);
        ASSERT_TRUE(copy.IsOpen());
        ASSERT_TRUE(copy.Write(Contents("/bin/sleep")));
        ASSERT_TRUE(copy.Close());
    }
    char arg0[] = "engine";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);

    // Rewriting it in place is refused while it runs...
    EXPECT_FALSE(File::Open(program, FileMode::Write).IsOpen());
    EXPECT_EQ(LastError(), ETXTBSY);

    // ...replacing it whole is not.
    ReplacingFile replacement = ReplacingFile::Begin(program, 0750);
    ASSERT_TRUE(replacement.IsOpen()) << LastError();
    EXPECT_TRUE(IsCloseOnExec(replacement.Descriptor()));
    EXPECT_TRUE(replacement.Write("#!/bin/sh\necho new\n"));
    // The running process keeps the old file; the name now leads to the new one, with the 0750
    // asked for in Begin rather than the old 0755.
    EXPECT_TRUE(replacement.Commit()) << LastError();

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_EQ(Contents(program), "#!/bin/sh\necho new\n");
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_FALSE(replacement.Commit()) << "committed once";
}

TEST(ReplacingFileTest, WithoutCommitTheTargetStaysAndNothingIsLeftBehind)
{
    TempDir dir;
    std::string target = dir.Path("settings.xml");
    {
        File original = File::Open(target, FileMode::CreateNew);
        ASSERT_TRUE(original.Write("old"));
    }
    {
        ReplacingFile replacement = ReplacingFile::Begin(target);
        ASSERT_TRUE(replacement.IsOpen());
        EXPECT_TRUE(replacement.Write("half of the new"));
    }
    EXPECT_EQ(Contents(target), "old");
    int entries = 0;
    // The folder should hold the target alone; a working file left by the abandoned replacement
    // would make it two.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);

    EXPECT_FALSE(ReplacingFile::Begin(dir.Path("missing/x.bin")).IsOpen());
    EXPECT_EQ(LastError(), kErrorNotFound);
}

TEST(FileSystemTest, FoldersExistenceAndRemoval)
{
    TempDir dir;
    std::string folder = dir.Path("made");
    // Fixes the umask so the permissions are predictable, 0777 without 022 being 0755, and
    // restores it before an assertion can leave the test.
    mode_t mask = ::umask(022);
    bool made = MakeDirectory(folder);
    ::umask(mask);
    ASSERT_TRUE(made);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_FALSE(MakeDirectory(folder));
    EXPECT_EQ(LastError(), kErrorAlreadyExists);
    EXPECT_FALSE(MakeDirectory(dir.Path("a/b")));
    EXPECT_EQ(LastError(), kErrorNotFound);

    std::string file = folder + "/f.txt";
    EXPECT_FALSE(PathExists(file));
    ASSERT_TRUE(File::Open(file, FileMode::CreateNew).IsOpen());
    EXPECT_TRUE(PathExists(file));
    EXPECT_TRUE(PathExists(folder));
    EXPECT_TRUE(PathExists(folder + "/"));
    EXPECT_FALSE(PathExists(""));

    EXPECT_TRUE(RemoveFile(file));
    EXPECT_FALSE(PathExists(file));
    EXPECT_FALSE(RemoveFile(file));
    EXPECT_EQ(LastError(), kErrorNotFound);
}

uint64_t StatvfsAvailable(const std::string& path)
{
    struct statvfs info {};
    EXPECT_EQ(::statvfs(path.c_str(), &info), 0) << path;
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize. Widening first keeps the product in 64 bits.
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

TEST(FileSystemTest, FreeBytesAreWhatThisUserCanWriteAtTheNearestExistingAncestor)
{
    TempDir dir;
    ASSERT_TRUE(File::Open(dir.Path("file.txt"), FileMode::CreateNew).IsOpen());
    struct Case {
        std::string path;
        std::string measuredAt;
    };
    const Case cases[] = {
        {dir.Root(), dir.Root()},           {dir.Path("not/yet/here.bin"), dir.Root()},
        {dir.Path("not/yet/"), dir.Root()}, {dir.Path("file.txt/below"), dir.Path("file.txt")},
        {"/proc/no/such/entry", "/proc"},
    };
    for (const Case& c : cases) {
        // Other programs change the free space at any time: compare within a quiet moment.
        std::optional<uint64_t> got;
        // Unequal starting values force a first round. Rounds repeat until the readings on both
        // sides of the call agree, at most 50 times.
        uint64_t before = 0, after = 1;
        for (int attempt = 0; attempt < 50 && before != after; ++attempt) {
            before = StatvfsAvailable(c.measuredAt);
            got = FreeDiskBytes(c.path);
            after = StatvfsAvailable(c.measuredAt);
        }
        ASSERT_TRUE(got.has_value()) << c.path;
        EXPECT_EQ(*got, before) << c.path;
    }
    EXPECT_FALSE(FreeDiskBytes("").has_value());
}

TEST(FileSystemTest, MountPointOfAPath)
{
    EXPECT_EQ(MountPointOf("/"), "/");
    EXPECT_EQ(MountPointOf("/proc/self/status"), "/proc");
    EXPECT_EQ(MountPointOf("/proc/no/such/entry"), "/proc");
    EXPECT_FALSE(MountPointOf("").has_value());

    // Wherever the temporary folder is, its mount point holds it and is on the same file system.
    TempDir dir;
    std::optional<std::string> mount = MountPointOf(dir.Path("missing/file.bin"));
    ASSERT_TRUE(mount.has_value());
    // Resolves symbolic links, since the mount point is compared as a real path. With a null
    // buffer realpath allocates the result, which the caller has to free.
    char* real = ::realpath(dir.Root().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    std::string realRoot(real);
    std::free(real);
    // The added slash stops /tmp from matching /tmpfoo; the root is handled apart because it would
    // become a double slash.
    EXPECT_TRUE(*mount == "/" || realRoot.rfind(*mount + "/", 0) == 0) << *mount << " for " << realRoot;
    struct stat atMount {
    }, atDir{};
    ASSERT_EQ(::stat(mount->c_str(), &atMount), 0);
    ASSERT_EQ(::stat(dir.Root().c_str(), &atDir), 0);
    EXPECT_EQ(atMount.st_dev, atDir.st_dev);
}

TEST(FileSystemTest, MountPointAndFreeBytesOfASmallDiskWithASpaceInItsName)
{
    TempDir dir;
    char* real = ::realpath(dir.Root().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    // Linux mount tables write a space as \040, so code that reads them has to turn it back for
    // this name to match.
    std::string disk = std::string(real) + "/disk one";
    std::free(real);
    ASSERT_TRUE(MakeDirectory(disk));
    std::optional<std::string> mount;
    std::optional<uint64_t> freeBytes;
    uint64_t expected = 0;
    bool ran = WithPrivateTmpfs(disk, 1024 * 1024, [&] {
        mount = MountPointOf(disk + "/sub/file.bin");
        freeBytes = FreeDiskBytes(disk + "/sub/file.bin");
        expected = StatvfsAvailable(disk);
    });
    if (!ran)
        GTEST_SKIP() << "no private mounts here";
    EXPECT_EQ(mount, disk);
    EXPECT_EQ(freeBytes, expected);
    EXPECT_GT(expected, 0u);
}

TEST(FileSystemTest, AppDataFolderFollowsXdgDataHome)
{
    ScopedEnv home("HOME", "/home/tester");
    struct Case {
        const char* dataHome;
        const char* expected;
    };
    // An empty or relative XDG_DATA_HOME counts as unset, and the folder under HOME is used.
    const Case cases[] = {
        {"/var/tmp/data", "/var/tmp/data"},
        {nullptr, "/home/tester/.local/share"},
        {"", "/home/tester/.local/share"},
        {"relative/data", "/home/tester/.local/share"},
    };
    for (const Case& c : cases) {
        ScopedEnv data("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(AppDataFolder(), c.expected) << (c.dataHome ? c.dataHome : "(unset)");
    }
}

TEST(FileSystemTest, DownloadFolderFromUserDirs)
{
    TempDir dir;
    std::string home = dir.Path("home");
    std::string otherConfig = dir.Path("config");
    ASSERT_TRUE(MakeDirectory(home));
    ASSERT_TRUE(MakeDirectory(home + "/.config"));
    ASSERT_TRUE(MakeDirectory(otherConfig));
    ScopedEnv homeVar("HOME", home.c_str());

    struct Case {
        const char* name;
        const char* configHome; // XDG_CONFIG_HOME; "@" for the test's absolute config folder
        const char* userDirs; // written to the config folder in use; nullptr for no file
        std::string expected;
    };
    // Blanks around the equals sign and a trailing slash are dropped, a backslash before a quote
    // keeps the quote in the value, and a relative value falls back to Downloads under home.
    const Case cases[] = {
        {"no file", nullptr, nullptr, home + "/Downloads"},
        {"under home", nullptr, "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
         home + "/Téléchargements"},
        {"absolute, comments, blanks", nullptr, "# written by hand\n  XDG_DOWNLOAD_DIR = \"/srv/dl/\"\n", "/srv/dl"},
        {"escaped quote, last one counts", "@",
         "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/my \\\"dl\\\"\"\n", home + "/my \"dl\""},
        {"relative value ignored", nullptr, "XDG_DOWNLOAD_DIR=\"Downloads\"\n", home + "/Downloads"},
        {"relative config home ignored", "relative/config", "XDG_DOWNLOAD_DIR=\"/from/home/config\"\n",
         "/from/home/config"},
    };
    for (const Case& c : cases) {
        std::string configHome = c.configHome && std::string(c.configHome) == "@" ? otherConfig
                                 : c.configHome                                   ? c.configHome
                                                                                  : "";
        ScopedEnv configVar("XDG_CONFIG_HOME", c.configHome ? configHome.c_str() : nullptr);
        // The file goes where DownloadFolder is expected to look: an absolute config home, else
        // .config under home. For "relative/config" that is the second.
        std::string folder = !configHome.empty() && configHome.front() == '/' ? configHome : home + "/.config";
        // Both files are removed so that no earlier case leaks into this one, and because
        // CreateNew fails on an existing file. The results are ignored, as there may be nothing to
        // remove.
        RemoveFile(home + "/.config/user-dirs.dirs");
        RemoveFile(otherConfig + "/user-dirs.dirs");
        if (c.userDirs) {
            File file = File::Open(folder + "/user-dirs.dirs", FileMode::CreateNew);
            ASSERT_TRUE(file.Write(std::string_view(c.userDirs)));
        }
        EXPECT_EQ(DownloadFolder(), c.expected) << c.name;
    }
}

TEST(FileSystemTest, ExecutablePathIsThisProgram)
{
    std::string path = ExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    struct stat named {
    }, running{};
    ASSERT_EQ(::stat(path.c_str(), &named), 0);
    ASSERT_EQ(::stat("/proc/self/exe", &running), 0);
    // Inode and device together identify a file, so this holds even if the two paths are spelled
    // differently.
    EXPECT_EQ(named.st_ino, running.st_ino);
    EXPECT_EQ(named.st_dev, running.st_dev);
}

TEST(FileSystemTest, MakeDirectoriesCreatesEveryMissingFolderAndFailsBelowAFile)
{
    TempDir dir;
    {
        int fd = ::open(dir.Path("file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    struct Case {
        std::string path;
        bool made;
        bool folder;
    };
    // Order matters: the second "a/b/c" finds the folders made by the first. An existing plain
    // file gives true, but nothing can be made below it.
    const Case cases[] = {
        {dir.Path("a/b/c"), true, true},      {dir.Path("a/b/c"), true, true}, // all there already
        {dir.Path("d/e/"), true, true},       {dir.Path("f//g"), true, true},
        {dir.Path("file"), true, false}, // the name exists: what it is, is the caller's to check
        {dir.Path("file/sub"), false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MakeDirectories(c.path), c.made) << c.path;
        struct stat info {};
        EXPECT_EQ(::stat(c.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode), c.folder) << c.path;
    }

    // Every folder it makes gets the permissions asked for (before the umask).
    mode_t old = ::umask(022);
    // A umask of 022 takes nothing from 0700. Had the outer folder been made with 0777, it would
    // show 0755 here.
    ASSERT_TRUE(MakeDirectories(dir.Path("private/inner"), 0700));
    ::umask(old);
    for (const char* folder : {"private", "private/inner"}) {
        struct stat info {};
        ASSERT_EQ(::stat(dir.Path(folder).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

} // namespace
} // namespace qm::platform
