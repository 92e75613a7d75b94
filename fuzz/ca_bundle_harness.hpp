#pragma once
// The CA repair's fuzz harness: a CA bundle the user hands in, what a CA
// issuer address (AIA) answers the chain inspector, and the inspector's
// report read by its parent. Input: the three texts separated by NUL.
//
// Checked: nothing crashes; a bundle is refused with a reason, or gives
// certificates in the one canonical form, which read again to themselves,
// never with a private key among them; each certificate of an issuer's
// answer encodes to DER and decodes to itself; a report that reads writes
// back to itself.

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.hpp"
#include "diagnose/chain_check.hpp"
#include "diagnose/pem_bundle.hpp"
#include "fuzz/fuzz_input.hpp"

namespace kavex::fuzz {

namespace ca_bundle_detail {

inline bool bundle(std::string_view text) {
    auto blocks = diagnose::parse_pem_certificate_bundle(text);
    if (!blocks) return !blocks.error().message().empty();
    if (blocks->empty()) return false;
    std::string joined;
    for (const auto& block : *blocks) {
        if (!block.starts_with("-----BEGIN CERTIFICATE-----\n") || !block.ends_with("\n-----END CERTIFICATE-----\n") ||
            block.find("PRIVATE KEY") != std::string::npos)
            return false;
        auto one = diagnose::parse_pem_certificate_bundle(block);
        if (!one || *one != std::vector<std::string>{block}) return false;
        joined += block;
    }
    auto again = diagnose::parse_pem_certificate_bundle(joined);
    return again && *again == *blocks;
}

inline bool issuer_answer(std::string_view body) {
    for (const auto& cert : diagnose::issuer_certificates(body)) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert.get(), &der);
        if (length <= 0) return false;
        const unsigned char* p = der;
        X509* back = d2i_X509(nullptr, &p, length);
        const bool same = back != nullptr && X509_cmp(back, cert.get()) == 0 && p == der + length;
        X509_free(back);
        OPENSSL_free(der);
        if (!same) return false;
    }
    return true;
}

inline bool report(std::string_view text) {
    auto chain = diagnose::read_chain(text);
    if (!chain) return !chain.error().message.empty();
    auto written = json::to_compact(*chain);
    if (!written) return false;
    auto back = diagnose::read_chain(*written);
    return back && *back == *chain;
}

}  // namespace ca_bundle_detail

inline bool ca_bundle_one_input(std::string_view bytes) {
    InputCursor in(bytes);
    const std::string_view bundle = in.until('\0');
    const std::string_view answer = in.until('\0');
    return ca_bundle_detail::bundle(bundle) && ca_bundle_detail::issuer_answer(answer) &&
           ca_bundle_detail::report(in.rest());
}

}  // namespace kavex::fuzz
