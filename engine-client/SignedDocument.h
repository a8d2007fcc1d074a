#pragma once
// Signed documents of the publisher, the one form both engine packages and product lists are signed in:
// text, a line naming the kind and its version first, then one "name: value" field a line, and last
// "signature: <128 hex digits>", the Ed25519 signature over every byte before that line. A person can
// read one; nothing in it counts unless the whole is signed.
//
// Keys: the private key is a PEM (PKCS #8) text kept by the publisher; the public key is written as 64
// hex digits of the raw 32-byte key, the form the settings take. Serials only grow: the highest one
// accepted for a publisher key is kept in the data folder, so an older genuine document is refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::engine {

enum class SignatureCheck {
    kGood,
    kNoKey, // the public key is missing or not 64 hex digits
    kMalformed, // no signature line, a signature that is not 128 hex digits, or a field that is not "name: value"
    kBad, // a well-formed signature that does not verify
};

struct SignedFields {
    std::string header; // the first line
    std::vector<std::pair<std::string, std::string>> fields; // in their order; names may repeat
    // The first field of that name, or null.
    const std::string* Find(std::string_view name) const;
};

// The body with its signature line appended; empty when the key cannot be read, or the body is empty or
// does not end its last line.
std::string SignDocument(std::string_view privateKeyPem, std::string_view body);

// Checks the signature over the body and, when good, splits the body into fields.
SignatureCheck VerifyDocument(std::string_view publicKeyHex, std::string_view document, SignedFields& out);

// A new key pair: the PEM private key and the public key as hex.
bool GenerateSigningKey(std::string& privateKeyPem, std::string& publicKeyHex);
// The hex public key of a PEM private key; empty when the key cannot be read.
std::string PublicKeyOf(std::string_view privateKeyPem);
// The key in its canonical form (lower-case hex, no white space); empty when it is not a key.
std::string CanonicalPublicKey(std::string_view publicKeyHex);

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 fed piece by piece, as bytes arrive.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Reset();
    void Update(const void* data, size_t length);
    // The digest of everything since the last Reset; the state is reset afterwards.
    Sha256Digest Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest Sha256Of(std::string_view bytes);
// The digest of a file's bytes and its size; nullopt when it cannot be read whole.
std::optional<std::pair<Sha256Digest, int64_t>> Sha256OfFile(const std::string& path);
// The digest and size the engine left on a finished file (its extended attributes), when the file still
// has the size and modification time they name; nullopt otherwise (then the file is to be read).
std::optional<std::pair<Sha256Digest, int64_t>> Sha256FromAttributes(const std::string& path);
std::string ToHex(const Sha256Digest& digest);
std::optional<Sha256Digest> DigestFromHex(std::string_view hex);

// A serial: decimal digits only, 1 to 18 of them, not 0.
std::optional<uint64_t> ParseSerial(std::string_view text);
// An expiry date "YYYY-MM-DD" (UTC): the first second after that day, as seconds since the epoch.
std::optional<int64_t> ParseExpiry(std::string_view text);

// The highest serial accepted for this kind of document ("engine", "product") and key; 0 when none.
uint64_t AcceptedSerial(std::string_view kind, std::string_view publicKeyHex);
// Keeps serial as the highest accepted when it is higher than the one kept; false when it cannot be
// written.
bool RaiseAcceptedSerial(std::string_view kind, std::string_view publicKeyHex, uint64_t serial);

} // namespace qm::engine
