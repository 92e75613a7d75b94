/*
 * Reads the issuer's key set and decides whether a signed token may be accepted for this sign-in.
 * A token is split at its dots, its header picks one key by kid, and that key's decoded material
 * checks the signature; the payload is parsed only after that, and its claims are compared with
 * what the caller expects. The helpers report faults as ID_TOKEN_INVALID, which TRY hands up
 * unchanged, so the first failing step decides the text. Nothing is kept between calls: the caller
 * owns the key set and passes it in.
 */
#include "auth/id_token.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/base64.hpp"
#include "core/json/reader.hpp"

namespace kavex::auth {

namespace {

KavexError invalid(std::string message) { return new_error(ErrorCode::ID_TOKEN_INVALID, std::move(message)); }

// The twelve names a header may carry; anything else makes it unreadable.
constexpr std::array<std::string_view, 12> kKnownAlgorithms = {"HS256", "HS384", "HS512", "ES256",
                                                               "ES384", "RS256", "RS384", "RS512",
                                                               "PS256", "PS384", "PS512", "EdDSA"};
// The names verify_signature has a branch for. The HS and PS names are known but refused here, so
// a header naming HS256 gets the "unacceptable alg" text and not an unknown-variant one. Adding a
// name needs a matching branch there.
constexpr std::array<std::string_view, 6> kAcceptedAlgorithms = {"RS256", "RS384", "RS512",
                                                                 "ES256", "ES384", "EdDSA"};

// The padding sign "=" is not in this alphabet, so padded text is reported as an invalid byte.
bool is_url_safe_base64_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// What is wrong with a text the strict decoder refused.
std::string base64_fault(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!is_url_safe_base64_char(c)) return fmt::format("Invalid byte {}, offset {}.", c, i);
    }
    // Each symbol carries 6 bits. Five symbols make 30 bits, which is three bytes and 6 bits over,
    // too few for another byte.
    if (text.size() % 4 == 1) return "Encoded text cannot have a 6-bit remainder.";
    // With the symbols and the length in order, what remains is a last symbol whose unused bits
    // are set. "QR" holds 12 bits, 8 of them a byte, and the low 4 bits of R are not zero: symbol
    // 82, offset 1.
    return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text.back()),
                       text.size() - 1);
}

Result<std::string> decode_part(std::string_view text) {
    auto bytes = base64url_decode(text);
    if (!bytes) return fail(invalid("Base64 error: " + base64_fault(text)));
    return std::move(*bytes);
}

KavexError json_fault(const json::Error& e) { return invalid("JSON error: " + e.display()); }

// kid is optional here so that its absence gets its own message in verify_id_token instead of a
// JSON error.
struct Header {
    std::string alg;
    std::optional<std::string> kid;
    static auto json_record() {
        return json::record<Header>("Header", json::lenient, json::field("alg", &Header::alg),
                                    json::field("kid", &Header::kid));
    }
};

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Built from public parameters; none when OpenSSL refuses them.
Pkey pkey_from_params(const char* type, OSSL_PARAM_BLD* bld) {
    // The builder stays the caller's to free; the parameters and the context made here are freed
    // here. A failure at any step leaves key null, and the OpenSSL free functions accept null, so
    // one exit path serves both outcomes.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        (void)EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return Pkey(key);
}

Pkey rsa_key(const std::string& n, const std::string& e) {
    // The bytes are read as an unsigned big-endian number. Leading zero bytes therefore add
    // nothing to the bit count tested below: 256 bytes starting with a zero byte give at most 2040
    // bits and are refused.
    BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
    BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Pkey key;
    // Short moduli are refused as a verifier of signatures should.
    if (bn_n && bn_e && bld && BN_num_bits(bn_n) >= 2048 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1)
        key = pkey_from_params("RSA", bld);
    // The builder only refers to the pushed numbers until it is turned into parameters, so they
    // must stay alive until pkey_from_params has returned.
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_n);
    BN_free(bn_e);
    return key;
}

Pkey ec_key(const char* group, std::size_t coordinate_bytes, const std::string& x, const std::string& y) {
    // Both coordinates must have full width, leading zeros included, because the joined point has
    // no separator to show where x ends.
    if (x.size() != coordinate_bytes || y.size() != coordinate_bytes) return nullptr;
    // Uncompressed point form: the byte 4, then x, then y. That makes 65 bytes for P-256 and 97
    // for P-384.
    std::string point = "\x04" + x + y;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Pkey key;
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
        key = pkey_from_params("EC", bld);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

// A null digest is for Ed25519, which hashes internally and can only be verified in one call,
// hence EVP_DigestVerify instead of update and final. That call may return 0 or a negative number
// on failure, so only exactly 1 counts as verified.
bool digest_verify(EVP_PKEY* key, const char* digest, std::string_view message, std::string_view signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit_ex(ctx, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// JWS carries ECDSA signatures as r and s of fixed width; OpenSSL wants DER.
std::optional<std::string> ecdsa_der(std::string_view raw, std::size_t coordinate_bytes) {
    // 64 bytes for ES256 and 96 for ES384, with r in the first half and s in the second.
    if (raw.size() != 2 * coordinate_bytes) return std::nullopt;
    auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(coordinate_bytes), nullptr);
    BIGNUM* s = BN_bin2bn(bytes + coordinate_bytes, static_cast<int>(coordinate_bytes), nullptr);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this failure path they still
    // belong to this function and are freed one by one; afterwards ECDSA_SIG_free releases them
    // too, and freeing them again would be a double free.
    if (!r || !s || !sig || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return std::nullopt;
    }
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which must then be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (len <= 0) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// The selected key's material decoded; a fault in it is the facility's base64 text.
struct KeyMaterial {
    std::string a, b;  // RSA: n, e; EC: x, y; OKP: x
};

// The optionals are dereferenced without a test, relying on parse_jwks having checked that a key
// of this type has these members. The last branch is "oct", the one type left of the four it
// admits.
Result<KeyMaterial> decode_material(const Jwk& key) {
    KeyMaterial m;
    if (key.kty == "RSA") {
        m.a = TRY(decode_part(*key.n));
        m.b = TRY(decode_part(*key.e));
    } else if (key.kty == "EC") {
        m.a = TRY(decode_part(*key.x));
        m.b = TRY(decode_part(*key.y));
    } else if (key.kty == "OKP") {
        m.a = TRY(decode_part(*key.x));
    } else {
        m.a = TRY(decode_part(*key.k));
    }
    return m;
}

// The key's type must fit the algorithm; then the signature over
// "header.payload" must verify with a key the algorithm can use.
Status verify_signature(std::string_view alg, const Jwk& jwk, const KeyMaterial& material, std::string_view message,
                        std::string_view signature_text) {
    // "RS256" gives "RS" and "ES384" gives "ES". EdDSA would give "Ed", which matches neither
    // family, so it is compared by its whole name.
    std::string_view family = alg.substr(0, 2);
    bool fits = (family == "RS" && jwk.kty == "RSA") || (family == "ES" && jwk.kty == "EC") ||
                (alg == "EdDSA" && jwk.kty == "OKP");
    if (!fits) return fail(invalid("InvalidAlgorithm"));
    std::string signature = TRY(decode_part(signature_text));
    // Stays false unless a verification succeeds, so a wrong curve, a key OpenSSL refuses, a
    // signature of the wrong width and a plain mismatch all end as InvalidSignature.
    bool ok = false;
    if (family == "RS") {
        const char* digest = alg == "RS256" ? "SHA256" : alg == "RS384" ? "SHA384" : "SHA512";
        if (auto key = rsa_key(material.a, material.b)) ok = digest_verify(key.get(), digest, message, signature);
    } else if (family == "ES") {
        bool p256 = alg == "ES256";
        std::string_view curve = p256 ? "P-256" : "P-384";
        std::size_t width = p256 ? 32 : 48;
        // The algorithm fixes the curve: an ES256 token with a P-384 key is not verified at all.
        if (jwk.crv == curve) {
            auto key = ec_key(p256 ? "prime256v1" : "secp384r1", width, material.a, material.b);
            auto der = ecdsa_der(signature, width);
            if (key && der) ok = digest_verify(key.get(), p256 ? "SHA256" : "SHA384", message, *der);
        }
    } else if (jwk.crv == "Ed25519" && material.a.size() == 32) {
        // The size test above matters because the key is passed as a bare pointer with a fixed
        // length of 32.
        Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(material.a.data()), 32));
        if (key) ok = digest_verify(key.get(), nullptr, message, signature);
    }
    if (!ok) return fail(invalid("InvalidSignature"));
    return {};
}

// `aud` as a list of texts: a string or an array of strings.
Result<std::vector<std::string>> read_audience(const json::Value& aud) {
    if (auto* s = aud.if_string()) return std::vector<std::string>{*s};
    auto* list = aud.if_array();
    if (!list) return fail(json_fault(json::value_invalid_type(aud, "a string or a sequence of strings")));
    std::vector<std::string> out;
    // One entry that is not a string fails the whole claim. An empty array passes here as an empty
    // list and later fails as InvalidAudience.
    for (const auto& item : *list) {
        auto* s = item.if_string();
        if (!s) return fail(json_fault(json::value_invalid_type(item, "a string")));
        out.push_back(*s);
    }
    return out;
}


// Clock difference tolerated after expiry. A token with exp 1000 is accepted up to second 1060 and
// refused from 1061.
constexpr std::int64_t kLeewaySeconds = 60;

}  // namespace

Result<JwkSet> parse_jwks(std::string_view body) {
    auto set = json::parse_text<JwkSet>(body);
    if (!set) return fail(invalid("jwks: " + set.error().display()));
    static constexpr std::array<std::string_view, 4> kTypes = {"EC", "RSA", "OKP", "oct"};
    // Each key is checked, not just the one a token will name, so a single unknown type or missing
    // member refuses the whole set. decode_material depends on this.
    for (const auto& key : set->keys) {
        using Member = std::pair<const std::optional<std::string>*, std::string_view>;
        // Pairs of a pointer into the current key and the member's name, in the order faults are
        // reported: an EC key lacking both x and y is reported for x.
        std::vector<Member> needed;
        if (key.kty == "RSA") needed = {{&key.n, "n"}, {&key.e, "e"}};
        else if (key.kty == "EC") needed = {{&key.crv, "crv"}, {&key.x, "x"}, {&key.y, "y"}};
        else if (key.kty == "OKP") needed = {{&key.crv, "crv"}, {&key.x, "x"}};
        else if (key.kty == "oct") needed = {{&key.k, "k"}};
        else return fail(invalid("jwks: " + json::unknown_variant_text(key.kty, kTypes.data(), kTypes.size())));
        std::optional<std::string> fault;
        for (auto [member, name] : needed)
            if (!*member && !fault) fault = "missing field `" + std::string(name) + "`";
        if (fault) return fail(invalid("jwks: " + *fault));
    }
    return std::move(*set);
}

boost::asio::awaitable<Result<JwkSet>> fetch_jwks(const http::Client& client, std::string jwks_uri) {
    http::Request request = http::Request::get(std::move(jwks_uri));
    request.max_body_bytes = kMaxJwksBytes;
    auto response = co_await client.send(std::move(request));
    if (!response) {
        // An announced length over the cap is refused before the body: the
        // answer came, it is just not a key set we will read.
        if (response.error().kind == http::ErrorKind::TooLarge)
            co_return fail(invalid("jwks: " + response.error().display()));
        co_return fail(new_error(ErrorCode::NETWORK_UNREACHABLE, response.error().display()));
    }
    // The status is not looked at: an error page fails in parse_jwks like any other text that is
    // not a key set. A body that breaks off counts as a bad key set, not as an unreachable
    // network.
    auto body = co_await response->read_rest();
    if (!body) co_return fail(invalid("jwks: " + body.error().display()));
    co_return parse_jwks(*body);
}

Result<IdClaims> verify_id_token(std::string_view token, const JwkSet& jwks, std::string_view issuer,
                                 std::string_view client_id, std::string_view expected_nonce, const Clock& clock) {
    // Signature after the last ".", payload after the one before it; whatever
    // stands before that is the header (a stray "." there is a base64 fault).
    auto last = token.rfind('.');
    if (last == std::string_view::npos) return fail(invalid("InvalidToken"));
    auto middle = token.substr(0, last).rfind('.');
    if (middle == std::string_view::npos) return fail(invalid("InvalidToken"));
    // For "a.b.c" last is 3 and middle is 1, so the header is "a", the payload is one character
    // from position 2, "b", and the signature is "c".
    std::string_view header_text = token.substr(0, middle);
    std::string_view payload_text = token.substr(middle + 1, last - middle - 1);
    std::string_view signature_text = token.substr(last + 1);

    std::string header_json = TRY(decode_part(header_text));
    auto header = json::parse_text<Header>(header_json);
    if (!header) return fail(json_fault(header.error()));
    if (std::find(kKnownAlgorithms.begin(), kKnownAlgorithms.end(), header->alg) == kKnownAlgorithms.end())
        return fail(json_fault(
            json::Error{json::unknown_variant_text(header->alg, kKnownAlgorithms.data(), kKnownAlgorithms.size())}));
    if (std::find(kAcceptedAlgorithms.begin(), kAcceptedAlgorithms.end(), header->alg) == kAcceptedAlgorithms.end())
        return fail(invalid("unacceptable alg " + header->alg));
    if (!header->kid) return fail(invalid("id_token has no kid"));

    const Jwk* key = nullptr;
    // The first key with the kid wins; a later duplicate is not tried, even if the first does not
    // fit the algorithm. Keys without a kid never match, since the header's is known to be present
    // here.
    for (const auto& candidate : jwks.keys) {
        if (candidate.kid == header->kid) {
            key = &candidate;
            break;
        }
    }
    if (!key) return fail(invalid("kid not in jwks").with_param_str("kid", *header->kid));
    KeyMaterial material = TRY(decode_material(*key));

    // The signature covers the encoded text up to the last dot, so the raw slice is passed, not
    // the decoded parts. This has to come before the payload is read, as no claim means anything
    // until it is proved.
    TRY(verify_signature(header->alg, *key, material, token.substr(0, last), signature_text));

    std::string payload = TRY(decode_part(payload_text));
    auto claims = json::parse_text<IdClaims>(payload);
    if (!claims) return fail(json_fault(claims.error()));
    // Parsed a second time as a plain value because IdClaims cannot answer two questions: a
    // missing exp defaults to 0 there, and aud is not among its members.
    auto standard = json::parse_json_value(payload);
    if (!standard) return fail(json_fault(standard.error()));
    const json::Value* exp = standard->get("exp");
    const json::Value* aud = standard->get("aud");
    if (!exp) return fail(invalid("Missing required claim: exp"));
    if (!aud) return fail(invalid("Missing required claim: aud"));
    auto audience = TRY(read_audience(*aud));

    if (claims->exp < now_unix_seconds(clock) - kLeewaySeconds) return fail(invalid("ExpiredSignature"));
    std::string issuer_with_slash = std::string(issuer) + "/";
    if (claims->iss != issuer && claims->iss != issuer_with_slash) return fail(invalid("InvalidIssuer"));
    // One matching entry is enough; further audiences in the list do not matter.
    if (std::find(audience.begin(), audience.end(), client_id) == audience.end())
        return fail(invalid("InvalidAudience"));

    // A token without a nonce is refused even if the expected nonce is empty.
    if (!claims->nonce || *claims->nonce != expected_nonce) return fail(invalid("nonce mismatch"));
    return std::move(*claims);
}

}  // namespace kavex::auth
