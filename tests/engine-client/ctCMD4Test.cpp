/*
 * Checks an incremental MD4 hasher, and the block hash list and verifier declared beside it,
 * against fixed hex digests. Digest feeds a message in pieces of a chosen size and Hex makes the
 * raw result comparable, so one expected string covers every way of splitting the input. The hash
 * list tests run on repeatable bytes from Pattern, sized right at and just past 1 MiB, where a
 * second block begins.
 */
#include "engine-client/ctCMD4.h"
#include "engine-client/VerifyHash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    // The unsigned type matters: where char is signed, 0x9c would widen to ffffff9c and be cut to
    // "ff" by the three-byte buffer.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

std::string Digest(const std::string& message, size_t piece)
{
    ctCMD4 md4;
    // The last piece is shortened to what is left: 80 bytes in pieces of 63 go in as 63 and 17. An
    // empty message skips the loop, so Final runs without any Update.
    for (size_t at = 0; at < message.size(); at += piece)
        EXPECT_EQ(md4.Update(message.data() + at, static_cast<int64_t>(std::min(piece, message.size() - at))), 1);
    unsigned char digest[ctCMD4::kDigestSize];
    md4.Final(digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// The same bytes the reference digests below were computed for.
std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    // Gives 3, 10, 17 and so on, repeating every 256 bytes; changing the formula invalidates the
    // fixed digests below.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return data;
}

TEST(ctCMD4Test, RfcTestSuiteInOnePieceAndInOddPieces)
{
    struct Case {
        const char* message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const Case& c : cases) {
        // Pieces of 1, 3 and 63 bytes cross the 64-byte blocks at every offset; 1000 feeds whole.
        for (size_t piece : {1000, 1, 3, 63})
            EXPECT_EQ(Hex(Digest(c.message, piece)), c.digest) << '"' << c.message << "\" in pieces of " << piece;
    }
}

TEST(ctCMD4Test, RefusesBadInputAndStartsOverAfterFinal)
{
    ctCMD4 md4;
    EXPECT_EQ(md4.Update(nullptr, 5), 0);
    EXPECT_EQ(md4.Update("abc", -1), 0);
    EXPECT_EQ(md4.Update("abc", 3), 1);
    unsigned char first[16];
    md4.Final(first);
    // No reset is called between the two rounds. If Final kept the earlier state, the second
    // digest would not equal that of a lone "abc".
    EXPECT_EQ(md4.Update("abc", 3), 1);
    unsigned char second[16];
    md4.Final(second);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(second), 16)), "a448017aaf21d8525fc10ae87aa6729d");
}

TEST(VerifyHashTest, OneMebibyteIsOneBlockAndOneByteMoreIsTwo)
{
    std::string oneBlock = Pattern(1048576);
    EXPECT_EQ(Hex(BuildHashList(oneBlock.data(), static_cast<int64_t>(oneBlock.size()))),
              "0c101fbd4c5820e3a42def941448d503"
              "70277986a3e6cc004f7b737d8bd5c31b");
    std::string twoBlocks = Pattern(1048577);
    // The list grows from 32 to 48 bytes: 16 per block plus a closing 16. The first block's entry
    // stays the same, while the closing one changes.
    EXPECT_EQ(Hex(BuildHashList(twoBlocks.data(), static_cast<int64_t>(twoBlocks.size()))),
              "0c101fbd4c5820e3a42def941448d503"
              "7a71b83fcd0caf6fd77de7573b0d24ab"
              "b4de6cdc7489687b5272fc96fe0066e1");
}

TEST(VerifyHashTest, TheHashFileLengthDecidesWhatIsChecked)
{
    std::string data = Pattern(1048577);
    const auto size = static_cast<int64_t>(data.size());
    const std::string list = BuildHashList(data.data(), size);
    ASSERT_EQ(list.size(), 48u);

    std::string lastByteChanged = data;
    // Index 1048576 is the only byte of the second block, so this change leaves the first block
    // intact.
    lastByteChanged.back() ^= 1;
    std::string firstByteChanged = data;
    firstByteChanged.front() ^= 1;

    struct Case {
        const char* what;
        const std::string& data;
        size_t expectedLength;
        bool passes;
    };
    const Case cases[] = {
        {"whole list", data, 48, true},
        {"whole list, second block changed", lastByteChanged, 48, false},
        {"16 bytes check the first block only", lastByteChanged, 16, true},
        {"16 bytes, first block changed", firstByteChanged, 16, false},
        {"32 bytes, second block changed", lastByteChanged, 32, false},
        {"empty hash file", firstByteChanged, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VerifyHash(c.data.data(), size, list.data(), c.expectedLength), c.passes) << c.what;

    // 49 bytes is longer than the real list and no multiple of 16, so it must be refused although
    // its first 48 bytes are right.
    std::string tooLong = list + '\0';
    EXPECT_FALSE(VerifyHash(data.data(), size, tooLong.data(), tooLong.size()));
    EXPECT_FALSE(VerifyHash(nullptr, size, list.data(), 16));
    EXPECT_FALSE(VerifyHash(data.data(), -1, list.data(), 16));
}

} // namespace
