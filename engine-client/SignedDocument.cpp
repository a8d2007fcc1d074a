/*
 * Signs and verifies text documents with Ed25519 keys, computes SHA-256 digests of memory and
 * files, and keeps the highest accepted serial for each kind and key in a small file. Verification
 * checks the signature over the raw body first and splits it into fields only afterwards, so no
 * field comes from a text whose signature failed. File digests run through one FileDigester, which
 * feeds a whole-file hash, a hash of piece hashes, or both from the same buffers.
 * TrustedPiecesDigest spares that read when the attributes left on a file still match its size and
 * modification time.
 */
#include "engine-client/SignedDocument.h"
#include "net/utHex.h"

#include "downloadlib/CGetPath_Torva.h"
#include "downloadlib/FileSystemUtil.h"
#include "net/EngineProtocol.h"
#include "platform/File.h"
#include "platform/ReplacingFile.h"
#include "platform/UniqueFd.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace qm::engine {
namespace {

// These deleters let unique_ptr own the OpenSSL objects, so every early return below frees what
// was made before it.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;
constexpr std::string_view kSignatureField = "signature: ";
constexpr char kHexDigits[] = "0123456789abcdef";

std::string HexOf(const unsigned char* bytes, size_t length)
{
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // High half first: the byte 0xa5 gives 'a', then '5'. The digits must stay lower case,
        // since names of serial files are built from this text and LowerHex accepts no other form.
        text.push_back(kHexDigits[bytes[i] >> 4]);
        text.push_back(kHexDigits[bytes[i] & 15]);
    }
    return text;
}

bool FromHex(std::string_view hex, unsigned char* out, size_t length)
{
    // The exact length is settled before any indexing, so an odd or short text is refused rather
    // than read past its end. A bad digit further on leaves out partly written; callers use it
    // only on true.
    if (hex.size() != length * 2)
        return false;
    for (size_t i = 0; i < length; ++i) {
        int high = utHexDigit(hex[2 * i]);
        int low = utHexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

// The key text as given in a setting or a file: surrounding white space is ignored.
std::string_view Trimmed(std::string_view text)
{
    const char* space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

Pkey PublicKeyFromHex(std::string_view hex)
{
    unsigned char raw[kPublicKeyBytes];
    if (!FromHex(Trimmed(hex), raw, sizeof raw))
        return nullptr;
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof(raw)));
}

Pkey PrivateKeyFromPem(std::string_view pem)
{
    // The BIO reads pem in place without a copy, which holds because it is gone before this
    // function returns.
    Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio)
        return nullptr;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // PEM can carry other key types, such as RSA. They are refused here because the key and
    // signature sizes in this code are those of Ed25519.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

std::string PublicHex(EVP_PKEY* key)
{
    unsigned char raw[kPublicKeyBytes];
    size_t length = sizeof(raw);
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof(raw))
        return {};
    return HexOf(raw, length);
}

// Splits each line after the header at its first ": ", so "file: a: b" gives the name "file" and
// the value "a: b". A value may be empty, a name may not, and the last line needs its line feed
// too. On false, out may hold the fields read so far.
bool ParseFields(std::string_view body, SignedFields& out)
{
    out = SignedFields{};
    size_t feed = body.find('\n');
    if (feed == std::string_view::npos || feed == 0)
        return false;
    out.header = std::string(body.substr(0, feed));
    body.remove_prefix(feed + 1);
    while (!body.empty()) {
        feed = body.find('\n');
        if (feed == std::string_view::npos)
            return false;
        std::string_view line = body.substr(0, feed);
        body.remove_prefix(feed + 1);
        size_t colon = line.find(": ");
        if (colon == std::string_view::npos || colon == 0)
            return false;
        out.fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    return true;
}

// The key is part of the name, so each publisher key has a count of its own. The canonical form
// makes the same key find the same file however it was typed. Callers refuse an invalid key first,
// because it would add nothing to the name.
std::string SerialPath(std::string_view kind, std::string_view publicKeyHex)
{
    kmCString folder;
    CGetPath_Torva::Global().GetDownloaderPath(folder);
    return std::string(folder.c_str()) + "config/accepted-serial-" + std::string(kind) + "-" +
           CanonicalPublicKey(publicKeyHex);
}

} // namespace

// The pointer goes into fields, so it holds only until the object is changed or destroyed.
const std::string* SignedFields::Find(std::string_view name) const
{
    for (const auto& [key, value] : fields)
        if (key == name)
            return &value;
    return nullptr;
}

std::string SignDocument(std::string_view privateKeyPem, std::string_view body)
{
    Pkey key = PrivateKeyFromPem(privateKeyPem);
    // The body must end its last line, or the signature line would not start a line of its own as
    // VerifyDocument requires.
    if (!key || body.empty() || body.back() != '\n')
        return {};
    MdCtx context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; it also takes the message in one
    // call, not in parts.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return {};
    unsigned char out[kSignatureBytes];
    size_t length = sizeof(out);
    if (EVP_DigestSign(context.get(), out, &length, reinterpret_cast<const unsigned char*>(body.data()), body.size()) !=
            1 ||
        length != sizeof(out))
        return {};
    return std::string(body) + std::string(kSignatureField) + HexOf(out, length) + "\n";
}

SignatureCheck VerifyDocument(std::string_view publicKeyHex, std::string_view document, SignedFields& out)
{
    out = SignedFields{};
    Pkey key = PublicKeyFromHex(publicKeyHex);
    if (!key)
        return SignatureCheck::kNoKey;
    // The signature line is the last one, with its line end.
    if (document.size() < kSignatureField.size() + 2 * kSignatureBytes + 1 || document.back() != '\n')
        return SignatureCheck::kMalformed;
    // The signature line has a fixed length, 11 + 128 + 1 = 140 bytes, so its start is counted
    // back from the end. In a document of 340 bytes it starts at 200, and byte 199 must be a line
    // feed. The size test above keeps this subtraction from wrapping.
    size_t lineStart = document.size() - (kSignatureField.size() + 2 * kSignatureBytes + 1);
    if (lineStart != 0 && document[lineStart - 1] != '\n')
        return SignatureCheck::kMalformed;
    std::string_view line = document.substr(lineStart, document.size() - lineStart - 1);
    if (line.substr(0, kSignatureField.size()) != kSignatureField)
        return SignatureCheck::kMalformed;
    unsigned char signature[kSignatureBytes];
    if (!FromHex(line.substr(kSignatureField.size()), signature, sizeof signature))
        return SignatureCheck::kMalformed;
    // The body keeps the line feed before the signature line, just as SignDocument signed it.
    std::string_view body = document.substr(0, lineStart);
    MdCtx context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return SignatureCheck::kBad;
    if (EVP_DigestVerify(context.get(), signature, sizeof signature,
                         reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1)
        return SignatureCheck::kBad;
    // Here kMalformed means that the signature held but the signed text is not a header followed
    // by fields.
    return ParseFields(body, out) ? SignatureCheck::kGood : SignatureCheck::kMalformed;
}

bool GenerateSigningKey(std::string& privateKeyPem, std::string& publicKeyHex)
{
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw)
        return false;
    Pkey key(raw);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out below while bio is still
    // alive.
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0)
        return false;
    privateKeyPem.assign(data, size_t(length));
    publicKeyHex = PublicHex(key.get());
    return !publicKeyHex.empty();
}

std::string PublicKeyOf(std::string_view privateKeyPem)
{
    Pkey key = PrivateKeyFromPem(privateKeyPem);
    return key ? PublicHex(key.get()) : std::string();
}

// Going through the raw bytes and back gives one spelling for each key, whatever white space
// surrounded it.
std::string CanonicalPublicKey(std::string_view publicKeyHex)
{
    unsigned char raw[kPublicKeyBytes];
    return FromHex(Trimmed(publicKeyHex), raw, sizeof raw) ? HexOf(raw, sizeof raw) : std::string();
}

// Keeps the OpenSSL type out of the header. The destructor is defined below this point because
// unique_ptr needs the complete type to delete it.
struct Sha256::State {
    MdCtx context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>())
{
    Reset();
}

Sha256::~Sha256() = default;

void Sha256::Reset()
{
    if (state_->context)
        EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr);
}

void Sha256::Update(const void* data, size_t length)
{
    if (state_->context && length > 0)
        EVP_DigestUpdate(state_->context.get(), data, length);
}

Sha256Digest Sha256::Finish()
{
    Sha256Digest digest{};
    unsigned int length = 0;
    if (state_->context)
        EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length);
    // A finished context takes no more data until it is initialised again. PiecesSha256 relies on
    // this reset when it uses one Sha256 for piece after piece.
    Reset();
    return digest;
}

Sha256Digest Sha256Of(std::string_view bytes)
{
    Sha256 sha;
    sha.Update(bytes.data(), bytes.size());
    return sha.Finish();
}

PiecesSha256::PiecesSha256() = default;
PiecesSha256::~PiecesSha256() = default;

void PiecesSha256::Reset()
{
    piece_.Reset();
    outer_.Reset();
    inPiece_ = 0;
}

// Cuts the input at piece borders, wherever the caller's buffers end. If a piece were 10 bytes,
// feeding 7 and then 15 would take 7, then 3 to complete the first piece, then 10 for the second,
// and leave 2 in inPiece_. Between calls inPiece_ stays below the piece size, so each round takes
// at least one byte and the loop ends.
void PiecesSha256::Update(const void* data, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        size_t take = size_t(std::min<int64_t>(int64_t(length), nwEngine::kDigestPieceBytes - inPiece_));
        piece_.Update(bytes, take);
        bytes += take;
        length -= take;
        inPiece_ += int64_t(take);
        if (inPiece_ == nwEngine::kDigestPieceBytes) {
            Sha256Digest digest = piece_.Finish();
            outer_.Update(digest.data(), digest.size());
            inPiece_ = 0;
        }
    }
}

Sha256Digest PiecesSha256::Finish()
{
    // A piece is only what has bytes: a file of whole pieces has no empty one after them.
    if (inPiece_ > 0) {
        Sha256Digest digest = piece_.Finish();
        outer_.Update(digest.data(), digest.size());
    }
    // When no bytes were fed, outer_ has taken nothing and this is the SHA-256 of empty input.
    Sha256Digest digest = outer_.Finish();
    // Both hashes have reset themselves or were never fed; what matters here is inPiece_, which
    // would otherwise cut the next input's first piece short.
    Reset();
    return digest;
}

FileDigester::FileDigester(DigestKind kind)
{
    // Each test leaves out the one kind that does not want the digest, so kBoth passes both. A
    // hash not made here leaves its digest nullopt in Finish.
    if (kind != DigestKind::kPieces)
        whole_.emplace();
    if (kind != DigestKind::kWhole)
        pieces_.emplace();
}

void FileDigester::Update(const void* data, size_t length)
{
    if (whole_)
        whole_->Update(data, length);
    if (pieces_)
        pieces_->Update(data, length);
    size_ += int64_t(length);
}

FileDigests FileDigester::Finish()
{
    FileDigests digests;
    digests.size = size_;
    if (whole_)
        digests.sha256 = whole_->Finish();
    if (pieces_)
        digests.pieces = pieces_->Finish();
    // The hashes reset themselves when finished, so clearing the size makes the digester ready for
    // another file.
    size_ = 0;
    return digests;
}

// Reads from the descriptor's current position and leaves it open, so it must be at the start for
// the digests to cover the file. The size in the result is the count of bytes read, so it
// describes the same bytes as the digests even if the file grows meanwhile.
std::optional<FileDigests> DigestsOfDescriptor(int fd, DigestKind kind, const std::function<bool()>& stop)
{
    constexpr size_t kBufferBytes = 256 * 1024;
    std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
    FileDigester digester(kind);
    for (;;) {
        ssize_t n = ::read(fd, buffer.get(), kBufferBytes);
        // A signal interrupted the call before any byte was read, so nothing is lost by asking
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        // Only a read of 0 bytes is the end; a short read just goes round again. stop is not asked
        // here, so a read that reached the end gives its digests.
        if (n == 0)
            return digester.Finish();
        digester.Update(buffer.get(), size_t(n));
        // A stopped read of a large file ends here, not at its last byte.
        if (stop && stop())
            return std::nullopt;
    }
}

std::optional<FileDigests> DigestsOfFile(const std::string& path, DigestKind kind, const std::function<bool()>& stop)
{
    // Only a regular file is read, never through a link, and a FIFO planted in its place cannot block us.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    // The open descriptor is examined, not the path, so the file tested is the file read even when
    // the name moves to another one.
    if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return DigestsOfDescriptor(fd.Get(), kind, stop);
}

namespace {

// "SIZE MTIME_NS": two decimal numbers and one space, nothing else.
std::optional<std::pair<int64_t, int64_t>> ParseIdentity(std::string_view text)
{
    // Today's times in nanoseconds take 19 digits: any value of 64 bits is taken, digits only.
    auto number = [](std::string_view digits) -> std::optional<int64_t> {
        // from_chars would take a leading minus sign, so the first character is tested here.
        if (digits.empty() || digits.front() < '0' || digits.front() > '9')
            return std::nullopt;
        int64_t value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // A value beyond 64 bits comes back as an error, and text after the digits, as in "12x",
        // leaves end short of the last character.
        if (error != std::errc() || end != digits.data() + digits.size())
            return std::nullopt;
        return value;
    };
    // "4096 1700000000000000000" gives 4096 and 1700000000000000000. A second space would fall
    // into the second number and fail there.
    size_t space = text.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    std::optional<int64_t> size = number(text.substr(0, space));
    std::optional<int64_t> modifiedNs = number(text.substr(space + 1));
    if (!size || !modifiedNs)
        return std::nullopt;
    return std::make_pair(*size, *modifiedNs);
}

// An empty text passes; the caller has already fixed the length at 64.
bool LowerHex(std::string_view text)
{
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

std::optional<TrustedPieces> TrustedPiecesDigest(const std::string& path)
{
    // One descriptor for the look at the file and at its attributes: what is checked is what is vouched
    // for, even when the name is given to another file meanwhile. Non-blocking, so a FIFO planted there
    // cannot hold up the worker.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid())
        return std::nullopt;
    std::optional<platform::FileIdentity> identity = platform::IdentityOf(fd.Get());
    if (!identity || !identity->regular)
        return std::nullopt;
    // One byte more than a good value: a longer one does not fit and is refused.
    char digestText[65], identityText[40];
    ssize_t digestLength = ::fgetxattr(fd.Get(), nwEngine::kPiecesDigestAttribute, digestText, sizeof digestText);
    ssize_t identityLength = ::fgetxattr(fd.Get(), nwEngine::kIdentityAttribute, identityText, sizeof identityText);
    // fgetxattr answers -1 for an absent attribute or one larger than the buffer, and adds no
    // ending zero, so the lengths decide and the views below are built from them. The longest
    // identity accepted is 39 bytes: two numbers of 19 digits and a space.
    if (digestLength != 64 || identityLength <= 0 || size_t(identityLength) >= sizeof identityText)
        return std::nullopt;
    std::string_view digestValue(digestText, 64);
    std::optional<std::pair<int64_t, int64_t>> noted =
        ParseIdentity(std::string_view(identityText, size_t(identityLength)));
    // Anyone who wrote the file since changed its time: the digest no longer speaks for it.
    if (!noted || noted->first != identity->size || noted->second != identity->modifiedNs || !LowerHex(digestValue))
        return std::nullopt;
    std::optional<Sha256Digest> pieces = DigestFromHex(digestValue);
    if (!pieces)
        return std::nullopt;
    return TrustedPieces{*pieces, *identity};
}

std::string ToHex(const Sha256Digest& digest)
{
    return HexOf(digest.data(), digest.size());
}

std::optional<Sha256Digest> DigestFromHex(std::string_view hex)
{
    Sha256Digest digest{};
    if (!FromHex(hex, digest.data(), digest.size()))
        return std::nullopt;
    return digest;
}

std::optional<uint64_t> ParseSerial(std::string_view text)
{
    // 18 digits stay below 10^18, which fits 64 bits, so the sum below cannot overflow. Leading
    // zeros are allowed: "007" is 7.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
    }
    // 0 is refused because AcceptedSerial answers it for "none accepted yet".
    return value == 0 ? std::nullopt : std::optional<uint64_t>(value);
}

std::optional<int64_t> ParseExpiry(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    auto number = [&](size_t at, size_t length) -> int {
        int value = 0;
        for (size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // A part with anything but digits comes back as -1 and fails the range tests below. The length
    // test above keeps these positions inside the text.
    int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    time_t start = ::timegm(&date);
    // timegm carries a day past the month's end into the next month: such a date is not one.
    std::tm back{};
    // "2024-02-30" becomes 1 March, whose day 1 is not 30, so it is refused.
    if (start == time_t(-1) || !::gmtime_r(&start, &back) || back.tm_mday != day)
        return std::nullopt;
    // The named day counts in full: "1970-01-02" starts at 86400 and gives 172800.
    return int64_t(start) + 86400;
}

uint64_t AcceptedSerial(std::string_view kind, std::string_view publicKeyHex)
{
    if (CanonicalPublicKey(publicKeyHex).empty())
        return 0;
    platform::File file = platform::File::Open(SerialPath(kind, publicKeyHex), platform::FileMode::Read);
    if (!file.IsOpen())
        return 0;
    // 31 bytes are ample for a serial of 18 digits and its line end.
    char text[32] = {};
    long n = file.Read(text, sizeof text - 1);
    std::string_view value(text, n > 0 ? size_t(n) : 0);
    // RaiseAcceptedSerial ends the number with a line feed, which ParseSerial would refuse.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.remove_suffix(1);
    // Content that is not a serial counts as none accepted.
    return ParseSerial(value).value_or(0);
}

bool RaiseAcceptedSerial(std::string_view kind, std::string_view publicKeyHex, uint64_t serial)
{
    if (CanonicalPublicKey(publicKeyHex).empty())
        return false;
    // A serial that is equal or lower is a success without a write, so this function does not
    // lower the kept value.
    if (serial <= AcceptedSerial(kind, publicKeyHex))
        return true;
    std::string path = SerialPath(kind, publicKeyHex);
    // On first use the folder may not exist yet.
    CreatePrefixFolders(path);
    platform::ReplacingFile file = platform::ReplacingFile::Begin(path, 0600);
    // The steps stop at the first failure, so Commit is reached only after the whole text was
    // written, and true means that it succeeded too.
    return file.IsOpen() && file.Write(std::to_string(serial) + "\n") && file.Commit();
}

} // namespace qm::engine
