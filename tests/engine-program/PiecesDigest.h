#pragma once
// The pieces digest worked out here, apart from the engine: OpenSSL's one-shot SHA-256 of every 8 MiB
// piece, then of their digests one after another.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <string>

namespace qm::test {

inline std::string PiecesDigestOf(const std::string& content)
{
    constexpr size_t kPiece = 8 << 20;
    std::string digests;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (size_t at = 0; at < content.size(); at += kPiece) {
        EVP_Digest(content.data() + at, std::min(kPiece, content.size() - at), digest, &length, EVP_sha256(), nullptr);
        digests.append(reinterpret_cast<const char*>(digest), length);
    }
    EVP_Digest(digests.data(), digests.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The attribute's value, empty when there is none.
inline std::string Attribute(const std::string& path, const char* name)
{
    char value[256];
    ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string() : std::string(value, size_t(n));
}

// Whether the file system under `folder` keeps user attributes at all.
inline bool KeepsUserAttributes(const std::string& folder)
{
    std::string probe = folder + "/.attribute-probe";
    std::FILE* file = std::fopen(probe.c_str(), "w");
    if (!file)
        return false;
    std::fclose(file);
    bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    std::remove(probe.c_str());
    return kept;
}

// The file carries the pieces digest of `content` and the size and modification time it has now.
inline void ExpectPiecesDigestAttributes(const std::string& path, const std::string& content)
{
    EXPECT_EQ(Attribute(path, "user.quillmark.sha256-pieces"), PiecesDigestOf(content)) << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(Attribute(path, "user.quillmark.identity"),
              std::to_string(info.st_size) + " " +
                  std::to_string(int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec))
        << path;
}

} // namespace qm::test
