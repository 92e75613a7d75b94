#pragma once
// The trust of the strict checks: the system's roots as OpenSSL was built to
// find them (never through SSL_CERT_FILE, which may be Codex's own CA
// setting), or a file a test names, plus the certificates of a candidate
// bundle; and the small OpenSSL ownership helpers the checks share.

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kavex::diagnose {

struct TrustRoots {
    // A PEM file of roots to trust instead of the system's (tests).
    std::optional<std::filesystem::path> file;
};

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509Free>;

// The certificates of a PEM text, in order (what does not read is skipped).
std::vector<X509Ptr> read_pem_certificates(std::string_view pem);
// The certificate as PEM (64-character lines, each ending in "\n").
std::string certificate_pem(X509* cert);
// Basic constraints present with the CA flag (version 1 certificates without the extension are not).
bool is_certificate_authority(X509* cert);
// The roots' certificates that are certificate authorities (basic
// constraints with the CA flag); empty when none can be read.
std::vector<X509Ptr> load_root_certificates(const TrustRoots& roots);
// A store holding the roots and the given certificate blocks; false in
// `roots_loaded` when not one root could be loaded.
X509StorePtr make_trust_store(const TrustRoots& roots, const std::vector<std::string>& extra_blocks,
                              bool& roots_loaded, bool& extra_loaded);

// A host given as an IP address ("[::1]" included): checked against the
// certificate's IP addresses, and sent without a server name.
bool is_ip_literal(std::string_view host);
// The host without the brackets of an IPv6 literal.
std::string bare_host(std::string_view host);

}  // namespace kavex::diagnose
