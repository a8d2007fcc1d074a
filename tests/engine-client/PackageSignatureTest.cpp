// Package signatures: only the key's own signature over exactly this package, name and version passes.

#include "engine-client/PackageSignature.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::engine {
namespace {

class PackageSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(GenerateSigningKey(m_private, m_public));
        ASSERT_EQ(m_public.size(), 64u);
        ASSERT_TRUE(SignPackage(m_private, "tvDownload.7z", "1.0.3", m_package, m_signature));
        ASSERT_EQ(m_signature.size(), kSignatureBytes);
    }

    SignatureCheck Check(const std::string& key, const std::string& name, const std::string& version,
                         const std::string& package, const std::string& signature) const
    {
        return VerifyPackageSignature(key, name, version, package, signature);
    }

    std::string m_private;
    std::string m_public;
    std::string m_package = std::string("7z\xbc\xaf\x27\x1c", 6) + std::string(5000, 'x');
    std::string m_signature;
};

TEST_F(PackageSignatureTest, OnlyTheSignedPackageNameAndVersionPass)
{
    EXPECT_EQ(Check(m_public, "tvDownload.7z", "1.0.3", m_package, m_signature), SignatureCheck::kGood);
    // The key text as read from a file, with its line end.
    EXPECT_EQ(Check(m_public + "\n", "tvDownload.7z", "1.0.3", m_package, m_signature), SignatureCheck::kGood);

    std::string otherPrivate;
    std::string otherPublic;
    ASSERT_TRUE(GenerateSigningKey(otherPrivate, otherPublic));
    std::string otherSignature;
    ASSERT_TRUE(SignPackage(otherPrivate, "tvDownload.7z", "1.0.3", m_package, otherSignature));

    std::string flippedPackage = m_package;
    flippedPackage[3000] ^= 0x01;
    std::string flippedSignature = m_signature;
    flippedSignature[10] = char(flippedSignature[10] ^ 0x80);

    struct Case {
        const char* what;
        std::string key, name, version, package, signature;
        SignatureCheck expected;
    } cases[] = {
        {"another key's signature", m_public, "tvDownload.7z", "1.0.3", m_package, otherSignature,
         SignatureCheck::kBad},
        {"checked with another key", otherPublic, "tvDownload.7z", "1.0.3", m_package, m_signature,
         SignatureCheck::kBad},
        {"flipped package byte", m_public, "tvDownload.7z", "1.0.3", flippedPackage, m_signature, SignatureCheck::kBad},
        {"flipped signature byte", m_public, "tvDownload.7z", "1.0.3", m_package, flippedSignature,
         SignatureCheck::kBad},
        {"truncated package", m_public, "tvDownload.7z", "1.0.3", m_package.substr(0, 4999), m_signature,
         SignatureCheck::kBad},
        {"other file name", m_public, "tvDownload.zip", "1.0.3", m_package, m_signature, SignatureCheck::kBad},
        {"other version", m_public, "tvDownload.7z", "1.0.4", m_package, m_signature, SignatureCheck::kBad},
        {"truncated signature", m_public, "tvDownload.7z", "1.0.3", m_package, m_signature.substr(0, 63),
         SignatureCheck::kMalformed},
        {"signature with a byte more", m_public, "tvDownload.7z", "1.0.3", m_package, m_signature + "x",
         SignatureCheck::kMalformed},
        {"missing signature", m_public, "tvDownload.7z", "1.0.3", m_package, "", SignatureCheck::kMalformed},
        {"version with a line break", m_public, "tvDownload.7z", "1.0.3\nsize: 1", m_package, m_signature,
         SignatureCheck::kMalformed},
        {"no key", "", "tvDownload.7z", "1.0.3", m_package, m_signature, SignatureCheck::kNoKey},
        {"key not hex", std::string(64, 'g'), "tvDownload.7z", "1.0.3", m_package, m_signature, SignatureCheck::kNoKey},
        {"short key", m_public.substr(0, 62), "tvDownload.7z", "1.0.3", m_package, m_signature, SignatureCheck::kNoKey},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Check(c.key, c.name, c.version, c.package, c.signature), c.expected) << c.what;
}

TEST_F(PackageSignatureTest, KeysAndNames)
{
    EXPECT_EQ(PublicKeyOf(m_private), m_public);
    EXPECT_EQ(PublicKeyOf("not a key"), "");
    std::string signature;
    EXPECT_FALSE(SignPackage("not a key", "a.7z", "1", m_package, signature));

    EXPECT_EQ(PackageFileName("http://h/ActiveX/update/tvDownload.7z"), "tvDownload.7z");
    EXPECT_EQ(PackageFileName("http://h/a/pkg.zip?x=/y#z"), "pkg.zip");
    EXPECT_EQ(PackageFileName("pkg.zip"), "pkg.zip");
}

} // namespace
} // namespace qm::engine
