#pragma once
// The engine's hash files: the MD4 digest of every 1 MiB block of a package, then the digest of that
// list. A hash file holds a prefix of this list; its whole length is checked.

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int64_t kHashBlockSize = 1048576;

// The full list for data of the given size: one 16-byte digest per block (the last block may be
// shorter; no block at all for an empty package), then the digest of those digests.
std::string BuildHashList(const void* data, int64_t size);

// True when expected equals the first expectedSize bytes of the list (an empty expectation passes; one
// longer than the list fails). A null data pointer with a non-zero size, a negative size, or a null
// expectation with a non-zero length fails.
bool VerifyHash(const void* data, int64_t size, const void* expected, size_t expectedSize);
