#pragma once
// Certificates for TLS tests, made at test time into a temporary folder that is removed with the object:
//   - a trusted test CA and a server certificate for "localhost" and 127.0.0.1 (SAN) signed by it;
//   - an untrusted CA (tests do not give it to the client) and a certificate for the same names signed
//     by it, whose chain does not verify against the trusted CA;
//   - a certificate for another host name only (OtherHostName()), signed by the trusted CA, so the
//     chain verifies but the name does not match.
// Keys are ECDSA P-256 (fast to make); certificates are valid from a day ago for ten years.
// All files are PEM; paths are absolute.

#include "tests/support/TempDir.h"

#include <string>

namespace qm::test {

class TestCa {
public:
    // Makes everything; check Ok() (Error() says what failed).
    TestCa();
    ~TestCa() = default; // removes the folder
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    const std::string& Folder() const { return dir_.Root(); }
    std::string CaCertificate() const { return dir_.Root() + "/ca.crt"; }
    std::string ServerCertificate() const { return dir_.Root() + "/server.crt"; }
    std::string ServerKey() const { return dir_.Root() + "/server.key"; }
    std::string UntrustedCaCertificate() const { return dir_.Root() + "/untrusted-ca.crt"; }
    std::string UntrustedServerCertificate() const { return dir_.Root() + "/untrusted-server.crt"; }
    std::string UntrustedServerKey() const { return dir_.Root() + "/untrusted-server.key"; }
    std::string OtherHostCertificate() const { return dir_.Root() + "/other-host.crt"; }
    std::string OtherHostKey() const { return dir_.Root() + "/other-host.key"; }
    static const char* OtherHostName() { return "other-host.test"; }

private:
    bool Make();

    TempDir dir_;
    std::string error_;
};

} // namespace qm::test
