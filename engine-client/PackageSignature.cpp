/*
 * Builds the text statement about an engine package, signs it, and checks a signed one by
 * rebuilding the statement from the package at hand and comparing the two byte for byte. Signing
 * and checking share PackageStatement, so a change to its fields, their order or their spelling
 * makes signatures issued earlier fail. Only the serial and the expiry are taken from the signed
 * text; name, version, size and digest come from what the caller holds. Nothing is stored here:
 * the caller supplies the lowest serial and gets the signed one back.
 */
#include "engine-client/PackageSignature.h"
#include "net/utHex.h"

namespace qm::engine {
namespace {

constexpr const char* kStatementHeader = "quillmark engine package 2\n";

bool Printable(std::string_view text)
{
    if (text.empty())
        return false;
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not compare as negative
    // and fail. Refusing line feeds keeps a value from adding field lines of its own.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

std::string PackageStatement(std::string_view fileName, std::string_view version, uint64_t serial,
                             std::string_view expires, std::string_view package)
{
    if (!Printable(fileName) || !Printable(version) || serial == 0 || (!expires.empty() && !ParseExpiry(expires)))
        return {};
    std::string statement = kStatementHeader;
    statement += "file: " + std::string(fileName) + "\n";
    statement += "version: " + std::string(version) + "\n";
    statement += "serial: " + std::to_string(serial) + "\n";
    if (!expires.empty())
        statement += "expires: " + std::string(expires) + "\n";
    statement += "size: " + std::to_string(package.size()) + "\n";
    statement += "sha256: " + ToHex(Sha256Of(package)) + "\n";
    return statement;
}

std::string PackageFileName(std::string_view url)
{
    // The query goes first, so a slash inside it is not taken for the last one: "a/b.zip?x=/y"
    // gives "b.zip".
    size_t end = url.find_first_of("?#");
    if (end != std::string_view::npos)
        url = url.substr(0, end);
    size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

PackageCheck VerifyPackageSignature(std::string_view publicKeyHex, std::string_view fileName, std::string_view version,
                                    std::string_view package, std::string_view signature, uint64_t minimumSerial,
                                    int64_t now, uint64_t* serial)
{
    SignedFields fields;
    switch (VerifyDocument(publicKeyHex, signature, fields)) {
    case SignatureCheck::kGood:
        break;
    case SignatureCheck::kNoKey:
        return PackageCheck::kNoKey;
    case SignatureCheck::kMalformed:
        return PackageCheck::kMalformed;
    case SignatureCheck::kBad:
        return PackageCheck::kBad;
    }
    const std::string* serialText = fields.Find("serial");
    std::optional<uint64_t> signedSerial = serialText ? ParseSerial(*serialText) : std::nullopt;
    const std::string* expiresText = fields.Find("expires");
    if (!signedSerial)
        return PackageCheck::kMalformed;
    // The number, not its text, goes into the rebuilt statement: a signed "007" is rebuilt as "7"
    // and no longer matches.
    const uint64_t signedValue = *signedSerial;
    // The statement this package, name and version make must be exactly the one signed.
    std::string expected =
        PackageStatement(fileName, version, signedValue, expiresText ? *expiresText : std::string(), package);
    if (expected.empty())
        return PackageCheck::kMalformed;
    // A statement about other bytes, another name or version is the signature of something else.
    if (signature.substr(0, expected.size()) != expected ||
        signature.find('\n', expected.size()) != signature.size() - 1)
        return PackageCheck::kBad;
    if (expiresText) {
        std::optional<int64_t> expiry = ParseExpiry(*expiresText);
        if (!expiry)
            return PackageCheck::kMalformed;
        // ParseExpiry answers the first second after the named day, so the package is accepted
        // through the whole of that day.
        if (now >= *expiry)
            return PackageCheck::kExpired;
    }
    // An equal serial passes, so the release already installed can be installed again.
    if (signedValue < minimumSerial)
        return PackageCheck::kOlder;
    if (serial)
        *serial = signedValue;
    return PackageCheck::kGood;
}

bool SignPackage(std::string_view privateKeyPem, std::string_view fileName, std::string_view version, uint64_t serial,
                 std::string_view expires, std::string_view package, std::string& signature)
{
    std::string statement = PackageStatement(fileName, version, serial, expires, package);
    if (statement.empty())
        return false;
    // The output holds the whole signed document, statement included, and becomes empty when
    // signing fails.
    signature = SignDocument(privateKeyPem, statement);
    return !signature.empty();
}

} // namespace qm::engine
