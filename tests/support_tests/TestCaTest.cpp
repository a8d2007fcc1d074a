/*
 * Checks the test certificates twice: directly with OpenSSL, and in use, with curl connecting to a
 * FixtureHttpServer that presents them. The OpenSSL part loads the PEM files and asks about the
 * chain and the names separately. The curl part trusts only the test CA, so that a handshake
 * succeeds or fails on the certificate the server was started with. Each test makes its own
 * TestCa, whose files last as long as that object.
 */
#include "tests/support/TestCa.h"
#include "tests/support/FixtureHttpServer.h"
#include "tests/support_tests/RunProgram.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace qm::test {
namespace {

using Reply = FixtureHttpServer::Reply;

struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, CertFree>;

// Null when the file cannot be opened or holds no readable PEM certificate; the callers turn that
// into false.
Cert Load(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return nullptr;
    Cert cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return cert;
}

// Whether the certificate chains up to `caPath` alone.
bool Verifies(const std::string& certPath, const std::string& caPath)
{
    Cert cert = Load(certPath);
    Cert ca = Load(caPath);
    if (!cert || !ca)
        return false;
    // The store starts empty and gets this one CA, so the system's own roots cannot make a chain
    // verify. The && chain stops at the first failed step, and both free functions accept null.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = store && ctx && X509_STORE_add_cert(store, ca.get()) == 1 &&
              X509_STORE_CTX_init(ctx, store, cert.get(), nullptr) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

// X509_check_host returns 1 for a match, 0 for none and a negative value for an error, so
// comparing with 1 keeps errors from passing as matches.
bool NamesHost(const std::string& certPath, const char* host)
{
    Cert cert = Load(certPath);
    return cert && X509_check_host(cert.get(), host, 0, 0, nullptr) == 1;
}

// An address is matched against the certificate's IP entries, not its DNS names, which is why it
// needs a check of its own.
bool NamesIp(const std::string& certPath, const char* ip)
{
    Cert cert = Load(certPath);
    return cert && X509_check_ip_asc(cert.get(), ip, 0) == 1;
}

TEST(TestCaTest, MakesTrustedUntrustedAndMismatchedCertificates)
{
    // Declared outside the block so the path outlives the TestCa, whose destruction must remove
    // the folder.
    std::string folder;
    {
        TestCa ca;
        ASSERT_TRUE(ca.Ok()) << ca.Error();
        folder = ca.Folder();
        EXPECT_TRUE(Verifies(ca.ServerCertificate(), ca.CaCertificate()));
        EXPECT_TRUE(NamesHost(ca.ServerCertificate(), "localhost"));
        EXPECT_TRUE(NamesIp(ca.ServerCertificate(), "127.0.0.1"));

        // The same certificate is tried against both CAs: the second check shows that the first
        // fails for lack of trust and not because the certificate is broken.
        EXPECT_FALSE(Verifies(ca.UntrustedServerCertificate(), ca.CaCertificate()));
        EXPECT_TRUE(Verifies(ca.UntrustedServerCertificate(), ca.UntrustedCaCertificate()));

        EXPECT_TRUE(Verifies(ca.OtherHostCertificate(), ca.CaCertificate()));
        EXPECT_TRUE(NamesHost(ca.OtherHostCertificate(), TestCa::OtherHostName()));
        EXPECT_FALSE(NamesHost(ca.OtherHostCertificate(), "localhost"));
        EXPECT_FALSE(NamesIp(ca.OtherHostCertificate(), "127.0.0.1"));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

class TlsFixtureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ca_.Ok()) << ca_.Error(); }

    // curl against 127.0.0.1, trusting only the test CA; `host` names the server in the URL.
    ProgramResult Curl(const FixtureHttpServer& server, const std::string& host, const std::string& path,
                       std::vector<std::string> extra = {})
    {
        std::string port = std::to_string(server.Port());
        std::vector<std::string> args = {"curl",
                                         "-sS",
                                         "--noproxy",
                                         "*",
                                         "--http1.1",
                                         "--max-time",
                                         "30",
                                         "--cacert",
                                         ca_.CaCertificate(),
                                         "--resolve",
                                         host + ":" + port + ":127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("https://" + host + ":" + port + path);
        return RunProgram(args);
    }

    TestCa ca_;
};

TEST_F(TlsFixtureTest, ServesOverTlsWithTheTestCaCertificate)
{
    FixtureHttpServer server;
    ASSERT_TRUE(server.StartTls(ca_.ServerCertificate(), ca_.ServerKey()));
    server.Route("/secure.bin", Reply::Ok("secret bytes"));
    EXPECT_EQ(server.Url("/x"), "https://127.0.0.1:" + std::to_string(server.Port()) + "/x");

    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ProgramResult whole = Curl(server, host, "/secure.bin");
        EXPECT_EQ(whole.exitCode, 0) << whole.err;
        EXPECT_EQ(whole.out, "secret bytes");
    }
    // "secret " takes 7 bytes, so offset 7 begins at "bytes".
    ProgramResult ranged = Curl(server, "127.0.0.1", "/secure.bin", {"-r", "7-"});
    EXPECT_EQ(ranged.exitCode, 0) << ranged.err;
    EXPECT_EQ(ranged.out, "bytes");
    std::vector<FixtureHttpServer::Request> requests = server.Requests();
    // Two whole downloads and the ranged one, in that order, so index 2 is the ranged request.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].Header("Range"), "bytes=7-");

    // A drop over TLS ends without close_notify, in the middle of the body.
    server.Route("/cut", Reply::Ok(std::string(1000, 'c')).DropAfter(100));
    ProgramResult cut = Curl(server, "127.0.0.1", "/cut");
    EXPECT_NE(cut.exitCode, 0);
    // A strict bound: fewer than 100 of the 1000 body bytes may come out of curl.
    EXPECT_LT(cut.out.size(), 100u);
}

TEST_F(TlsFixtureTest, ClientRejectsUntrustedChainAndWrongName)
{
    struct Case {
        const char* what;
        std::string certificate;
        std::string key;
        std::string host;
        bool accepted;
    };
    // The last case uses the same certificate as the two before it and is accepted, which pins
    // their rejection on the name alone.
    const Case cases[] = {
        {"untrusted chain", ca_.UntrustedServerCertificate(), ca_.UntrustedServerKey(), "localhost", false},
        {"other name, by address", ca_.OtherHostCertificate(), ca_.OtherHostKey(), "127.0.0.1", false},
        {"other name, by localhost", ca_.OtherHostCertificate(), ca_.OtherHostKey(), "localhost", false},
        {"other name, by its own name", ca_.OtherHostCertificate(), ca_.OtherHostKey(), TestCa::OtherHostName(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so Requests() holds nothing from an earlier one.
        FixtureHttpServer server;
        ASSERT_TRUE(server.StartTls(c.certificate, c.key));
        server.Route("/f", Reply::Ok("payload"));
        ProgramResult result = Curl(server, c.host, "/f");
        if (c.accepted) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.out, "payload");
        } else {
            EXPECT_EQ(result.exitCode, 60) << result.err; // peer certificate cannot be authenticated
            EXPECT_EQ(result.out, "");
            // The client gives up during the handshake, before it sends any HTTP request.
            EXPECT_TRUE(server.Requests().empty());
        }
    }
}

} // namespace
} // namespace qm::test
