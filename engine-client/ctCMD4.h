#pragma once
// MD4 message digest (RFC 1320). The engine's hash files use it to catch corrupted downloads; it is a
// corruption check only, never a proof of origin.

#include <cstddef>
#include <cstdint>

class ctCMD4 {
public:
    static constexpr size_t kDigestSize = 16;

    ctCMD4();
    virtual ~ctCMD4();

    // Adds length bytes. 1, or 0 (nothing added) for a null pointer or a negative length; a null pointer
    // with a length of 0 is accepted as nothing to add.
    int Update(const void* data, int64_t length);

    // Pads the message, writes the 16-byte digest and starts a new message on the same context.
    void Final(unsigned char digest[kDigestSize]);

private:
    void Reset();
    void Transform(const unsigned char block[64]);

    uint32_t state_[4];
    uint64_t bitCount_;
    unsigned char buffer_[64];
    size_t buffered_;
};
