// The finished-file store: what it keeps survives a restart and a kill, and it stays bounded.
#include "engine-program/FinishedFiles.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace qm::engine {
namespace {

FinishedFile Entry(int n)
{
    FinishedFile file;
    file.url = "http://h/f" + std::to_string(n);
    file.size = 1000 + n;
    file.etag = "\"e" + std::to_string(n) + "\"";
    file.identity = platform::FileIdentity{1, uint64_t(100 + n), 1000 + n, 5000 + n, true};
    return file;
}

TEST(FinishedFilesTest, WhatIsKeptSurvivesAReloadAndACutLastLine)
{
    test::TempDir dir;
    std::string journal = dir.Path("finished-files");
    {
        FinishedFiles store(journal);
        store.Remember("/s/a.bin", Entry(1));
        store.Remember("/s/b.bin", Entry(2));
        store.Remember("/s/a.bin", Entry(3)); // a newer copy of the same file
        store.Forget("/s/b.bin");
        FinishedFile unverifiable = Entry(4);
        unverifiable.etag.clear();
        store.Remember("/s/c.bin", unverifiable); // no validator: never checkable, not kept
        EXPECT_EQ(store.Size(), 1u);
    }
    // A kill in the middle of an append leaves a line cut short.
    std::ofstream(journal, std::ios::app) << "+\t/s/d.bin\thttp://h/d\t12";

    FinishedFiles again(journal);
    again.Load();
    ASSERT_EQ(again.Size(), 1u);
    const FinishedFile* a = again.Find("/s/a.bin");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->url, Entry(3).url);
    EXPECT_EQ(a->size, Entry(3).size);
    EXPECT_EQ(a->etag, Entry(3).etag);
    EXPECT_EQ(a->identity, Entry(3).identity);
    EXPECT_FALSE(again.Find("/s/b.bin"));
    EXPECT_FALSE(again.Find("/s/d.bin"));
    // What comes after the cut line is kept whole.
    again.Remember("/s/e.bin", Entry(5));
    FinishedFiles third(journal);
    third.Load();
    EXPECT_TRUE(third.Find("/s/e.bin"));
    EXPECT_TRUE(third.Find("/s/a.bin"));
}

TEST(FinishedFilesTest, TheOldestGoFirstAndTheJournalStaysSmall)
{
    test::TempDir dir;
    std::string journal = dir.Path("finished-files");
    FinishedFiles store(journal, 10);
    for (int n = 0; n < 500; ++n)
        store.Remember("/s/f" + std::to_string(n), Entry(n));
    EXPECT_EQ(store.Size(), 10u);
    EXPECT_FALSE(store.Find("/s/f489"));
    EXPECT_TRUE(store.Find("/s/f490"));
    int lines = 0;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);)
        ++lines;
    EXPECT_LE(lines, 2 * 10 + 64 + 1);

    FinishedFiles again(journal, 10);
    again.Load();
    EXPECT_EQ(again.Size(), 10u);
    EXPECT_TRUE(again.Find("/s/f499"));
    EXPECT_FALSE(again.Find("/s/f489"));
}

} // namespace
} // namespace qm::engine
