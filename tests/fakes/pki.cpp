/*
 * Makes keys and X.509 certificates in memory with OpenSSL and hands them out as PEM and DER text.
 * Each certificate takes the same path: a new key, the common fields, the issuer's name and the
 * extensions, then the signature, which has to come last because it covers the rest. An issuer is
 * passed as a TestCert and parsed back from its PEM, so a CA issued here can in turn issue others.
 * A failed step that goes through check throws std::runtime_error.
 */
#include "fakes/pki.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kavex::fakes {

namespace {

// One deleter with an overload per OpenSSL type, so Owned<T> picks the right free function from
// the pointer it holds.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Owned<EVP_PKEY> new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key generation");
    return Owned<EVP_PKEY>(key);
}

// The value is in OpenSSL's config syntax, such as "critical,CA:TRUE". The certificate must
// already have its public key, because the subject key identifier "hash" is computed from it; the
// issuer supplies the authority key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Owned<X509> new_cert(EVP_PKEY* key, const std::string& common_name) {
    Owned<X509> cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from 0, so 2 means version 3, the one that may carry extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the DER integer stays positive without an extra zero byte in front:
    // 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Offsets in seconds from now. A CA from make_test_ca keeps this window; issue_test_cert sets
    // its own over it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    // The name belongs to the certificate: the entry is added in place and nothing is freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

std::string pem_of(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The data pointer leads into the BIO's own memory, so the text is copied before the BIO goes.
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and read_key needs no password.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string der_of(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    check(n > 0, "DER");
    std::string out(static_cast<std::size_t>(n), '\0');
    // The first call only measured. The second moves p past what it wrote, hence a pointer of its
    // own.
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(cert, &p);
    return out;
}

Owned<X509> read_cert(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    check(cert != nullptr, "certificate text");
    return Owned<X509>(cert);
}

Owned<EVP_PKEY> read_key(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    check(key != nullptr, "key text");
    return Owned<EVP_PKEY>(key);
}

}  // namespace

TestCert make_test_ca(const std::string& common_name) {
    auto key = new_key();
    auto ca = new_cert(key.get(), common_name);
    // Issuer and subject are the same name, and the key that signs is the certificate's own.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), key.get(), EVP_sha256()) > 0, "CA signature");
    return TestCert{pem_of(ca.get()), pem_of(key.get()), der_of(ca.get())};
}

TestCert issue_test_cert(const TestCert& issuer, const CertOptions& o) {
    auto issuer_cert = read_cert(issuer.cert_pem);
    auto issuer_key = read_key(issuer.key_pem);
    auto key = new_key();
    auto cert = new_cert(key.get(), o.common_name);
    // Both ends may lie in the past: -172800 and -3600 make a certificate that ran out an hour
    // ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), o.valid_from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), o.valid_until);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert.get()));
    std::string san;
    for (const auto& n : o.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    for (const auto& ip : o.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (o.ca) {
        add_ext(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), issuer_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), issuer_cert.get(), NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), issuer_cert.get(), NID_ext_key_usage, "serverAuth");
    }
    add_ext(cert.get(), issuer_cert.get(), NID_subject_key_identifier, "hash");
    // Copies the issuer's subject key identifier and fails if it has none, so an issuer needs that
    // extension; both makers here add it.
    add_ext(cert.get(), issuer_cert.get(), NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) add_ext(cert.get(), issuer_cert.get(), NID_subject_alt_name, san);
    if (!o.ca_issuers_url.empty())
        add_ext(cert.get(), issuer_cert.get(), NID_info_access, "caIssuers;URI:" + o.ca_issuers_url);
    check(X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) > 0, "signature");
    return TestCert{pem_of(cert.get()), pem_of(key.get()), der_of(cert.get())};
}

TestPki make_test_pki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
    TestCert ca = make_test_ca("Kavex Test CA");
    TestCert server = issue_test_cert(ca, CertOptions{.common_name = dns_names.empty() ? "localhost" : dns_names.front(),
                                                      .dns_names = dns_names,
                                                      .ip_addresses = ip_addresses});
    // The CA's key is not passed on, so no further certificate can be issued under this CA.
    return TestPki{ca.cert_pem, server.cert_pem, server.key_pem};
}

}  // namespace kavex::fakes
