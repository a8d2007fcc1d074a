/*
 * Builds the list of block digests for a package in memory, closes it with the digest of that
 * list, and checks a package by comparing the start of its list with the expected bytes.
 */
#include "engine-client/VerifyHash.h"

#include "engine-client/ctCMD4.h"

#include <cstring>

std::string BuildHashList(const void* data, int64_t size)
{
    std::string list;
    if (size < 0 || (data == nullptr && size != 0))
        return list;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Rounds up: 1048577 bytes make 2 blocks, 0 bytes make none.
    int64_t blocks = (size + kHashBlockSize - 1) / kHashBlockSize;
    list.reserve(static_cast<size_t>(blocks + 1) * ctCMD4::kDigestSize);
    ctCMD4 md4;
    unsigned char digest[ctCMD4::kDigestSize];
    for (int64_t i = 0; i < blocks; ++i) {
        int64_t offset = i * kHashBlockSize;
        int64_t length = size - offset < kHashBlockSize ? size - offset : kHashBlockSize;
        md4.Update(bytes + offset, length);
        // Final also resets the context, so one object serves every block and then the list.
        md4.Final(digest);
        list.append(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    // Must run before the last append, as the closing digest covers the block digests alone.
    md4.Update(list.data(), static_cast<int64_t>(list.size()));
    md4.Final(digest);
    list.append(reinterpret_cast<const char*>(digest), sizeof digest);
    return list;
}

bool VerifyHash(const void* data, int64_t size, const void* expected, size_t expectedSize)
{
    if (size < 0 || (data == nullptr && size != 0) || (expected == nullptr && expectedSize != 0))
        return false;
    if (expectedSize == 0)
        return true;
    std::string list = BuildHashList(data, size);
    // The length test comes first and keeps memcmp inside the list.
    return expectedSize <= list.size() && std::memcmp(list.data(), expected, expectedSize) == 0;
}
