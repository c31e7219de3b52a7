#pragma once
// Certificates for HTTPS servers on loopback, made with the openssl program in a test's
// folder: an authority, a server certificate it signed for 127.0.0.1, one it signed for
// another name, and one signed by a second authority that nobody trusts.
#include <string>

namespace testsupport {

class TestCertificates {
public:
    // False when openssl is missing or failed.
    bool Make(const std::string& folder);

    std::string ca() const { return folder_ + "/ca.pem"; }
    // Signed by ca() for IP 127.0.0.1 and DNS localhost.
    std::string serverCert() const { return folder_ + "/server.pem"; }
    std::string serverKey() const { return folder_ + "/server.key"; }
    // Signed by ca() for other.example only.
    std::string otherNameCert() const { return folder_ + "/other.pem"; }
    std::string otherNameKey() const { return folder_ + "/other.key"; }
    // For 127.0.0.1, signed by an authority that is packed nowhere.
    std::string strangerCert() const { return folder_ + "/stranger.pem"; }
    std::string strangerKey() const { return folder_ + "/stranger.key"; }

private:
    std::string folder_;
};

} // namespace testsupport
