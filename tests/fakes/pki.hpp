#pragma once
// Certificates for TLS tests, made when a test starts: a CA and a server
// certificate that it signed. No key is ever stored in the repository.

#include <string>
#include <vector>

namespace kavex::fakes {

struct TestPki {
    std::string ca_cert_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};

// EC P-256 keys; the server certificate names the given DNS names and IP
// addresses and is valid from an hour ago for a day.
TestPki make_test_pki(const std::vector<std::string>& dns_names = {"localhost"},
                      const std::vector<std::string>& ip_addresses = {"127.0.0.1", "::1"});

// One certificate with its key, as PEM (and the certificate as DER).
struct TestCert {
    std::string cert_pem;
    std::string key_pem;
    std::string cert_der;
};

struct CertOptions {
    std::string common_name;
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    bool ca = false;
    long valid_from = -3600;  // seconds from now
    long valid_until = 86400;
    std::string ca_issuers_url;  // the AIA address of the issuer's certificate, when not empty
};

// A self-signed certificate authority.
TestCert make_test_ca(const std::string& common_name);
// A certificate the issuer signed.
TestCert issue_test_cert(const TestCert& issuer, const CertOptions& options);

}  // namespace kavex::fakes
