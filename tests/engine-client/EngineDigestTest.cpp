// The digest the engine leaves on a finished file: trusted while the file is as it was, read otherwise.
#include "engine-client/SignedDocument.h"

#include "net/EngineProtocol.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <utility>
#include <vector>

namespace qm::engine {
namespace {

std::string IdentityOf(const std::string& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return std::to_string(info.st_size) + " " +
           std::to_string(int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
}

bool SetAttributes(const std::string& path, const std::string& digest, const std::string& identity)
{
    return ::setxattr(path.c_str(), nwEngine::kDigestAttribute, digest.data(), digest.size(), 0) == 0 &&
           ::setxattr(path.c_str(), nwEngine::kIdentityAttribute, identity.data(), identity.size(), 0) == 0;
}

// The attribute names another file's digest: when it is believed, the file was not read (its own
// bytes would give another digest); when it is not, the file's real digest comes from reading it.
TEST(EngineDigestTest, TheAttributeSpeaksForTheFileOnlyWhileItIsUnchanged)
{
    test::TempDir dir;
    const std::string claimed = ToHex(Sha256Of("what the publisher signed"));
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change; // after the attributes were set
        bool believed;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const std::string&) {}, true},
        {"rewritten with the same size",
         [](const std::string& path) {
             timespec later[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
             std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "Z";
             ::utimensat(AT_FDCWD, path.c_str(), later, 0);
         },
         false},
        {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }, false},
        {"a digest that is not hex",
         [&](const std::string& path) {
             std::string bad(64, 'g');
             ::setxattr(path.c_str(), nwEngine::kDigestAttribute, bad.data(), bad.size(), 0);
         },
         false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.Path("f" + std::to_string(index++) + ".bin");
        std::ofstream(path, std::ios::binary) << "the bytes on disk";
        if (!SetAttributes(path, claimed, IdentityOf(path)))
            GTEST_SKIP() << "this file system refuses user attributes";
        c.change(path);
        std::optional<std::pair<Sha256Digest, int64_t>> digest = Sha256FromAttributes(path);
        if (c.believed) {
            ASSERT_TRUE(digest);
            EXPECT_EQ(ToHex(digest->first), claimed);
            EXPECT_EQ(digest->second, int64_t(std::string("the bytes on disk").size()));
        } else {
            EXPECT_FALSE(digest);
        }
    }
    // Without attributes there is nothing to believe.
    std::string plain = dir.Path("plain.bin");
    std::ofstream(plain, std::ios::binary) << "x";
    EXPECT_FALSE(Sha256FromAttributes(plain));
}

} // namespace
} // namespace qm::engine
