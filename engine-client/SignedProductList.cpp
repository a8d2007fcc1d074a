/*
 * Writes and checks the signed text that ties a product list's bytes to the size and digests of
 * its files. ProductListBody turns a SignedProductList into a header and field lines.
 * VerifyProductList goes the other way: VerifyDocument checks the signature and splits the fields,
 * a local list is filled from them, and that list is then held against the list bytes, the clock
 * and the lowest serial accepted. The header line picks the version, which decides whether a file
 * line has a pieces digest.
 */
#include "engine-client/SignedProductList.h"

namespace qm::engine {
namespace {

constexpr const char* kHeaderV1 = "quillmark product list 1";
constexpr const char* kHeaderV2 = "quillmark product list 2";

// A line break inside a value would start another field in the signed text, so such a value is
// refused, as is an empty one.
bool OneLine(std::string_view text)
{
    for (unsigned char c : text)
        if (c == '\n' || c == '\r' || c == 0)
            return false;
    return !text.empty();
}

// "<size> <hex>[ <hex>] <entry>": version 2 has the pieces digest after the SHA-256.
std::optional<SignedProductFile> ParseFile(std::string_view text, int version)
{
    size_t space = text.find(' ');
    // At most 18 digits: the largest size, 999999999999999999, is below 2^63, so the sum below
    // cannot overflow.
    if (space == std::string_view::npos || space == 0 || space > 18)
        return std::nullopt;
    int64_t size = 0;
    for (char c : text.substr(0, space)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        size = size * 10 + (c - '0');
    }
    text.remove_prefix(space + 1);
    auto digest = [&]() -> std::optional<Sha256Digest> {
        // 66 is 64 hex digits, the space and at least one character after it. The lambda shortens
        // the captured text, so a second call reads the next digest.
        if (text.size() < 66 || text[64] != ' ')
            return std::nullopt;
        std::optional<Sha256Digest> value = DigestFromHex(text.substr(0, 64));
        text.remove_prefix(65);
        return value;
    };
    SignedProductFile file;
    file.size = size;
    std::optional<Sha256Digest> sha256 = digest();
    if (!sha256)
        return std::nullopt;
    file.sha256 = *sha256;
    if (version >= 2) {
        file.pieces = digest();
        if (!file.pieces)
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    // Whatever is left is the entry, spaces included: in version 1 "12 <hex> a b.txt" gives size
    // 12 and entry "a b.txt".
    file.entry = std::string(text);
    return file;
}

} // namespace

std::string ProductListBody(const SignedProductList& list)
{
    // An empty string is the only sign of failure, so a caller has to test for it before signing.
    if ((list.version != 1 && list.version != 2) || !OneLine(list.listName) || list.serial == 0 ||
        (!list.expires.empty() && !ParseExpiry(list.expires)))
        return {};
    std::string body = std::string(list.version == 1 ? kHeaderV1 : kHeaderV2) + "\n";
    body += "list: " + list.listName + "\n";
    body += "list-sha256: " + ToHex(list.listSha256) + "\n";
    body += "serial: " + std::to_string(list.serial) + "\n";
    if (!list.expires.empty())
        body += "expires: " + list.expires + "\n";
    for (const SignedProductFile& file : list.files) {
        // One unfit file drops the whole body: a partial list is never returned.
        if (!OneLine(file.entry) || file.size < 0 || file.pieces.has_value() != (list.version == 2))
            return {};
        body += "file: " + std::to_string(file.size) + " " + ToHex(file.sha256) + " ";
        if (file.pieces)
            body += ToHex(*file.pieces) + " ";
        body += file.entry + "\n";
    }
    return body;
}

ProductListCheck VerifyProductList(std::string_view publicKeyHex, std::string_view document, std::string_view listBytes,
                                   uint64_t minimumSerial, int64_t now, SignedProductList& out)
{
    // Cleared first, so any result but kGood leaves a default list in out.
    out = SignedProductList{};
    SignedFields fields;
    SignatureCheck check = VerifyDocument(publicKeyHex, document, fields);
    if (check == SignatureCheck::kNoKey)
        return ProductListCheck::kNoKey;
    // The same key may sign other kinds of document; the header keeps those from passing as a
    // product list.
    if (check != SignatureCheck::kGood || (fields.header != kHeaderV1 && fields.header != kHeaderV2))
        return ProductListCheck::kNotSigned;

    SignedProductList list;
    // Set before the loop, as ParseFile needs the version to know how many digests a line holds.
    list.version = fields.header == kHeaderV1 ? 1 : 2;
    bool serialSeen = false, digestSeen = false;
    for (const auto& [name, value] : fields.fields) {
        if (name == "list") {
            list.listName = value;
        } else if (name == "list-sha256") {
            std::optional<Sha256Digest> digest = DigestFromHex(value);
            if (!digest)
                return ProductListCheck::kNotSigned;
            list.listSha256 = *digest;
            digestSeen = true;
        } else if (name == "serial") {
            std::optional<uint64_t> serial = ParseSerial(value);
            if (!serial)
                return ProductListCheck::kNotSigned;
            list.serial = *serial;
            serialSeen = true;
        } else if (name == "expires") {
            if (!ParseExpiry(value))
                return ProductListCheck::kNotSigned;
            list.expires = value;
        } else if (name == "file") {
            std::optional<SignedProductFile> file = ParseFile(value, list.version);
            if (!file)
                return ProductListCheck::kNotSigned;
            list.files.push_back(std::move(*file));
        }
        // Other fields are for people: a later version may add some.
    }
    if (!serialSeen || !digestSeen)
        return ProductListCheck::kNotSigned;
    // Compared before expiry and serial, so a list for other bytes is reported as kOtherList even
    // when it has also expired.
    if (list.listSha256 != Sha256Of(listBytes))
        return ProductListCheck::kOtherList;
    // The loop kept only a date that parses, so the dereference has a value. The parsed moment
    // itself already counts as expired.
    if (!list.expires.empty() && now >= *ParseExpiry(list.expires))
        return ProductListCheck::kExpired;
    // An equal serial passes, so the same list can be checked again: a minimum of 12 takes 12 and
    // refuses 11.
    if (list.serial < minimumSerial)
        return ProductListCheck::kOlder;
    out = std::move(list);
    return ProductListCheck::kGood;
}

std::string ProductListCheckText(ProductListCheck check)
{
    switch (check) {
    case ProductListCheck::kGood:
        return "the product list is signed by the publisher";
    case ProductListCheck::kNoKey:
        return "the product key is not 64 hex digits";
    case ProductListCheck::kNotSigned:
        return "the product list is not signed by the publisher";
    case ProductListCheck::kOtherList:
        return "the publisher's signed list is for other list bytes";
    case ProductListCheck::kExpired:
        return "the publisher's signed list has expired";
    case ProductListCheck::kOlder:
        return "the publisher's signed list is older than one already seen";
    }
    return {};
}

} // namespace qm::engine
