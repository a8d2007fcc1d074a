/*
 * Checks how a file list becomes entries, each with a relative path and a URL. The table cases
 * give ParseFileList a string directly, while ParseFileListBytes takes the bytes as delivered and
 * applies the line limit before any conversion. FileListText and BaseUrlOf are checked alone. The
 * tests share just constants and a helper, so their order doesn't matter.
 */
#include "launcher/FileListFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Ends in a slash because the expected URLs below are kBase and the path simply joined.
const std::string kBase = "http://dl.test/Quillmark/Install/LocalInstaller/";

std::vector<std::string> PathsOf(const FileListParse& parse)
{
    std::vector<std::string> paths;
    for (const FileListEntry& entry : parse.entries)
        paths.push_back(entry.relativePath);
    return paths;
}

struct ListCase {
    const char* name;
    std::string list;
    FileListStatus status;
    std::vector<std::string> paths;
    size_t debugLines;
};

TEST(FileListFormatTest, LinesBecomeEntriesInOrder)
{
    const std::string name259(259, 'a');
    // The carriage return counts towards the limit of 259 bytes but not into the path: 258 + 1
    // passes, 259 + 1 fails. One line too long voids the entries before it as well. Only a piece
    // of zero bytes leaves a debug line, so "\n\n" leaves two and "\r\n" none.
    const ListCase cases[] = {
        {"crlf", "Setup.run\r\nData.bin\r\n", FileListStatus::kOk, {"Setup.run", "Data.bin"}, 0},
        {"last line without feed", "a.bin\nb.bin\nc.bin", FileListStatus::kOk, {"a.bin", "b.bin", "c.bin"}, 0},
        {"empty piece", "a.bin\n\nb.bin", FileListStatus::kOk, {"a.bin", "b.bin"}, 1},
        {"blank lines skipped silently", "a.bin\r\n\r\n \t\n\vb.bin \n", FileListStatus::kOk, {"a.bin", "b.bin"}, 0},
        {"alternatives stay",
         "a.bin|http://mirror.test/a.bin\n",
         FileListStatus::kOk,
         {"a.bin|http://mirror.test/a.bin"},
         0},
        {"259 bytes", name259, FileListStatus::kOk, {name259}, 0},
        {"259 bytes with its carriage return",
         std::string(258, 'b') + "\r\n",
         FileListStatus::kOk,
         {std::string(258, 'b')},
         0},
        {"260 bytes", std::string(260, 'c'), FileListStatus::kLineTooLong, {}, 0},
        {"260 bytes with the carriage return", name259 + "\r\n", FileListStatus::kLineTooLong, {}, 0},
        {"too long after good lines",
         "a.bin\n" + std::string(300, 'd') + "\nb.bin",
         FileListStatus::kLineTooLong,
         {},
         0},
        {"nothing", "", FileListStatus::kEmpty, {}, 0},
        {"only feeds", "\n\n", FileListStatus::kEmpty, {}, 2},
        {"only white space", "\r\n \n\t", FileListStatus::kEmpty, {}, 0},
    };
    for (const ListCase& c : cases) {
        // All cases share the expectations below, so a failure needs the case's name to be told
        // apart.
        SCOPED_TRACE(c.name);
        FileListParse parse = ParseFileList(c.list, kBase);
        EXPECT_EQ(parse.status, c.status);
        EXPECT_EQ(PathsOf(parse), c.paths);
        EXPECT_EQ(parse.debugLines.size(), c.debugLines);
        for (const std::string& line : parse.debugLines)
            EXPECT_EQ(line, "파일 URL 길이 오류 = 0\n");
    }
}

TEST(FileListFormatTest, BackslashesBecomeSlashesInPathAndUrl)
{
    FileListParse parse = ParseFileList("Data\\Sub/file.bin\r\n데이터\\한글 파일.bin", kBase);
    // Stops the test here on a wrong count, as the indexing below would run past the end.
    ASSERT_EQ(parse.entries.size(), 2u);
    EXPECT_EQ(parse.entries[0].relativePath, "Data/Sub/file.bin");
    EXPECT_EQ(parse.entries[0].url, kBase + "Data/Sub/file.bin");
    EXPECT_EQ(parse.entries[1].relativePath, "데이터/한글 파일.bin");
    EXPECT_EQ(parse.entries[1].url, kBase + "데이터/한글 파일.bin");
}

TEST(FileListFormatTest, ListTextIsUtf8OrConvertedFromCp949)
{
    EXPECT_EQ(FileListText("한글.bin\r\n"), std::optional<std::string>("한글.bin\r\n"));
    // "한글.bin" as a list made on Korean Windows writes it.
    EXPECT_EQ(FileListText("\xc7\xd1\xb1\xdb.bin\r\n"), std::optional<std::string>("한글.bin\r\n"));
    // One undecodable line refuses the whole text, the good first line included.
    EXPECT_EQ(FileListText("a.bin\n\xff\xff\n"), std::nullopt);
}

TEST(FileListFormatTest, TheLineRuleCountsTheListsOwnBytes)
{
    // "한글" is 4 bytes in CP949 and 6 in UTF-8: a 259-byte line grows to 261 once converted.
    const std::string cp949Hangul = "\xc7\xd1\xb1\xdb";
    // 254 + 4 Hangul bytes + the carriage return = 259, the longest line accepted; the extra "x"
    // below makes 260.
    const std::string padding(254, 'p');
    FileListParse accepted = ParseFileListBytes(padding + cp949Hangul + "\r\nb.bin\n", kBase);
    EXPECT_EQ(accepted.status, FileListStatus::kOk);
    EXPECT_EQ(PathsOf(accepted), (std::vector<std::string>{padding + "한글", "b.bin"}));
    EXPECT_EQ(ParseFileListBytes(padding + "x" + cp949Hangul + "\r\n", kBase).status, FileListStatus::kLineTooLong);
    // UTF-8 lists count their UTF-8 bytes, as before.
    EXPECT_EQ(ParseFileListBytes(std::string(256, 'p') + "한\n", kBase).status, FileListStatus::kOk);
    // The character takes 3 bytes in UTF-8: 256 + 3 = 259 passed, 257 + 3 = 260 doesn't.
    EXPECT_EQ(ParseFileListBytes(std::string(257, 'p') + "한\n", kBase).status, FileListStatus::kLineTooLong);
    EXPECT_EQ(ParseFileListBytes("a.bin\n\xff\xff\n", kBase).status, FileListStatus::kEmpty);
}

TEST(FileListFormatTest, BaseUrlEndsAtTheLastSlash)
{
    // The slash itself stays, so a relative path can be appended directly.
    EXPECT_EQ(BaseUrlOf(kBase + "pellam_list.txt"), std::optional<std::string>(kBase));
    EXPECT_EQ(BaseUrlOf("http://dl.test/"), std::optional<std::string>("http://dl.test/"));
    EXPECT_EQ(BaseUrlOf("pellam_list.txt"), std::nullopt);
}

} // namespace
