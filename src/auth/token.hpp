#pragma once
// The desktop's side of the OAuth token endpoint (a public client proving the
// code with PKCE): the code exchange of a sign-in, the refresh of a session,
// the revocation at sign-out, and how failed replies become errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/discovery.hpp"
#include "auth/session.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "core/time.hpp"

namespace kavex::auth {

// The JSON object of a 200 reply.
struct TokenResponse {
    SecretString access_token;
    std::string token_type;
    std::int64_t expires_in = 0;
    std::optional<SecretString> refresh_token;
    std::optional<SecretString> id_token;
    std::string scope;

    static auto json_record() {
        using T = TokenResponse;
        return json::record<T>("TokenResponse", json::lenient, json::field("access_token", &T::access_token),
                               json::field("token_type", &T::token_type).defaulted(),
                               json::field("expires_in", &T::expires_in).defaulted(),
                               json::field("refresh_token", &T::refresh_token),
                               json::field("id_token", &T::id_token), json::field("scope", &T::scope).defaulted());
    }
};

// The JSON object of an error reply.
struct OAuthError {
    std::string error;
    std::string error_description;

    static auto json_record() {
        using O = OAuthError;
        return json::record<O>("OAuthError", json::lenient, json::field("error", &O::error),
                               json::field("error_description", &O::error_description).defaulted());
    }
};

// What a code exchange yields.
struct SignInResult {
    Session session;  // account_route left for the sign-in flow to set
    SecretString access_token;
    std::int64_t expires_in = 0;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The desktop's user agent ("Kavex-Desktop/" and the build's version), Accept
// application/json, connect within 10 s, 30 s per request, no redirects followed.
http::ClientConfig token_http_config();
// INTERNAL with the client facility's text when it cannot be built.
Result<http::Client> new_token_http_client(const http::Network& network, http::ClientConfig config = token_http_config());

// NETWORK_UNREACHABLE for a time-out or a failure to connect, else
// TOKEN_EXCHANGE_FAILED; the message is the client's text.
KavexError token_transport_error(const http::TransportError& e);
// RATE_LIMITED, OIDC_DISABLED, SESSION_REVOKED (invalid_grant),
// TOKEN_EXCHANGE_FAILED with `oauth_error` or `status`.
KavexError token_status_error(std::uint16_t status, std::string_view body);
// token_status_error, and for a 429 `source` then `retry_after_seconds` from
// the Retry-After header (60 when absent or unusable, 1..86400).
KavexError token_http_error(std::uint16_t status, std::string_view body, const http::ResponseHead& head,
                            std::int64_t now_unix);
// The delay a Retry-After value asks for, by the token endpoint's rules.
std::uint64_t token_retry_after_seconds(std::optional<std::string_view> header, std::int64_t now_unix);

// POSTs the form; only a 200 whose body is a TokenResponse succeeds. When
// `never_sent` is given it tells whether a failure came before the request
// could reach the server (name resolution, connection, TLS handshake).
boost::asio::awaitable<Result<TokenResponse>> request_tokens(const http::Client& client, std::string endpoint,
                                                             FormFields form, const Clock& clock = real_clock(),
                                                             bool* never_sent = nullptr);
boost::asio::awaitable<Result<TokenResponse>> refresh_tokens(const http::Client& client, std::string endpoint,
                                                             std::string client_id, SecretString refresh_token,
                                                             const Clock& clock = real_clock(),
                                                             bool* never_sent = nullptr);

struct CodeExchange {
    std::string code;
    std::string client_id;
    std::string redirect_uri;
    SecretString code_verifier;
    std::string expected_nonce;
};
// Redeems the code, verifies the ID token against the issuer's keys and
// builds the new session. Stores nothing.
boost::asio::awaitable<Result<SignInResult>> exchange_code(const http::Network& network, CodeExchange exchange,
                                                           Discovery discovery, const Clock& clock = real_clock(),
                                                           http::ClientConfig config = token_http_config());

// POSTs client_id and token to the revocation endpoint; only a 200 succeeds.
boost::asio::awaitable<Status> revoke_token(const http::Network& network, std::string endpoint,
                                            std::string client_id, SecretString token,
                                            http::ClientConfig config = token_http_config());

}  // namespace kavex::auth
