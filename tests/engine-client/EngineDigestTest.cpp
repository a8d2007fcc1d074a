// The pieces digest, and the one the engine leaves on a finished file: trusted only while the file is as
// it was, read otherwise.
#include "engine-client/SignedDocument.h"

#include "net/EngineProtocol.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <utility>
#include <vector>

namespace qm::engine {
namespace {

Sha256Digest EvpSha256(const void* data, size_t length)
{
    Sha256Digest digest{};
    unsigned int written = 0;
    EVP_Digest(data, length, digest.data(), &written, EVP_sha256(), nullptr);
    return digest;
}

// Written out from the format's words, not from the library's code: 8 MiB pieces, their digests one
// after another, the digest of that.
Sha256Digest IndependentPiecesDigest(const std::string& bytes)
{
    const size_t piece = 8 * 1024 * 1024;
    std::string digests;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        Sha256Digest one = EvpSha256(bytes.data() + at, std::min(piece, bytes.size() - at));
        digests.append(reinterpret_cast<const char*>(one.data()), one.size());
    }
    return EvpSha256(digests.data(), digests.size());
}

TEST(EngineDigestTest, ThePiecesDigestIsTheDigestOfEachPiecesDigestInOrder)
{
    const size_t mib = 1024 * 1024;
    test::TempDir dir;
    for (size_t size : {size_t(0), size_t(1), 8 * mib, 8 * mib + 1, 20 * mib + 3}) {
        SCOPED_TRACE(size);
        const std::string bytes = test::RandomBytes(size, uint32_t(size % 997));
        const Sha256Digest expected = IndependentPiecesDigest(bytes);
        // Slices that end inside a piece and cross into the next one, on one digest reused after Finish.
        PiecesSha256 pieces;
        for (size_t slice : {size_t(1) << 20 | 7, 3 * mib + 1, 9 * mib}) {
            for (size_t at = 0; at < bytes.size(); at += slice)
                pieces.Update(bytes.data() + at, std::min(slice, bytes.size() - at));
            EXPECT_EQ(ToHex(pieces.Finish()), ToHex(expected)) << "slices of " << slice;
        }
        // One read of the file gives its size and both digests.
        const std::string path = dir.Path("f.bin");
        ASSERT_TRUE(std::ofstream(path, std::ios::binary) << bytes);
        std::optional<FileDigests> read = DigestsOfFile(path, DigestKind::kBoth);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->size, int64_t(size));
        ASSERT_TRUE(read->sha256 && read->pieces);
        EXPECT_EQ(ToHex(*read->sha256), ToHex(EvpSha256(bytes.data(), bytes.size())));
        EXPECT_EQ(ToHex(*read->pieces), ToHex(expected));
    }
    EXPECT_EQ(ToHex(IndependentPiecesDigest("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

std::string IdentityOf(const std::string& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return std::to_string(info.st_size) + " " +
           std::to_string(int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
}

bool SetAttribute(const std::string& path, const char* name, const std::string& value)
{
    return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// The attribute names another file's digest, so a believed one cannot have come from the bytes.
TEST(EngineDigestTest, ThePiecesAttributeSpeaksForTheFileOnlyWhileItIsUnchanged)
{
    test::TempDir dir;
    const std::string bytes = "the bytes on disk";
    const std::string claimed = ToHex(Sha256Of("what the publisher signed"));
    using Change = std::function<void(std::string & path)>; // after the attributes were set; may name a link
    auto attribute = [](const char* name, const std::string& value) -> Change {
        return [=](std::string& path) { SetAttribute(path, name, value); };
    };
    struct Case {
        const char* name;
        Change change;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](std::string&) {}, true},
        // Today's times in nanoseconds take one digit more than the old one.
        {"unchanged since it was written now",
         [](std::string& path) {
             ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
             SetAttribute(path, nwEngine::kIdentityAttribute, IdentityOf(path));
         },
         true},
        {"rewritten with the same size",
         [](std::string& path) { std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "Z"; }, false},
        {"touched", [](std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }, false},
        {"grown", [](std::string& path) { std::ofstream(path, std::ios::app) << "more"; }, false},
        {"truncated", [](std::string& path) { std::filesystem::resize_file(path, 3); }, false},
        {"a link to a good file",
         [](std::string& path) {
             std::string link = path + ".link";
             std::filesystem::create_symlink(path, link);
             path = link;
         },
         false},
        {"a digest that is not hex", attribute(nwEngine::kPiecesDigestAttribute, std::string(64, 'g')), false},
        {"a digest in capitals", attribute(nwEngine::kPiecesDigestAttribute, std::string(64, 'A')), false},
        {"a digest too short", attribute(nwEngine::kPiecesDigestAttribute, claimed.substr(1)), false},
        {"a digest too long", attribute(nwEngine::kPiecesDigestAttribute, claimed + "0"), false},
        {"an identity with more after it",
         [](std::string& path) { SetAttribute(path, nwEngine::kIdentityAttribute, IdentityOf(path) + " 1"); }, false},
        {"an identity with a sign",
         [](std::string& path) { SetAttribute(path, nwEngine::kIdentityAttribute, "+" + IdentityOf(path)); }, false},
        {"no identity", [](std::string& path) { ::removexattr(path.c_str(), nwEngine::kIdentityAttribute); }, false},
        {"no digest", [](std::string& path) { ::removexattr(path.c_str(), nwEngine::kPiecesDigestAttribute); }, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.Path("f" + std::to_string(index++) + ".bin");
        std::ofstream(path, std::ios::binary) << bytes;
        // An old time: any change gives the file another one, even within the clock's tick.
        timespec old[2] = {{946684800, 5}, {946684800, 5}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        if (!SetAttribute(path, nwEngine::kPiecesDigestAttribute, claimed) ||
            !SetAttribute(path, nwEngine::kIdentityAttribute, IdentityOf(path)))
            GTEST_SKIP() << "this file system refuses user attributes";
        c.change(path);
        std::optional<TrustedPieces> trusted = TrustedPiecesDigest(path);
        if (c.trusted) {
            ASSERT_TRUE(trusted);
            EXPECT_EQ(ToHex(trusted->pieces), claimed);
            EXPECT_EQ(trusted->identity.size, int64_t(bytes.size()));
            EXPECT_TRUE(trusted->identity.regular);
        } else {
            EXPECT_FALSE(trusted);
        }
    }
    // Without attributes there is nothing to believe.
    std::string plain = dir.Path("plain.bin");
    std::ofstream(plain, std::ios::binary) << "x";
    EXPECT_FALSE(TrustedPiecesDigest(plain));
}

} // namespace
} // namespace qm::engine
