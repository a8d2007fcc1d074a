/*
 * Drives `Folder` against a real temporary directory and checks the results through plain streams
 * and system calls, so the class is not judged by its own answers alone. One test puts a symbolic
 * link under a name, one tries names that are not a single component, and one edits, shrinks and
 * removes a file while comparing identities.
 */
#include "platform/Folder.h"
#include "platform/FileSystem.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {
namespace {

using qm::test::TempDir;

// The stream follows symbolic links, and a missing file gives an empty string instead of an error.
std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void Put(const std::string& path, const std::string& bytes)
{
    // The temporary stream is destroyed at the end of the statement, so the bytes are written out
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A planted link in a shared folder: every way of writing under its name leaves the target alone.
TEST(FolderTest, ALinkInTheWayIsNeverWrittenThrough)
{
    TempDir dir;
    std::string victim = dir.Path("victim.txt");
    Put(victim, "mine");
    ASSERT_EQ(::symlink(victim.c_str(), (dir.Path("f.bin")).c_str()), 0);
    Folder folder = Folder::Open(dir.Root());
    ASSERT_TRUE(folder.IsOpen());

    // Reading is refused as well as writing, and each mode must give the link error, not merely
    // fail.
    for (FileMode mode : {FileMode::Write, FileMode::Append, FileMode::Update, FileMode::Read}) {
        File file = folder.OpenFile("f.bin", mode);
        EXPECT_FALSE(file.IsOpen()) << int(mode);
        EXPECT_EQ(LastError(), kErrorIsLink) << int(mode);
    }
    EXPECT_FALSE(folder.OpenFile("f.bin", FileMode::CreateNew).IsOpen());

    // Renaming a finished file over the link replaces the link, not what it points at.
    File part = folder.OpenFile("f.bin.part", FileMode::CreateNew);
    ASSERT_TRUE(part.IsOpen());
    ASSERT_TRUE(part.Write("new bytes"));
    part.Close();
    ASSERT_TRUE(folder.Rename("f.bin.part", "f.bin"));
    EXPECT_EQ(Contents(victim), "mine");
    EXPECT_EQ(Contents(dir.Path("f.bin")), "new bytes");
    auto identity = folder.Identity("f.bin");
    ASSERT_TRUE(identity);
    EXPECT_TRUE(identity->regular);
}

TEST(FolderTest, NamesAreOneComponent)
{
    TempDir dir;
    Folder folder = Folder::Open(dir.Root());
    for (const char* name : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_FALSE(folder.OpenFile(name, FileMode::Write).IsOpen()) << name;
        EXPECT_FALSE(folder.Remove(name)) << name;
        EXPECT_FALSE(folder.Identity(name)) << name;
    }
}

TEST(FolderTest, UpdateKeepsBytesAndIdentityFollowsChanges)
{
    TempDir dir;
    Put(dir.Path("a.bin"), "0123456789");
    std::string name;
    Folder folder = Folder::OpenParentOf(dir.Path("a.bin"), &name);
    ASSERT_EQ(name, "a.bin");
    File file = folder.OpenFile(name, FileMode::Update);
    ASSERT_TRUE(file.IsOpen());
    // Offset 4 holds "45", so "0123456789" becomes "0123AB6789" and the size stays 10.
    ASSERT_EQ(::pwrite(file.Descriptor(), "AB", 2, 4), 2);
    auto before = IdentityOf(file.Descriptor());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size, 10);
    EXPECT_EQ(Contents(dir.Path("a.bin")), "0123AB6789");

    // Cutting the file from 10 to 5 bytes must make its identity differ from the one taken before.
    ASSERT_EQ(::ftruncate(file.Descriptor(), 5), 0);
    EXPECT_NE(folder.Identity(name), before);
    EXPECT_TRUE(folder.Remove(name));
    EXPECT_FALSE(folder.Remove(name));
    EXPECT_EQ(LastError(), kErrorNotFound);
}

} // namespace
} // namespace qm::platform
