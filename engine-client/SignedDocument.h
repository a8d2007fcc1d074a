#pragma once
// Signed documents of the publisher, the one form both engine packages and product lists are signed in:
// text, a line naming the kind and its version first, then one "name: value" field a line, and last
// "signature: <128 hex digits>", the Ed25519 signature over every byte before that line. A person can
// read one; nothing in it counts unless the whole is signed.
//
// Keys: the private key is a PEM (PKCS #8) text kept by the publisher; the public key is written as 64
// hex digits of the raw 32-byte key, the form the settings take. Serials only grow: the highest one
// accepted for a publisher key is kept in the data folder, so an older genuine document is refused.

#include "platform/Folder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// The pieces digest of bytes fed in order, as the engine leaves it on a finished file
// (net/EngineProtocol.h): the SHA-256 over the SHA-256 of each kDigestPieceBytes piece.
class PiecesSha256 {
public:
    PiecesSha256();
    ~PiecesSha256();
    PiecesSha256(const PiecesSha256&) = delete;
    PiecesSha256& operator=(const PiecesSha256&) = delete;
    void Reset();
    void Update(const void* data, size_t length);
    // The digest of everything since the last Reset; the state is reset afterwards.
    Sha256Digest Finish();

private:
    Sha256 piece_;
    Sha256 outer_;
    int64_t inPiece_ = 0;
};

Sha256Digest Sha256Of(std::string_view bytes);

// Which digests a read of a file takes: each one is a pass of SHA-256 over every byte.
enum class DigestKind { kWhole, kPieces, kBoth };

struct FileDigests {
    int64_t size = 0;
    std::optional<Sha256Digest> sha256; // the whole file's, when asked for
    std::optional<Sha256Digest> pieces; // the pieces digest, when asked for
};

// The digests asked for, from one pass over bytes fed in order.
class FileDigester {
public:
    explicit FileDigester(DigestKind kind);
    void Update(const void* data, size_t length);
    FileDigests Finish();

private:
    std::optional<Sha256> whole_;
    std::optional<PiecesSha256> pieces_;
    int64_t size_ = 0;
};

// Reads an open file to its end once for its size and the digests asked for; nullopt when it cannot be
// read whole, or when stop (asked after each buffer) says so.
std::optional<FileDigests> DigestsOfDescriptor(int fd, DigestKind kind, const std::function<bool()>& stop = {});
// The same for the regular file at path, no link followed.
std::optional<FileDigests> DigestsOfFile(const std::string& path, DigestKind kind = DigestKind::kBoth,
                                         const std::function<bool()>& stop = {});

// The pieces digest the engine left on a file it finished, and what the file is now.
struct TrustedPieces {
    Sha256Digest pieces{};
    platform::FileIdentity identity;
};
// The engine's pieces digest when it still speaks for the file at path: a regular file (no link
// followed) that has exactly the size and modification time the engine noted beside the digest. nullopt
// for anything else (the file is then to be read).
std::optional<TrustedPieces> TrustedPiecesDigest(const std::string& path);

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
