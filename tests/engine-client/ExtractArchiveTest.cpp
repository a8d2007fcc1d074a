/*
 * Unpacks small zip and 7z archives built in memory into a temporary folder and checks the answer
 * code, the exact set of files, their contents and their modes. Each test makes its own Sandbox,
 * runs Extract or one of the two actions on its target folder, and then compares a listing of the
 * whole sandbox, so a file that lands beside the target shows as well. Failed runs must leave the
 * listing and the old file as they were. The last tests cover choosing the type from a URL and
 * replacing a program while it runs.
 */
#include "engine-client/ExtractArchive.h"
#include "engine-client/C7ZipExtractAction.h"
#include "engine-client/CGZipExtractAction.h"
#include "engine-client/ExtractionTarget.h"

#include "tests/engine-client/TestArchives.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <filesystem>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qm::test::MakeSevenZip;
using qm::test::MakeZip;
using qm::test::ReadWholeFile;
using qm::test::SevenZipEntry;
using qm::test::TempDir;
using qm::test::ZipEntry;

// A sandbox whose target folder is one level down, so anything written beside it shows.
class Sandbox {
public:
    Sandbox() { fs::create_directory(Target()); }
    // The path ends in a slash, which lets Path append a relative name directly.
    std::string Target() const { return dir_.Path("target/"); }
    std::string Path(const std::string& relative) const { return Target() + relative; }

    // Everything in the sandbox, relative to it, folders ending in "/".
    std::set<std::string> Listing() const
    {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_.Root())) {
            std::string name = fs::relative(entry.path(), dir_.Root()).string();
            // is_directory follows links, so a link to a folder would look like a folder; the
            // is_symlink test lists it without the slash. The iterator does not descend into such
            // links by default.
            names.insert(entry.is_directory() && !entry.is_symlink() ? name + "/" : name);
        }
        return names;
    }

private:
    TempDir dir_;
};

unsigned ModeOf(const std::string& path)
{
    struct stat status {};
    // lstat looks at a link itself and not at what it points to, so S_ISDIR on the result means a
    // real folder. A missing path gives 0, which matches no file type.
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

int Extract(int type, const std::string& archive, const std::string& folder)
{
    return ExtractArchive(type, archive.data(), static_cast<int64_t>(archive.size()), folder.c_str());
}

TEST(ExtractArchiveTest, EntryNamesAreReducedAndKeptInside)
{
    struct Case {
        const char* name;
        const char* relative; // nullptr: left out
    };
    // Both slashes separate names, and a drive or leading slash is dropped. A ".." takes away the
    // name before it, and one with nothing before it has no effect: in a/b/../../../x the first
    // two remove b and a, the third finds nothing, and x remains. A name that reduces to nothing
    // is left out.
    const Case cases[] = {
        {"..\\..\\x.dll", "x.dll"},
        {"C:\\y\\x.dll", "y/x.dll"},
        {"..\\x.dll", "x.dll"},
        {"/etc/x", "etc/x"},
        {"//server\\share/x", "server/share/x"},
        {"a/b/../../../x", "x"},
        {"a\\..\\b", "b"},
        {"./a//b", "a/b"},
        {"a/..", nullptr},
        {"..", nullptr},
        {"/", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::optional<std::string> relative = ExtractionTarget::RelativePath(c.name);
        if (c.relative)
            EXPECT_EQ(relative.value_or("(left out)"), c.relative) << c.name;
        else
            EXPECT_FALSE(relative) << c.name << " -> " << *relative;
    }

    Sandbox box;
    // The same rules seen through a real extraction: ../../../up.txt must end up directly in the
    // target folder and not three levels above it.
    std::string zip =
        MakeZip({{"..\\..\\x.dll", "1"}, {"C:\\y\\x.dll", "2"}, {"../../../up.txt", "3"}, {"/abs.txt", "4"}});
    EXPECT_EQ(Extract(kArchiveZip, zip, box.Target()), kArchiveExtracted);
    EXPECT_EQ(box.Listing(), (std::set<std::string>{"target/", "target/x.dll", "target/y/", "target/y/x.dll",
                                                    "target/up.txt", "target/abs.txt"}));
    EXPECT_EQ(ReadWholeFile(box.Path("y/x.dll")), "2");

    // A missing target folder is created, for either kind.
    EXPECT_EQ(Extract(kArchiveZip, MakeZip({{"n.txt", "n"}}), box.Path("new/zip")), kArchiveExtracted);
    EXPECT_EQ(Extract(kArchive7z, MakeSevenZip({{"n.txt", "n"}}), box.Path("new/7z/")), kArchiveExtracted);
    EXPECT_EQ(ReadWholeFile(box.Path("new/zip/n.txt")), "n");
    EXPECT_EQ(ReadWholeFile(box.Path("new/7z/n.txt")), "n");

    // A link already in the target folder is not followed out of it.
    fs::create_directory(box.Path("../outside"));
    // The link's text is resolved from the folder that holds it, so target/out leads to the
    // outside folder next to target. Writing out/x through it would create outside/x, which the
    // emptiness check below would show.
    fs::create_directory_symlink("../outside", box.Path("out"));
    for (int type : {kArchiveZip, kArchive7z}) {
        std::string archive = type == kArchiveZip ? MakeZip({{"out/x", "x"}}) : MakeSevenZip({{"out/x", "x"}});
        EXPECT_EQ(Extract(type, archive, box.Target()), kArchiveFailed) << type;
        EXPECT_TRUE(fs::is_empty(box.Path("../outside"))) << type;
    }
}

TEST(ExtractArchiveTest, ZipEntriesKindsAndModes)
{
    Sandbox box;
    const std::string data = qm::test::RandomBytes(100000);
    // The third value is a Unix mode with its file type bits: 0100755 is a regular file, 0120777 a
    // symbolic link, 0010644 a fifo. Where it is 0, the fourth value, the DOS attributes, can
    // still mark a folder (0x10) or a read-only file (0x01).
    std::string zip = MakeZip({
        {"sub/", "", 0, 0x10},
        {"bin/tvDownload.exe", data, 0100755},
        {"bin/setuid", "s", 0104777},
        {"readonly.txt", "r", 0, 0x01},
        {"plain.txt", "p"},
        {"link", "../outside", 0120777},
        {"link/inside", "i", 0100644},
        {"fifo", "", 0010644},
    });
    // Left out entries make the answer "finished, not all OK".
    EXPECT_EQ(Extract(kArchiveZip, zip, box.Target()), kArchiveIncomplete);
    // target/link/ is a real folder made for link/inside. The link entry before it was left out,
    // so that path no longer leads to ../outside. The fifo does not appear at all.
    EXPECT_EQ(box.Listing(),
              (std::set<std::string>{"target/", "target/sub/", "target/bin/", "target/bin/tvDownload.exe",
                                     "target/bin/setuid", "target/readonly.txt", "target/plain.txt", "target/link/",
                                     "target/link/inside"}));
    EXPECT_EQ(ReadWholeFile(box.Path("bin/tvDownload.exe")), data);
    EXPECT_EQ(ModeOf(box.Path("bin/tvDownload.exe")) & 07777, 0755u);
    // 04777 comes out as 0775: the setuid bit and the write permission for others are taken away,
    // the rest stays.
    EXPECT_EQ(ModeOf(box.Path("bin/setuid")) & 07777, 0775u);
    EXPECT_EQ(ModeOf(box.Path("readonly.txt")) & 07777, 0444u);
    // With neither a mode nor attributes in the entry, the file gets 0644.
    EXPECT_EQ(ModeOf(box.Path("plain.txt")) & 07777, 0644u);
    EXPECT_TRUE(S_ISDIR(ModeOf(box.Path("link"))));

    // The entry's time, not the time of writing.
    struct stat status {};
    ASSERT_EQ(::stat(box.Path("plain.txt").c_str(), &status), 0);
    std::tm local{};
    time_t modified = status.st_mtime;
    ::localtime_r(&modified, &local);
    // Zip entries carry a local time without a zone, so the file's time is turned back with
    // localtime_r before comparing. tm_year counts from 1900: 2021 is held as 121.
    EXPECT_EQ(local.tm_year + 1900, 2021);
    EXPECT_EQ(local.tm_hour, 12);

    // A read-only file is replaced by the next package like any other.
    EXPECT_EQ(Extract(kArchiveZip, MakeZip({{"readonly.txt", "again", 0, 0x01}}), box.Target()), kArchiveExtracted);
    // The first extraction left this file at 0444, which bars an ordinary user from opening it for
    // writing; the new text shows that the mode did not stop the second package.
    EXPECT_EQ(ReadWholeFile(box.Path("readonly.txt")), "again");
}

TEST(ExtractArchiveTest, BrokenInputFailsAndLeavesFilesAlone)
{
    Sandbox box;
    {
        qm::platform::ReplacingFile old = qm::platform::ReplacingFile::Begin(box.Path("a.txt"));
        ASSERT_TRUE(old.Write("old", 3));
        ASSERT_TRUE(old.Commit());
    }
    // Taken once the writer above is gone, so the expected state is the target folder with the
    // committed a.txt and nothing else.
    const std::set<std::string> before = box.Listing();

    // Random data deflates to about itself: a flipped byte in it breaks the entry's CRC or its stream.
    std::string zip = MakeZip({{"a.txt", qm::test::RandomBytes(4096, 7)}});
    // A zip entry starts with a 30-byte header and its name, here 5 bytes, so byte 100 lies well
    // inside the packed data and the damage does not touch the header.
    zip[100] ^= 0x55;

    // The same two actions serve all cases, so anything a failed run left behind in them could
    // disturb the next one.
    CGZipExtractAction zipAction;
    C7ZipExtractAction sevenZipAction;
    const std::string garbage = qm::test::RandomBytes(1000, 3);
    const std::string sevenZip = MakeSevenZip({{"a.txt", "new"}});
    struct Case {
        const char* what;
        IExtractAction& action;
        std::string archive;
        int code;
    };
    // A 7z that cannot be opened has its own code, while a zip answers with the entry code even
    // when it is no zip at all. Cutting a zip to 40 bytes loses the directory at its end. The cap
    // cases only claim a size of 1073741825 bytes, one more than 1 GiB; the data stays three bytes
    // long.
    const Case cases[] = {
        {"zip, damaged entry", zipAction, zip, kExtractEntryFailed},
        {"zip, not a zip", zipAction, garbage, kExtractEntryFailed},
        {"zip, cut short", zipAction, MakeZip({{"a.txt", "new"}}).substr(0, 40), kExtractEntryFailed},
        {"zip, claims more than the cap", zipAction, MakeZip({{"a.txt", "new", 0, 0, (uint64_t{1} << 30) + 1}}),
         kExtractEntryFailed},
        {"7z, not a 7z", sevenZipAction, garbage, kExtractOpenFailed},
        {"7z, cut short", sevenZipAction, sevenZip.substr(0, sevenZip.size() - 20), kExtractEntryFailed},
        // What was written before the failing entry goes again, and a replaced file comes back.
        {"zip, the last entry past the cap", zipAction,
         MakeZip({{"a.txt", "new"}, {"sub/deeper/b.txt", "bee"}, {"c.txt", "sea", 0, 0, (uint64_t{1} << 30) + 1}}),
         kExtractEntryFailed},
        // The program's place would become a folder: refused.
        {"zip, a folder where the program goes", zipAction, MakeZip({{"a.txt", "new"}, {"tvDownload.exe/", "", 0, 16}}),
         kExtractEntryFailed},
        {"7z, a file below the program's name", sevenZipAction,
         MakeSevenZip({{"a.txt", "new"}, {"tvDownload.exe/run", "x"}}), kExtractEntryFailed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.action.Extract(c.archive.data(), static_cast<int64_t>(c.archive.size()), box.Target().c_str()),
                  c.code)
            << c.what;
        // Several archives hold a good a.txt before the entry that fails, so "old" here means the
        // replaced file was put back, not merely that nothing was written.
        EXPECT_EQ(ReadWholeFile(box.Path("a.txt")), "old") << c.what;
        // An equal listing also proves that folders made on the way, such as sub/deeper, are gone
        // and that no temporary file remains.
        EXPECT_EQ(box.Listing(), before) << c.what;
    }

    // Null data, a size of zero or below and a null folder each get the bad arguments code. The
    // actions are called directly because ExtractArchive reports its failures with the single code
    // kArchiveFailed.
    EXPECT_EQ(zipAction.Extract(nullptr, 10, box.Target().c_str()), kExtractBadArguments);
    EXPECT_EQ(zipAction.Extract(garbage.data(), 0, box.Target().c_str()), kExtractBadArguments);
    EXPECT_EQ(sevenZipAction.Extract(garbage.data(), 10, nullptr), kExtractBadArguments);
    EXPECT_EQ(sevenZipAction.Extract(garbage.data(), -1, box.Target().c_str()), kExtractBadArguments);
    EXPECT_EQ(Extract(kArchiveZip, garbage, box.Target()), kArchiveFailed);
    EXPECT_EQ(Extract(kArchive7z, garbage, box.Target()), kArchiveFailed);
    // The archive itself is a good zip: the type given by the caller decides, and the content is
    // not used to guess it.
    EXPECT_EQ(Extract(kArchiveUnknown, MakeZip({{"a.txt", "new"}}), box.Target()), kArchiveFailed);
    EXPECT_EQ(ReadWholeFile(box.Path("a.txt")), "old");
    EXPECT_EQ(box.Listing(), before);
}

TEST(ExtractArchiveTest, SevenZipWithFoldersModesAndLinks)
{
    Sandbox box;
    const std::string data = qm::test::RandomBytes(300000, 9);
    std::string archive = MakeSevenZip({
        {"a/", "", 040755},
        {"a/b/c.txt", "c"},
        {"a/tvDownload.exe", data, 0104777},
        {"한글/파일.txt", "k"},
        {"../../up.txt", "u"},
        {"a/link", "", 0120777, "/etc/passwd"},
    });
    // The working folder belongs to the whole process, so an extraction that changed it would
    // disturb unrelated code; it is compared again afterwards.
    const fs::path current = fs::current_path();
    // File names are UTF-8, as the hosts set it up.
    const std::string previous = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(Extract(kArchive7z, archive, box.Target()), kArchiveIncomplete);
    // The locale is process-wide too, so it is put back at once, ahead of the checks, and later
    // tests are not run under this one.
    std::setlocale(LC_CTYPE, previous.c_str());
    EXPECT_EQ(fs::current_path(), current);
    // a/link is absent, which is why the answer was incomplete, and ../../up.txt was reduced to a
    // name inside the target. The folder a/b/ has no entry of its own and is made for c.txt.
    EXPECT_EQ(box.Listing(), (std::set<std::string>{"target/", "target/a/", "target/a/b/", "target/a/b/c.txt",
                                                    "target/a/tvDownload.exe", "target/한글/", "target/한글/파일.txt",
                                                    "target/up.txt"}));
    EXPECT_EQ(ReadWholeFile(box.Path("a/tvDownload.exe")), data);
    EXPECT_EQ(ModeOf(box.Path("a/tvDownload.exe")) & 07777, 0775u);
    EXPECT_EQ(ModeOf(box.Path("a/b/c.txt")) & 07777, 0644u);
    EXPECT_EQ(ReadWholeFile(box.Path("한글/파일.txt")), "k");
}

// Packages as the zip and 7z tools make them (the fuzz seeds, made by make_archive_seeds.sh).
TEST(ExtractArchiveTest, ArchivesMadeByThePackers)
{
    for (const char* name : {"fuzz_zip_extract/tree.zip", "fuzz_7z_extract/tree.7z"}) {
        Sandbox box;
        std::string archive = ReadWholeFile(std::string(QM_FUZZ_CORPUS) + "/" + name);
        ASSERT_FALSE(archive.empty()) << name;
        // The type comes from the file name here, so the type lookup and the extraction are tested
        // together.
        int type = GetArchiveType(name);
        // The symbolic link in them is left out.
        EXPECT_EQ(Extract(type, archive, box.Target()), kArchiveIncomplete) << name;
        EXPECT_EQ(box.Listing(), (std::set<std::string>{"target/", "target/sub/", "target/sub/deeper/",
                                                        "target/sub/deeper/a.txt", "target/tvDownload.exe"}))
            << name;
        EXPECT_EQ(ReadWholeFile(box.Path("sub/deeper/a.txt")), "hello\n") << name;
        EXPECT_EQ(ModeOf(box.Path("tvDownload.exe")) & 07777, 0755u) << name;
    }
}

TEST(ExtractArchiveTest, TheArchiveTypeIsTheUrlsExtension)
{
    struct Case {
        const char* url;
        int type;
    };
    // The last extension counts, in either case: a.tar.7Z is a 7z. A name without a dot, or with
    // nothing before it as in ".zip", has no usable type, and neither has a null URL.
    const Case cases[] = {
        {"http://h/p/engine.7z", kArchive7z},
        {"http://h/p/engine.ZIP", kArchiveZip},
        {"http://h/p/a.tar.7Z", kArchive7z},
        {"http://h/p/engine.exe", kArchiveUnknown},
        {"http://h/p/zip", kArchiveUnknown},
        {".zip", kArchiveUnknown},
        {"", kArchiveUnknown},
        {nullptr, kArchiveUnknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetArchiveType(c.url), c.type) << (c.url ? c.url : "(null)");
}

// A running program cannot be rewritten in place (ETXTBSY); the package replaces it all the same, and
// the running copy goes on undisturbed.
TEST(ExtractArchiveTest, ReplacesARunningProgram)
{
    Sandbox box;
    const std::string program = box.Path("tvDownload.exe");
    // A copy of sleep under the engine's name gives a process whose program file is the very one
    // to be replaced.
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms(0755));
    char arg0[] = "tvDownload.exe";
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    // This must be an ASSERT: after a failed start pid could still be -1, and the kill with
    // SIGKILL below would then go to every process this user may signal.
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

    const std::string replacement = "#!/bin/sh\necho new\n";
    // The first pass replaces the file the process was started from. By the second pass the name
    // already leads to the first pass's script, while the process still runs from the old file.
    for (int type : {kArchiveZip, kArchive7z}) {
        std::string archive = type == kArchiveZip ? MakeZip({{"tvDownload.exe", replacement, 0100755}})
                                                  : MakeSevenZip({{"tvDownload.exe", replacement, 0100755}});
        EXPECT_EQ(Extract(type, archive, box.Target()), kArchiveExtracted) << type;
        EXPECT_EQ(ReadWholeFile(program), replacement) << type;
        EXPECT_EQ(ModeOf(program) & 07777, 0755u) << type;
    }
    // Signal 0 sends nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // Ended by a signal and not by an exit of its own, so the replacement did not make the
    // sleeping program quit early. The waitpid above also reaps it.
    EXPECT_TRUE(WIFSIGNALED(status));
}

} // namespace
