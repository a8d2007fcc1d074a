// The release tool as a program: a key pair, and a release whose packages keep the executable bit,
// whose hash files and signatures match the packages, and whose manifest names them.

#include "engine-client/CXMLParserPellam.h"
#include "engine-client/PackageSignature.h"
#include "engine-client/SignedProductList.h"
#include "engine-client/VerifyHash.h"
#include "platform/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm::test {
namespace {

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison or check in the caller.
std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for the tool to end before returning, so its output files can be read straight away. The
// tests compare the result only with 0.
int RunTool(const std::vector<std::string>& args)
{
    platform::ProcessId pid = platform::StartProgram(QM_RELEASE_TOOL_PATH, args);
    return platform::WaitForProgram(pid);
}

// name -> (mode, bytes) of every entry, read back with libarchive.
std::map<std::string, std::pair<unsigned, std::string>> Entries(const std::string& package)
{
    // Both formats are enabled and libarchive detects which one it was given. A package that
    // cannot be opened gives an empty map, which the caller's size check catches.
    std::map<std::string, std::pair<unsigned, std::string>> entries;
    archive* reader = archive_read_new();
    archive_read_support_format_7zip(reader);
    archive_read_support_format_zip(reader);
    if (archive_read_open_memory(reader, package.data(), package.size()) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            // The buffer is sized from the entry's header and zero-filled, so a short read leaves
            // zeros at the end and the comparison of contents fails.
            std::string bytes(size_t(archive_entry_size(entry)), '\0');
            if (!bytes.empty())
                archive_read_data(reader, bytes.data(), bytes.size());
            entries[archive_entry_pathname(entry)] = {unsigned(archive_entry_perm(entry)), bytes};
        }
    }
    archive_read_free(reader);
    return entries;
}

TEST(ReleaseToolTest, PublishesSignedPackagesHashFilesAndTheManifest)
{
    TempDir dir;
    std::string key = dir.Path("publisher");
    ASSERT_EQ(RunTool({"keygen", key}), 0);
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    // The private key may be readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string publicKey = Read(key + ".pub");
    // The public key is derived again from the private one; the .pub file holds the same text plus
    // a newline.
    EXPECT_EQ(engine::PublicKeyOf(Read(key)) + "\n", publicKey);
    EXPECT_NE(RunTool({"keygen", key}), 0) << "an existing key must not be overwritten";

    std::string program = "#!/bin/sh\nexit 0\n";
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // mode is changed and the tool reads it.
    std::ofstream(dir.Path("built-engine"), std::ios::binary) << program;
    ::chmod(dir.Path("built-engine").c_str(), 0755);
    // 3 * 1048576 / 2 is 1572864 bytes, one and a half MiB.
    std::ofstream(dir.Path("engine.dat"), std::ios::binary) << std::string(3 * 1048576 / 2, 'd');
    std::string out = dir.Path("release");
    // The & in the version has to be escaped in the XML manifest and come back unchanged when it
    // is parsed below.
    ASSERT_EQ(RunTool({"publish", "--key", key, "--version", "2.0&1", "--base-url", "http://127.0.0.1:8/", "--out", out,
                       "--format", "zip", dir.Path("built-engine"), dir.Path("engine.dat")}),
              0);

    std::string update = out + "/ActiveX/update/";
    // Both formats are expected for every package although --format names zip; that option shows
    // in the manifest, whose URLs end in .zip. The first program, built-engine, is published as
    // tvDownload.exe.
    for (const char* name : {"tvDownload.exe.7z", "tvDownload.exe.zip", "engine.dat.7z", "engine.dat.zip",
                             "tvDownload-all.7z", "tvDownload-all.zip"}) {
        SCOPED_TRACE(name);
        std::string package = Read(update + name);
        ASSERT_FALSE(package.empty());
        uint64_t serial = 0;
        EXPECT_EQ(engine::VerifyPackageSignature(publicKey, name, "2.0&1", package, Read(update + name + ".sig"), 0, 0,
                                                 &serial),
                  engine::PackageCheck::kGood);
        EXPECT_EQ(serial, 2u) << "one more than the version's last number";
        std::string hash = Read(update + name + ".md4");
        EXPECT_TRUE(VerifyHash(package.data(), int64_t(package.size()), hash.data(), hash.size()));
        // 16 bytes for each started MiB of the package and 16 more: a package of 1048576 bytes
        // gives 32, one of 1048577 gives 48.
        EXPECT_EQ(hash.size(), (package.size() + 1048575) / 1048576 * 16 + 16);
    }
    for (const char* name : {"tvDownload-all.7z", "tvDownload-all.zip"}) {
        SCOPED_TRACE(name);
        auto entries = Entries(Read(update + name));
        ASSERT_EQ(entries.size(), 2u);
        // The executable bit set on built-engine must survive packing, while the data file gets
        // plain 0644.
        EXPECT_EQ(entries["tvDownload.exe"], std::make_pair(0755u, program));
        EXPECT_EQ(entries["engine.dat"].first, 0644u);
        EXPECT_EQ(entries["engine.dat"].second.size(), 3u * 1048576 / 2);
    }

    CXMLParserPellam manifest;
    manifest.Load(Read(update + "VKR_updater.xml").c_str());
    XMLElement* files = CXMLParserPellam::FindChildElement(manifest.GetRoot(), "file");
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->children.size(), 2u);
    char value[256];
    XMLElement* engineEntry = CXMLParserPellam::FindChildElement(files, "TVDOWNLOAD.EXE");
    // The limit here is 128, not the size of the buffer: a version of 128 characters would not fit
    // with its terminator, and the refusal test below expects the tool to reject one.
    ASSERT_GT(CXMLParserPellam::GetAttributeValue(engineEntry, "ver", value, 128), 0);
    EXPECT_STREQ(value, "2.0&1");
    ASSERT_GT(CXMLParserPellam::GetAttributeValue(engineEntry, "url", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "http://127.0.0.1:8/ActiveX/update/tvDownload.exe.zip");
    // The combined package sits in an element named "all" inside another of the same name, hence
    // the nested lookup.
    XMLElement* all =
        CXMLParserPellam::FindChildElement(CXMLParserPellam::FindChildElement(manifest.GetRoot(), "all"), "all");
    ASSERT_GT(CXMLParserPellam::GetAttributeValue(all, "hash", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "http://127.0.0.1:8/ActiveX/update/tvDownload-all.zip.md4");
}

// sign-list writes a version 2 list: each file's size, SHA-256 and pieces digest, read back by the
// library; a digit changed in either digest breaks the signature. A version 1 list is still read.
TEST(ReleaseToolTest, SignsTheProductListWithBothDigestsOfEveryFile)
{
    TempDir dir;
    std::string key = dir.Path("publisher");
    ASSERT_EQ(RunTool({"keygen", key}), 0);
    const std::string publicKey = Read(key + ".pub");
    const std::string product = dir.Path("product");
    std::filesystem::create_directories(product + "/Data");
    // Entries use a backslash and CRLF, while the file on disk is Data/Pack 01.bin. The signed
    // list must give the entry back in this spelling, with its space.
    const std::string list = "Data\\Pack 01.bin\r\nempty.dat\r\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Data\\Pack 01.bin", RandomBytes((8 << 20) + 5, 3)}, // two pieces
        {"empty.dat", ""},
    };
    std::ofstream(product + "/pellam_list.txt", std::ios::binary) << list;
    std::ofstream(product + "/Data/Pack 01.bin", std::ios::binary) << files[0].second;
    std::ofstream(product + "/empty.dat", std::ios::binary) << files[1].second;
    ASSERT_EQ(RunTool({"sign-list", "--key", key, "--serial", "4", product}), 0);
    const std::string document = Read(product + "/pellam_list.txt.signed");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(document.rfind("quillmark product list 2\n", 0), 0u) << document;

    engine::SignedProductList read;
    ASSERT_EQ(engine::VerifyProductList(publicKey, document, list, 0, ::time(nullptr), read),
              engine::ProductListCheck::kGood);
    EXPECT_EQ(read.version, 2);
    EXPECT_EQ(read.serial, 4u);
    ASSERT_EQ(read.files.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].first);
        const engine::SignedProductFile& file = read.files[i];
        EXPECT_EQ(file.entry, files[i].first);
        EXPECT_EQ(file.size, int64_t(files[i].second.size()));
        EXPECT_EQ(file.sha256, engine::Sha256Of(files[i].second));
        // The digest is computed afresh from the bytes in memory, so the tool's value is compared
        // with one that did not come from its output.
        engine::PiecesSha256 pieces;
        pieces.Update(files[i].second.data(), files[i].second.size());
        ASSERT_TRUE(file.pieces);
        EXPECT_EQ(*file.pieces, pieces.Finish());
    }

    // "file: SIZE SHA256 PIECES NAME": a digit of either digest changed.
    const size_t line = document.find("file: ");
    // line + 6 is where SIZE starts, and the digest follows the next space. With the size 8388613,
    // seven digits, sha256At is line + 14. The second digest starts 65 further on, after 64 hex
    // digits and a space.
    const size_t sha256At = document.find(' ', line + 6) + 1;
    for (size_t at : {sha256At + 10, sha256At + 65 + 10}) {
        SCOPED_TRACE(at);
        std::string changed = document;
        // The replacement always differs and is still a hex digit, so the line keeps its form and
        // only the signature can give the change away.
        changed[at] = changed[at] == '0' ? '1' : '0';
        EXPECT_EQ(engine::VerifyProductList(publicKey, changed, list, 0, ::time(nullptr), read),
                  engine::ProductListCheck::kNotSigned);
    }

    // A version 1 list names no pieces digest; a version 2 one must name one for every file.
    engine::SignedProductList older;
    older.version = 1;
    older.listName = "pellam_list.txt";
    older.listSha256 = engine::Sha256Of(list);
    older.serial = 5;
    // The last field, the pieces digest, is left empty, as version 1 has none.
    older.files = {{files[1].first, 0, engine::Sha256Of(""), std::nullopt}};
    const std::string body = engine::ProductListBody(older);
    EXPECT_EQ(body.rfind("quillmark product list 1\n", 0), 0u) << body;
    ASSERT_EQ(
        engine::VerifyProductList(publicKey, engine::SignDocument(Read(key), body), list, 0, ::time(nullptr), read),
        engine::ProductListCheck::kGood);
    EXPECT_EQ(read.version, 1);
    ASSERT_EQ(read.files.size(), 1u);
    EXPECT_EQ(read.files[0].entry, "empty.dat");
    EXPECT_FALSE(read.files[0].pieces);
    // Only the version changes, so the empty body that signals refusal must come from the absent
    // pieces digest.
    older.version = 2;
    EXPECT_EQ(engine::ProductListBody(older), "");
}

TEST(ReleaseToolTest, RefusesWhatTheLibraryCouldNotUse)
{
    TempDir dir;
    std::string key = dir.Path("k");
    ASSERT_EQ(RunTool({"keygen", key}), 0);
    // These inputs exist and the key is valid, so each refusal below comes from the one argument
    // that is wrong.
    std::ofstream(dir.Path("engine"), std::ios::binary) << "x";
    std::ofstream(dir.Path("two words.dat"), std::ios::binary) << "x";
    std::string out = dir.Path("out");
    std::vector<std::string> base = {"publish", "--key", key, "--base-url", "http://h", "--out", out};
    // Copies base on each call, so no case sees the arguments of another.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    EXPECT_NE(RunTool(with({"--version", "1", dir.Path("engine"), dir.Path("two words.dat")})),
              0); // not an element name
    EXPECT_NE(RunTool(with({"--version", std::string(128, '1'), dir.Path("engine")})), 0); // beyond the buffer
    EXPECT_NE(RunTool(with({"--version", "", dir.Path("engine")})), 0);
    EXPECT_NE(RunTool(with({"--version", "1", dir.Path("missing")})), 0);
    // Written out in full because --key itself differs from the one in base.
    EXPECT_NE(RunTool({"publish", "--key", key + ".pub", "--version", "1", "--base-url", "http://h", "--out", out,
                       dir.Path("engine")}),
              0); // a public key cannot sign
    EXPECT_EQ(RunTool({"--help"}), 0);
}

} // namespace
} // namespace qm::test
