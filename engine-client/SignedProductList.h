#pragma once
// The product's signed list: a signed document (SignedDocument.h) published beside the file list as
// "<list>.signed". It binds the list's own bytes (their SHA-256) to the size and digests of every file an
// entry names, with a serial that only grows and an optional expiry date:
//
//   quillmark product list 2
//   list: pellam_list.txt
//   list-sha256: <64 hex>
//   serial: 12
//   expires: 2031-12-31                      (optional; valid through that day, UTC)
//   file: <size> <64 hex SHA-256> <64 hex pieces digest> <the entry as the list's line names it, trimmed>
//   ...
//   signature: <128 hex>
//
// The pieces digest is the one the engine leaves on a file it finished (net/EngineProtocol.h), so such a
// file is checked without reading it. Version 1 lists, still read, have no pieces digest:
// "file: <size> <64 hex SHA-256> <entry>".

#include "engine-client/SignedDocument.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::engine {

inline constexpr const char* kSignedListSuffix = ".signed";

struct SignedProductFile {
    std::string entry;
    int64_t size = 0;
    Sha256Digest sha256{};
    std::optional<Sha256Digest> pieces; // version 2: every file has one; version 1: none
};

struct SignedProductList {
    int version = 2; // 1 or 2
    std::string listName;
    Sha256Digest listSha256{};
    uint64_t serial = 0;
    std::string expires; // empty: none
    std::vector<SignedProductFile> files;
};

// The document's text without its signature line; empty when a field could not be written unambiguously
// (an entry or name with a line break, a serial of 0, a bad expiry date) or a file's digests do not fit
// the version (a pieces digest for each file in version 2, none in version 1).
std::string ProductListBody(const SignedProductList& list);

enum class ProductListCheck {
    kGood,
    kNoKey,
    kNotSigned, // missing, malformed, or not signed by the key
    kOtherList, // signed for other list bytes
    kExpired,
    kOlder, // a serial lower than one accepted before
};

// Checks a signed list against the list bytes it must be for; out holds the list when good.
ProductListCheck VerifyProductList(std::string_view publicKeyHex, std::string_view document, std::string_view listBytes,
                                   uint64_t minimumSerial, int64_t now, SignedProductList& out);

// The cause in English, for the service log.
std::string ProductListCheckText(ProductListCheck check);

} // namespace qm::engine
