/*
 * Computes MD4 over data that arrives in pieces of any length. Update counts the bits, hands each
 * full 64-byte block to Transform and keeps the rest in buffer_; Final pads through Update, writes
 * out the four state words and resets the context for the next message. Between calls buffered_
 * stays below 64.
 */
#include "engine-client/ctCMD4.h"

#include <cstring>

namespace {

// bits must be 1 to 31, since a shift by 32 is undefined; the tables below use 3 to 19.
uint32_t RotateLeft(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

uint32_t LoadLittleEndian(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void StoreLittleEndian(uint64_t value, unsigned char* bytes, int count)
{
    for (int i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Picks bit by bit: y where x is 1, z where x is 0.
uint32_t F(uint32_t x, uint32_t y, uint32_t z)
{
    return (x & y) | (~x & z);
}
// Majority: a result bit is 1 when at least two of the three are.
uint32_t G(uint32_t x, uint32_t y, uint32_t z)
{
    return (x & y) | (x & z) | (y & z);
}
uint32_t H(uint32_t x, uint32_t y, uint32_t z)
{
    return x ^ y ^ z;
}

} // namespace

ctCMD4::ctCMD4()
{
    Reset();
}

ctCMD4::~ctCMD4() = default;

void ctCMD4::Reset()
{
    state_[0] = 0x67452301u;
    state_[1] = 0xEFCDAB89u;
    state_[2] = 0x98BADCFEu;
    state_[3] = 0x10325476u;
    bitCount_ = 0;
    std::memset(buffer_, 0, sizeof buffer_);
    buffered_ = 0;
}

int ctCMD4::Update(const void* data, int64_t length)
{
    if (length < 0 || (data == nullptr && length != 0))
        return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    auto left = static_cast<uint64_t>(length);
    // The count is of bits modulo 2^64, as the padding stores it.
    bitCount_ += left << 3;
    if (buffered_ > 0) {
        // With 60 bytes held and 10 arriving, 4 complete the held block and the other 6 are
        // buffered further down.
        size_t take = 64 - buffered_;
        if (take > left)
            take = static_cast<size_t>(left);
        std::memcpy(buffer_ + buffered_, bytes, take);
        buffered_ += take;
        bytes += take;
        left -= take;
        if (buffered_ < 64)
            return 1;
        Transform(buffer_);
        buffered_ = 0;
    }
    // Full blocks are read straight from the caller's memory, without a copy through buffer_.
    while (left >= 64) {
        Transform(bytes);
        bytes += 64;
        left -= 64;
    }
    if (left > 0) {
        std::memcpy(buffer_, bytes, static_cast<size_t>(left));
        buffered_ = static_cast<size_t>(left);
    }
    return 1;
}

void ctCMD4::Final(unsigned char digest[kDigestSize])
{
    unsigned char length[8];
    // Saved before padding, because the Update calls below add the padding to bitCount_ as well.
    StoreLittleEndian(bitCount_, length, 8);
    // 0x80, then zeros up to 56 bytes modulo 64, then the bit count of the message before padding.
    static const unsigned char kPadding[64] = {0x80};
    // 10 bytes held need 46 of padding. 60 held leave no room for the length, so 60 more run into
    // a second block up to its byte 56. The most is 64, for 56 held, which is all kPadding has.
    size_t padding = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
    Update(kPadding, static_cast<int64_t>(padding));
    Update(length, 8); // leaves the buffer empty: 56 + 8 bytes close a block
    for (int i = 0; i < 4; ++i)
        StoreLittleEndian(state_[i], digest + 4 * i, 4);
    Reset();
}

void ctCMD4::Transform(const unsigned char block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLittleEndian(block + 4 * i);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

    static const int kShift1[4] = {3, 7, 11, 19};
    // Each step computes one word and shifts the names along, so after 4 steps, and thus after 16,
    // every variable is back in its own place for the next round.
    for (int i = 0; i < 16; ++i) {
        uint32_t t = a + F(b, c, d) + x[i];
        a = d;
        d = c;
        c = b;
        b = RotateLeft(t, kShift1[i % 4]);
    }
    static const int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static const int kShift2[4] = {3, 5, 9, 13};
    // Same rotation as the first round, with the words taken in column order and a constant added.
    for (int i = 0; i < 16; ++i) {
        uint32_t t = a + G(b, c, d) + x[kOrder2[i]] + 0x5A827999u;
        a = d;
        d = c;
        c = b;
        b = RotateLeft(t, kShift2[i % 4]);
    }
    static const int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static const int kShift3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        uint32_t t = a + H(b, c, d) + x[kOrder3[i]] + 0x6ED9EBA1u;
        a = d;
        d = c;
        c = b;
        b = RotateLeft(t, kShift3[i % 4]);
    }
    // Adding to the old state chains the blocks; the sums wrap modulo 2^32.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}
