#include "engine-client/SignedDocument.h"
#include "net/utHex.h"

#include "downloadlib/CGetPath_Torva.h"
#include "downloadlib/FileSystemUtil.h"
#include "net/EngineProtocol.h"
#include "platform/File.h"
#include "platform/ReplacingFile.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace qm::engine {
namespace {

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
        text.push_back(kHexDigits[bytes[i] >> 4]);
        text.push_back(kHexDigits[bytes[i] & 15]);
    }
    return text;
}

bool FromHex(std::string_view hex, unsigned char* out, size_t length)
{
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
    Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio)
        return nullptr;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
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

std::string SerialPath(std::string_view kind, std::string_view publicKeyHex)
{
    kmCString folder;
    CGetPath_Torva::Global().GetDownloaderPath(folder);
    return std::string(folder.c_str()) + "config/accepted-serial-" + std::string(kind) + "-" +
           CanonicalPublicKey(publicKeyHex);
}

} // namespace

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
    if (!key || body.empty() || body.back() != '\n')
        return {};
    MdCtx context(EVP_MD_CTX_new());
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
    size_t lineStart = document.size() - (kSignatureField.size() + 2 * kSignatureBytes + 1);
    if (lineStart != 0 && document[lineStart - 1] != '\n')
        return SignatureCheck::kMalformed;
    std::string_view line = document.substr(lineStart, document.size() - lineStart - 1);
    if (line.substr(0, kSignatureField.size()) != kSignatureField)
        return SignatureCheck::kMalformed;
    unsigned char signature[kSignatureBytes];
    if (!FromHex(line.substr(kSignatureField.size()), signature, sizeof signature))
        return SignatureCheck::kMalformed;
    std::string_view body = document.substr(0, lineStart);
    MdCtx context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return SignatureCheck::kBad;
    if (EVP_DigestVerify(context.get(), signature, sizeof signature,
                         reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1)
        return SignatureCheck::kBad;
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

std::string CanonicalPublicKey(std::string_view publicKeyHex)
{
    unsigned char raw[kPublicKeyBytes];
    return FromHex(Trimmed(publicKeyHex), raw, sizeof raw) ? HexOf(raw, sizeof raw) : std::string();
}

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
    Reset();
    return digest;
}

Sha256Digest Sha256Of(std::string_view bytes)
{
    Sha256 sha;
    sha.Update(bytes.data(), bytes.size());
    return sha.Finish();
}

std::optional<std::pair<Sha256Digest, int64_t>> Sha256OfFile(const std::string& path)
{
    platform::File file = platform::File::Open(path, platform::FileMode::Read);
    if (!file.IsOpen())
        return std::nullopt;
    Sha256 sha;
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    int64_t size = 0;
    for (;;) {
        long n = file.Read(buffer.get(), 1 << 20);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        sha.Update(buffer.get(), size_t(n));
        size += n;
    }
    return std::make_pair(sha.Finish(), size);
}

std::optional<std::pair<Sha256Digest, int64_t>> Sha256FromAttributes(const std::string& path)
{
    char digestText[80], identityText[64];
    ssize_t digestLength = ::getxattr(path.c_str(), nwEngine::kDigestAttribute, digestText, sizeof digestText);
    ssize_t identityLength =
        ::getxattr(path.c_str(), nwEngine::kIdentityAttribute, identityText, sizeof identityText - 1);
    if (digestLength != 64 || identityLength <= 0)
        return std::nullopt;
    identityText[identityLength] = 0;
    long long size = -1, modifiedNs = -1;
    char end = 0;
    if (std::sscanf(identityText, "%lld %lld%c", &size, &modifiedNs, &end) != 2)
        return std::nullopt;
    // Anyone who wrote the file since changed its time: the digest no longer speaks for it.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || int64_t(info.st_size) != size ||
        int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec != modifiedNs)
        return std::nullopt;
    std::optional<Sha256Digest> digest = DigestFromHex(std::string_view(digestText, 64));
    if (!digest)
        return std::nullopt;
    return std::make_pair(*digest, int64_t(size));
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
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
    }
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
    if (start == time_t(-1) || !::gmtime_r(&start, &back) || back.tm_mday != day)
        return std::nullopt;
    return int64_t(start) + 86400;
}

uint64_t AcceptedSerial(std::string_view kind, std::string_view publicKeyHex)
{
    if (CanonicalPublicKey(publicKeyHex).empty())
        return 0;
    platform::File file = platform::File::Open(SerialPath(kind, publicKeyHex), platform::FileMode::Read);
    if (!file.IsOpen())
        return 0;
    char text[32] = {};
    long n = file.Read(text, sizeof text - 1);
    std::string_view value(text, n > 0 ? size_t(n) : 0);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.remove_suffix(1);
    return ParseSerial(value).value_or(0);
}

bool RaiseAcceptedSerial(std::string_view kind, std::string_view publicKeyHex, uint64_t serial)
{
    if (CanonicalPublicKey(publicKeyHex).empty())
        return false;
    if (serial <= AcceptedSerial(kind, publicKeyHex))
        return true;
    std::string path = SerialPath(kind, publicKeyHex);
    CreatePrefixFolders(path);
    platform::ReplacingFile file = platform::ReplacingFile::Begin(path, 0600);
    return file.IsOpen() && file.Write(std::to_string(serial) + "\n") && file.Commit();
}

} // namespace qm::engine
