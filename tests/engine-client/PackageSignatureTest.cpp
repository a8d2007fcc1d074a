// Package signatures: only the key's own signed statement over exactly this package, name and version,
// not expired and not older than what was installed, passes.

#include "engine-client/PackageSignature.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::engine {
namespace {

// In UTC this is 22:13:20 of that day, 6400 seconds before midnight, so a signature expiring on
// this date is still good and one expiring the day before is not.
constexpr int64_t kNow = 1700000000; // 2023-11-14

// Makes a new key pair for each test and signs one package with serial 7 and no expiry. The tests
// then change one thing at a time against that good signature.
class PackageSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(GenerateSigningKey(m_private, m_public));
        // The key is kept as hex text, two digits a byte, so 64 digits stand for 32 bytes.
        ASSERT_EQ(m_public.size(), 64u);
        ASSERT_TRUE(SignPackage(m_private, "tvDownload.7z", "1.0.3", 7, "", m_package, m_signature));
    }

    // Signs the same package, name and version with another serial or expiry. A failure is
    // reported with EXPECT because ASSERT cannot be used in a method that returns a value.
    std::string Signed(uint64_t serial, const std::string& expires) const
    {
        std::string signature;
        EXPECT_TRUE(SignPackage(m_private, "tvDownload.7z", "1.0.3", serial, expires, m_package, signature));
        return signature;
    }

    std::string m_private;
    std::string m_public;
    // The length 6 is given explicitly, and the whole package is 5006 bytes. The byte flipped at
    // 3000 therefore lies in the run of x, and a cut to 4999 drops the last 7 bytes.
    std::string m_package = std::string("7z\xbc\xaf\x27\x1c", 6) + std::string(5000, 'x');
    std::string m_signature;
};

TEST_F(PackageSignatureTest, OnlyTheSignedPackageNameVersionAndSerialPass)
{
    uint64_t serial = 0;
    // The minimum equals the signed serial, 7, and passes, so the installed package may be
    // installed again. Only a higher minimum, such as the 8 in the table below, makes it older.
    EXPECT_EQ(VerifyPackageSignature(m_public, "tvDownload.7z", "1.0.3", m_package, m_signature, 7, kNow, &serial),
              PackageCheck::kGood);
    EXPECT_EQ(serial, 7u);
    // The key text as read from a file, with its line end.
    EXPECT_EQ(VerifyPackageSignature(m_public + "\n", "tvDownload.7z", "1.0.3", m_package, m_signature, 0, kNow),
              PackageCheck::kGood);
    EXPECT_NE(m_signature.find("serial: 7\n"), std::string::npos) << "a person can read the statement";

    std::string otherPrivate;
    std::string otherPublic;
    ASSERT_TRUE(GenerateSigningKey(otherPrivate, otherPublic));
    std::string otherSignature;
    ASSERT_TRUE(SignPackage(otherPrivate, "tvDownload.7z", "1.0.3", 7, "", m_package, otherSignature));

    std::string flippedPackage = m_package;
    // One bit changes and the length stays 5006, so a check of the size alone would not notice.
    flippedPackage[3000] ^= 0x01;
    std::string flippedSignature = m_signature;
    char& digit = flippedSignature[flippedSignature.size() - 10];
    // The digit is swapped for another valid hex digit, so the text keeps its form and the answer
    // has to be kBad, not kMalformed.
    digit = digit == '0' ? '1' : '0';
    std::string raisedSerial = m_signature;
    // 9 is the length of "serial: 7", so just that piece of the statement is exchanged.
    raisedSerial.replace(raisedSerial.find("serial: 7"), 9, "serial: 9");
    std::string extraLine = m_signature;
    extraLine.insert(extraLine.find("size:"), "note: x\n");

    // kBad is for input in good form that does not match the signed statement, kMalformed for
    // input whose form is already wrong, and kNoKey for a key that is not 64 hex digits. A version
    // containing a line break could add a size line of its own to the statement, so it is refused
    // for its form. The minimum of 0 used in most rows sets no lower limit, as serials start at 1.
    struct Case {
        const char* what;
        std::string key, name, version, package, signature;
        uint64_t minimum;
        PackageCheck expected;
    } cases[] = {
        {"another key's signature", m_public, "tvDownload.7z", "1.0.3", m_package, otherSignature, 0,
         PackageCheck::kBad},
        {"checked with another key", otherPublic, "tvDownload.7z", "1.0.3", m_package, m_signature, 0,
         PackageCheck::kBad},
        {"flipped signature digit", m_public, "tvDownload.7z", "1.0.3", m_package, flippedSignature, 0,
         PackageCheck::kBad},
        {"serial raised in the text", m_public, "tvDownload.7z", "1.0.3", m_package, raisedSerial, 0,
         PackageCheck::kBad},
        {"a signed line added", m_public, "tvDownload.7z", "1.0.3", m_package, extraLine, 0, PackageCheck::kBad},
        {"flipped package byte", m_public, "tvDownload.7z", "1.0.3", flippedPackage, m_signature, 0,
         PackageCheck::kBad},
        {"truncated package", m_public, "tvDownload.7z", "1.0.3", m_package.substr(0, 4999), m_signature, 0,
         PackageCheck::kBad},
        {"other file name", m_public, "tvDownload.zip", "1.0.3", m_package, m_signature, 0, PackageCheck::kBad},
        {"other version", m_public, "tvDownload.7z", "1.0.4", m_package, m_signature, 0, PackageCheck::kBad},
        {"version with a line break", m_public, "tvDownload.7z", "1.0.3\nsize: 1", m_package, m_signature, 0,
         PackageCheck::kMalformed},
        {"the old raw 64-byte form", m_public, "tvDownload.7z", "1.0.3", m_package, std::string(64, 's'), 0,
         PackageCheck::kMalformed},
        {"missing signature", m_public, "tvDownload.7z", "1.0.3", m_package, "", 0, PackageCheck::kMalformed},
        {"signature line cut", m_public, "tvDownload.7z", "1.0.3", m_package,
         m_signature.substr(0, m_signature.size() - 3) + "\n", 0, PackageCheck::kMalformed},
        {"replayed older serial", m_public, "tvDownload.7z", "1.0.3", m_package, m_signature, 8, PackageCheck::kOlder},
        {"expired the day before", m_public, "tvDownload.7z", "1.0.3", m_package, Signed(7, "2023-11-13"), 0,
         PackageCheck::kExpired},
        {"valid through its day", m_public, "tvDownload.7z", "1.0.3", m_package, Signed(7, "2023-11-14"), 0,
         PackageCheck::kGood},
        {"no key", "", "tvDownload.7z", "1.0.3", m_package, m_signature, 0, PackageCheck::kNoKey},
        {"key not hex", std::string(64, 'g'), "tvDownload.7z", "1.0.3", m_package, m_signature, 0,
         PackageCheck::kNoKey},
        {"short key", m_public.substr(0, 62), "tvDownload.7z", "1.0.3", m_package, m_signature, 0,
         PackageCheck::kNoKey},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VerifyPackageSignature(c.key, c.name, c.version, c.package, c.signature, c.minimum, kNow), c.expected)
            << c.what;
}

TEST_F(PackageSignatureTest, KeysNamesSerialsAndDates)
{
    // The public key can be worked out again from the private one; an unusable private key gives
    // an empty string.
    EXPECT_EQ(PublicKeyOf(m_private), m_public);
    EXPECT_EQ(PublicKeyOf("not a key"), "");
    std::string signature;
    // Signing refuses what could not be checked later: a bad key, the serial 0, which ParseSerial
    // rejects as well, and a date that is not in the calendar.
    EXPECT_FALSE(SignPackage("not a key", "a.7z", "1", 1, "", m_package, signature));
    EXPECT_FALSE(SignPackage(m_private, "a.7z", "1", 0, "", m_package, signature)) << "serial 0";
    EXPECT_FALSE(SignPackage(m_private, "a.7z", "1", 1, "2023-02-30", m_package, signature)) << "no such day";

    EXPECT_EQ(PackageFileName("http://h/ActiveX/update/tvDownload.7z"), "tvDownload.7z");
    // The query holds a slash of its own, so the query and fragment have to be cut off before the
    // last slash is looked for; otherwise the name would come out as y.
    EXPECT_EQ(PackageFileName("http://h/a/pkg.zip?x=/y#z"), "pkg.zip");
    EXPECT_EQ(PackageFileName("pkg.zip"), "pkg.zip");

    EXPECT_EQ(ParseSerial("12"), 12u);
    // The last one has 19 digits and would still fit in 64 bits, so it is refused by a tighter
    // limit than overflow.
    for (const char* bad : {"", "0", "-1", "1x", "1234567890123456789"})
        EXPECT_FALSE(ParseSerial(bad)) << bad;
    // The result is the first second after the named day, which keeps a package valid through the
    // whole of it: the end of 1970-01-01 is 86400.
    EXPECT_EQ(ParseExpiry("1970-01-01"), 86400);
    // In turn: a month with one digit, a month 13, February 29 in a year that is no leap year,
    // missing dashes, and a day before 1970.
    for (const char* bad : {"2023-1-01", "2023-13-01", "2023-02-29", "20230101", "1969-12-31"})
        EXPECT_FALSE(ParseExpiry(bad)) << bad;
}

} // namespace
} // namespace qm::engine
