#pragma once
// Signed engine packages. The publisher signs a short statement about each package: its file name, the
// manifest's version text, a serial that only grows from release to release, an optional expiry date,
// its size and its SHA-256. The statement travels beside the package as "<package URL>.sig", a signed
// document (SignedDocument.h), and the updater checks it before it unpacks anything, so a package that
// was not published with the key, was changed since, or is older than one already installed is never run.

#include "engine-client/SignedDocument.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::engine {

// Why a package's signature is not good beyond the signature itself.
enum class PackageCheck {
    kGood,
    kNoKey,
    kMalformed, // not a signed package statement, or one naming another file, version, size or digest
    kBad, // the signature does not verify
    kExpired,
    kOlder, // a serial lower than one already installed
};

// The statement's text without its signature line; empty when a name, version or expiry holds control
// bytes, is empty, or the serial is 0 (they would make the statement ambiguous).
std::string PackageStatement(std::string_view fileName, std::string_view version, uint64_t serial,
                             std::string_view expires, std::string_view package);

// The file name a package URL names: the text after its last "/", without query or fragment.
std::string PackageFileName(std::string_view url);

// now: seconds since the epoch; minimumSerial: the lowest serial still accepted. serial: set to the
// statement's serial when the check is good.
PackageCheck VerifyPackageSignature(std::string_view publicKeyHex, std::string_view fileName, std::string_view version,
                                    std::string_view package, std::string_view signature, uint64_t minimumSerial,
                                    int64_t now, uint64_t* serial = nullptr);

// Signs a package with a PEM private key (expires: "YYYY-MM-DD" or empty); false when the key cannot be
// read or the statement not made.
bool SignPackage(std::string_view privateKeyPem, std::string_view fileName, std::string_view version, uint64_t serial,
                 std::string_view expires, std::string_view package, std::string& signature);

} // namespace qm::engine
