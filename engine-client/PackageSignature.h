#pragma once
// Signed engine packages. The publisher signs, with Ed25519, a short statement about each package: its
// file name, the manifest's version text, its size and its SHA-256. The signature travels beside the
// package as "<package URL>.sig" (the 64 raw signature bytes), and the updater checks it before it unpacks
// anything, so a package that was not published with the key (or was changed since) is never run.
//
// Keys: the private key is a PEM (PKCS #8) text kept by the publisher; the public key is written as 64
// hex digits of the raw 32-byte key, the form the settings take.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::engine {

inline constexpr size_t kSignatureBytes = 64;

enum class SignatureCheck {
    kGood,
    kNoKey, // the public key is missing or not 64 hex digits
    kMalformed, // the signature is not exactly kSignatureBytes long, or the statement cannot be made
    kBad, // a well-formed signature that does not verify
};

// The signed statement; empty when a name or version holds control bytes or is empty (they would make
// the statement ambiguous).
std::string PackageStatement(std::string_view fileName, std::string_view version, std::string_view package);

// The file name a package URL names: the text after its last "/", without query or fragment.
std::string PackageFileName(std::string_view url);

// The key text is 64 hex digits of a key OpenSSL takes: without one no package can ever verify.
bool IsUsablePublicKey(std::string_view publicKeyHex);

SignatureCheck VerifyPackageSignature(std::string_view publicKeyHex, std::string_view fileName,
                                      std::string_view version, std::string_view package, std::string_view signature);

// Signs a package with a PEM private key; false when the key cannot be read or the statement not made.
bool SignPackage(std::string_view privateKeyPem, std::string_view fileName, std::string_view version,
                 std::string_view package, std::string& signature);

// A new key pair: the PEM private key and the public key as hex.
bool GenerateSigningKey(std::string& privateKeyPem, std::string& publicKeyHex);

// The hex public key of a PEM private key; empty when the key cannot be read.
std::string PublicKeyOf(std::string_view privateKeyPem);

} // namespace qm::engine
