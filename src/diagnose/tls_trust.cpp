#include "diagnose/tls_trust.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>

#include <boost/asio/ip/address.hpp>

namespace kavex::diagnose {

namespace {

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::optional<std::string> read_whole(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

bool is_certificate_authority(X509* cert) {
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
    if (bc == nullptr) return false;
    const bool ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
    return ca;
}

std::vector<X509Ptr> read_pem_certificates(std::string_view pem) {
    std::vector<X509Ptr> out;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return out;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
    ERR_clear_error();
    return out;
}

std::string certificate_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::vector<X509Ptr> load_root_certificates(const TrustRoots& roots) {
    const std::filesystem::path file = roots.file ? *roots.file : std::filesystem::path(X509_get_default_cert_file());
    auto text = read_whole(file);
    std::vector<X509Ptr> out;
    if (!text) return out;
    for (auto& cert : read_pem_certificates(*text))
        if (is_certificate_authority(cert.get())) out.push_back(std::move(cert));
    return out;
}

X509StorePtr make_trust_store(const TrustRoots& roots, const std::vector<std::string>& extra_blocks, bool& roots_loaded,
                              bool& extra_loaded) {
    X509StorePtr store(X509_STORE_new());
    roots_loaded = false;
    extra_loaded = true;
    if (!store) return store;
    for (auto& root : load_root_certificates(roots))
        if (X509_STORE_add_cert(store.get(), root.get()) == 1) roots_loaded = true;
    // The system's hashed folder as well, looked up as a chain needs it.
    if (!roots.file && X509_STORE_load_path(store.get(), X509_get_default_cert_dir()) == 1 && !roots_loaded)
        roots_loaded = std::filesystem::is_directory(X509_get_default_cert_dir());
    for (const auto& block : extra_blocks) {
        auto certs = read_pem_certificates(block);
        if (certs.size() != 1 || X509_STORE_add_cert(store.get(), certs.front().get()) != 1) extra_loaded = false;
    }
    ERR_clear_error();
    return store;
}

bool is_ip_literal(std::string_view host) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(bare_host(host), ec);
    return !ec;
}

std::string bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

}  // namespace kavex::diagnose
