#include "engine-client/PackageSignature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <memory>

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
constexpr char kHexDigits[] = "0123456789abcdef";

std::string ToHex(const unsigned char* bytes, size_t length)
{
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kHexDigits[bytes[i] >> 4]);
        text.push_back(kHexDigits[bytes[i] & 15]);
    }
    return text;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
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
    hex = Trimmed(hex);
    if (hex.size() != kPublicKeyBytes * 2)
        return nullptr;
    unsigned char raw[kPublicKeyBytes];
    for (size_t i = 0; i < kPublicKeyBytes; ++i) {
        int high = HexValue(hex[2 * i]);
        int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return nullptr;
        raw[i] = static_cast<unsigned char>(high << 4 | low);
    }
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
    return ToHex(raw, length);
}

bool Printable(std::string_view text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

std::string PackageStatement(std::string_view fileName, std::string_view version, std::string_view package)
{
    if (!Printable(fileName) || !Printable(version))
        return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (!EVP_Digest(package.data(), package.size(), digest, nullptr, EVP_sha256(), nullptr))
        return {};
    std::string statement = "quillmark engine package\n";
    statement += "file: " + std::string(fileName) + "\n";
    statement += "version: " + std::string(version) + "\n";
    statement += "size: " + std::to_string(package.size()) + "\n";
    statement += "sha256: " + ToHex(digest, sizeof(digest)) + "\n";
    return statement;
}

std::string PackageFileName(std::string_view url)
{
    size_t end = url.find_first_of("?#");
    if (end != std::string_view::npos)
        url = url.substr(0, end);
    size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool IsUsablePublicKey(std::string_view publicKeyHex)
{
    return bool(PublicKeyFromHex(publicKeyHex));
}

SignatureCheck VerifyPackageSignature(std::string_view publicKeyHex, std::string_view fileName,
                                      std::string_view version, std::string_view package, std::string_view signature)
{
    Pkey key = PublicKeyFromHex(publicKeyHex);
    if (!key)
        return SignatureCheck::kNoKey;
    if (signature.size() != kSignatureBytes)
        return SignatureCheck::kMalformed;
    std::string statement = PackageStatement(fileName, version, package);
    if (statement.empty())
        return SignatureCheck::kMalformed;
    MdCtx context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return SignatureCheck::kBad;
    int verified =
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(statement.data()), statement.size());
    return verified == 1 ? SignatureCheck::kGood : SignatureCheck::kBad;
}

bool SignPackage(std::string_view privateKeyPem, std::string_view fileName, std::string_view version,
                 std::string_view package, std::string& signature)
{
    Pkey key = PrivateKeyFromPem(privateKeyPem);
    std::string statement = PackageStatement(fileName, version, package);
    if (!key || statement.empty())
        return false;
    MdCtx context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    unsigned char out[kSignatureBytes];
    size_t length = sizeof(out);
    if (EVP_DigestSign(context.get(), out, &length, reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) != 1 ||
        length != sizeof(out))
        return false;
    signature.assign(reinterpret_cast<const char*>(out), length);
    return true;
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

} // namespace qm::engine
