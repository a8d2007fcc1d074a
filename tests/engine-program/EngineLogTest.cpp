/*
 * Writes far more log text than one file may hold, then checks that the current file and its
 * ".old" neighbour both stay within the limit and that other users cannot read the log.
 */
#include "engine-program/EngineLog.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qm::engine {
namespace {

TEST(EngineLogTest, StaysBoundedByKeepingOneOlderFile)
{
    test::TempDir dir;
    std::string path = dir.Path("tvDownload.log");
    EngineLog::Open(path);
    std::string filler(400, 'x');
    for (int i = 0; i < 4000; ++i) // about three times the bound
        EngineLog::Write("line %d %s", i, filler.c_str());
    EXPECT_LE(std::filesystem::file_size(path), EngineLog::kMaxBytes);
    // file_size throws for a missing file, so this also proves that a rollover happened.
    EXPECT_LE(std::filesystem::file_size(path + ".old"), EngineLog::kMaxBytes);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    EngineLog::Open(std::string());
}

} // namespace
} // namespace qm::engine
