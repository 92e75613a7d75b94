#pragma once
// The ID token of an interactive sign-in: the issuer's signing keys, and the
// checks that prove the token was signed by that issuer, for this client, for
// this very attempt, and has not expired.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"

namespace kavex::auth {

// One key of a JSON Web Key Set; only the members the verification uses.
struct Jwk {
    std::optional<std::string> kid;
    std::string kty;  // "RSA", "EC", "OKP" or "oct"
    std::optional<std::string> n, e;
    std::optional<std::string> crv, x, y;
    std::optional<std::string> k;

    static auto json_record() {
        using J = Jwk;
        return json::record<J>("Jwk", json::lenient, json::field("kid", &J::kid), json::field("kty", &J::kty),
                               json::field("n", &J::n), json::field("e", &J::e), json::field("crv", &J::crv),
                               json::field("x", &J::x), json::field("y", &J::y), json::field("k", &J::k));
    }
};

// The keys in document order. Fetched for one sign-in and never kept.
struct JwkSet {
    std::vector<Jwk> keys;

    static auto json_record() {
        return json::record<JwkSet>("JwkSet", json::lenient, json::field("keys", &JwkSet::keys));
    }
};

// The claims of a verified token, in the order the payload declares them.
struct IdClaims {
    std::string iss;
    std::string sub;
    std::int64_t exp = 0;
    std::optional<std::string> nonce;
    std::optional<std::string> sid;
    std::optional<std::string> preferred_username;
    std::optional<std::string> name;
    std::optional<std::string> email;

    static auto json_record() {
        using C = IdClaims;
        return json::record<C>("IdClaims", json::lenient, json::field("iss", &C::iss), json::field("sub", &C::sub),
                               json::field("exp", &C::exp).defaulted(), json::field("nonce", &C::nonce),
                               json::field("sid", &C::sid), json::field("preferred_username", &C::preferred_username),
                               json::field("name", &C::name), json::field("email", &C::email));
    }
    friend bool operator==(const IdClaims&, const IdClaims&) = default;
};

// The largest key set read; a bigger answer is refused rather than held.
inline constexpr std::uint64_t kMaxJwksBytes = 1024 * 1024;

// Reads a key set; a text that is not one fails with the reader's text.
Result<JwkSet> parse_jwks(std::string_view body);

// GET jwks_uri with the code exchange's client. No answer: NETWORK_UNREACHABLE;
// an answer that is not a key set (any status): ID_TOKEN_INVALID "jwks: ...".
boost::asio::awaitable<Result<JwkSet>> fetch_jwks(const http::Client& client, std::string jwks_uri);

// Checks the token against the keys. `issuer` has no trailing "/"; the token's
// `iss` may be it or it followed by one "/". Every failure is ID_TOKEN_INVALID.
Result<IdClaims> verify_id_token(std::string_view token, const JwkSet& jwks, std::string_view issuer,
                                 std::string_view client_id, std::string_view expected_nonce,
                                 const Clock& clock = real_clock());

}  // namespace kavex::auth
