#include "platform/ElfVersion.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

// This test program carries a version section of its own, as the engine program does.
__attribute__((section(".qm_version"), used)) const char kTestVersion[] = "9.8.7.6";

namespace {

TEST(ElfVersionTest, ReadsTheSectionWithoutRunningTheFile)
{
    std::optional<std::string> version = qm::platform::ReadElfVersion("/proc/self/exe");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, "9.8.7.6");
}

TEST(ElfVersionTest, FilesWithoutTheSectionHaveNoVersion)
{
    qm::test::TempDir dir;
    std::string text = dir.Path("not-elf");
    std::ofstream(text) << "\x7f"
                           "ELF but not really";
    EXPECT_FALSE(qm::platform::ReadElfVersion(text).has_value());
    EXPECT_FALSE(qm::platform::ReadElfVersion(dir.Path("missing")).has_value());
    // An ELF file without that section.
    EXPECT_FALSE(qm::platform::ReadElfVersion("/proc/self/exe", ".qm_no_such_section").has_value());
    EXPECT_FALSE(qm::platform::ReadElfVersion("/bin/sh").has_value());
}

} // namespace
