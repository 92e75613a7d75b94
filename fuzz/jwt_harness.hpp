#pragma once
// The JWT and JWK fuzz harness. Three kinds of input, by the first byte:
//   0: a token checked against a fixed key set (an Ed25519 key "k1");
//   1: a key set (up to the first line feed) and a token checked against it;
//   2: a header and a payload (split at the first line feed), signed with the
//      fixed key, so the claim checks behind the signature are reached.
// Nothing may crash, every refusal is ID_TOKEN_INVALID, and a token accepted
// names the issuer and nonce asked for.

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "auth/id_token.hpp"
#include "core/base64.hpp"
#include "core/time.hpp"
#include "fuzz/fuzz_input.hpp"

namespace kavex::fuzz {

inline constexpr std::string_view kJwtIssuer = "https://id.example";
inline constexpr std::string_view kJwtClient = "kavex-desktop";
inline constexpr std::string_view kJwtNonce = "n-1";
inline constexpr std::int64_t kJwtNow = 1'800'000'000;

// The fixed signing key: an Ed25519 private key of 32 fixed bytes.
inline EVP_PKEY* jwt_fuzz_key() {
    static EVP_PKEY* key = [] {
        std::array<unsigned char, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
        return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    }();
    return key;
}

inline const auth::JwkSet& jwt_fuzz_keys() {
    static const auth::JwkSet keys = [] {
        std::array<unsigned char, 32> pub{};
        std::size_t n = pub.size();
        EVP_PKEY_get_raw_public_key(jwt_fuzz_key(), pub.data(), &n);
        auth::Jwk jwk;
        jwk.kid = "k1";
        jwk.kty = "OKP";
        jwk.crv = "Ed25519";
        jwk.x = base64url_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), n));
        return auth::JwkSet{{jwk}};
    }();
    return keys;
}

inline std::string jwt_fuzz_sign(std::string_view header, std::string_view payload) {
    std::string signing = base64url_encode(header) + "." + base64url_encode(payload);
    std::array<unsigned char, 64> sig{};
    std::size_t sig_len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, jwt_fuzz_key());
    EVP_DigestSign(ctx, sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
    EVP_MD_CTX_free(ctx);
    return signing + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig_len));
}

inline bool jwt_verdict_holds(const Result<auth::IdClaims>& verdict) {
    if (!verdict) return verdict.error().code() == ErrorCode::ID_TOKEN_INVALID;
    const auth::IdClaims& c = *verdict;
    bool issuer = c.iss == kJwtIssuer || c.iss == std::string(kJwtIssuer) + "/";
    return issuer && c.nonce == kJwtNonce;
}

inline bool jwt_one_input(std::string_view bytes) {
    InputCursor in(bytes);
    const std::uint8_t mode = in.byte() % 3;
    static const ManualClock clock{SystemTime(std::chrono::seconds(kJwtNow))};
    auto verify = [](std::string_view token, const auth::JwkSet& keys) {
        return auth::verify_id_token(token, keys, kJwtIssuer, kJwtClient, kJwtNonce, clock);
    };
    if (mode == 0) return jwt_verdict_holds(verify(in.rest(), jwt_fuzz_keys()));
    if (mode == 1) {
        auto keys = auth::parse_jwks(in.until('\n'));
        if (!keys) return true;
        return jwt_verdict_holds(verify(in.rest(), *keys));
    }
    const std::string_view header = in.until('\n');
    return jwt_verdict_holds(verify(jwt_fuzz_sign(header, in.rest()), jwt_fuzz_keys()));
}

}  // namespace kavex::fuzz
