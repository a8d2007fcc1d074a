/*
 * Builds two certificate authorities and three server certificates with OpenSSL and leaves them as
 * PEM files in a temporary folder. The constructor runs Make(), where one lambda, called once for
 * each pair, generates a key, has MakeCertificate() sign a certificate and saves both with
 * WritePem(). The authorities come first because their in-memory key and certificate sign the
 * server certificates. The first failure ends the run and leaves its text in error_, which Ok()
 * tests.
 */
#include "tests/support/TestCa.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qm::test {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the oldest entry of OpenSSL's error queue, then empties the queue so that leftovers
// cannot turn up in a later message. With nothing queued the result is just the given text.
std::string OpenSslError(const char* what)
{
    std::string text = what;
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return text;
}

// Builds the extension from OpenSSL's config-file syntax. The context names issuer and subject
// because "hash" is computed from the subject's public key and "keyid" is taken from the issuer's
// own key identifier, so cert must have its key before this runs.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    bool added = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
    X509_EXTENSION_free(ext);
    return added;
}

// A certificate for `key` with the common name; self-signed when issuer is null. `sans` (a
// subjectAltName value) is empty for a CA.
Cert MakeCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* sans)
{
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1)
        return nullptr;
    // Distinct random serials: a client that caches by issuer and serial must not mix them up.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return nullptr;
    // Clearing the top bit keeps the DER integer within 16 bytes; a first byte such as 0xff would
    // need a zero byte in front to stay positive, and here becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    if (!serialSet)
        return nullptr;
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600))
        return nullptr;
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;

    X509* signer = issuer ? issuer : cert.get();
    bool isCa = sans[0] == '\0';
    bool extended = isCa ? AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                               AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
                         : AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                               AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
                               AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                               AddExtension(cert.get(), signer, NID_subject_alt_name, sans);
    // The authorities get a key identifier too, since a server certificate's authority identifier
    // is taken from it.
    extended = extended && AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
               (!issuer || AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always"));
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's size, so zero or less means failure.
    if (!extended || X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

// Writes the certificate if there is one, otherwise the key; callers pass null for the other. No
// cipher is given, so the key is stored without a passphrase.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
    if (!bio)
        return false;
    return cert ? PEM_write_bio_X509(bio.get(), cert) == 1
                : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

} // namespace

TestCa::TestCa()
{
    // Without a folder the paths would start at the file system root, as in "/ca.crt", so Make()
    // is not tried.
    if (dir_.Root().empty())
        error_ = "cannot make a temporary folder";
    else if (!Make() && error_.empty())
        error_ = "cannot make the certificates";
}

bool TestCa::Make()
{
    struct Made {
        Key key;
        Cert cert;
    };
    // A null cert in the result is the failure signal: it stays null when making the key or
    // certificate fails and is reset when writing fails.
    auto make = [this](const char* commonName, const Made* issuer, const char* sans, const std::string& certPath,
                       const std::string& keyPath) -> Made {
        Made made;
        made.key.reset(EVP_EC_gen("P-256"));
        if (!made.key) {
            error_ = OpenSslError("key generation");
            return made;
        }
        made.cert = MakeCertificate(commonName, made.key.get(), issuer ? issuer->cert.get() : nullptr,
                                    issuer ? issuer->key.get() : nullptr, sans);
        if (!made.cert) {
            error_ = OpenSslError(commonName);
            return made;
        }
        if (!WritePem(certPath, made.cert.get(), nullptr) || !WritePem(keyPath, nullptr, made.key.get())) {
            error_ = "cannot write " + certPath;
            made.cert.reset();
        }
        return made;
    };

    Made ca = make("Test CA", nullptr, "", CaCertificate(), dir_.Root() + "/ca.key");
    if (!ca.cert)
        return false;
    Made untrustedCa =
        make("Untrusted Test CA", nullptr, "", UntrustedCaCertificate(), dir_.Root() + "/untrusted-ca.key");
    if (!untrustedCa.cert)
        return false;
    const char* localNames = "DNS:localhost,IP:127.0.0.1";
    std::string otherNames = std::string("DNS:") + OtherHostName();
    return make("localhost", &ca, localNames, ServerCertificate(), ServerKey()).cert &&
           make("localhost", &untrustedCa, localNames, UntrustedServerCertificate(), UntrustedServerKey()).cert &&
           make(OtherHostName(), &ca, otherNames.c_str(), OtherHostCertificate(), OtherHostKey()).cert;
}

} // namespace qm::test
