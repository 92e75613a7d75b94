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

}  // namespace kavex::fakes
