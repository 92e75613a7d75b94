#pragma once
// One sign-in attempt once the browser has been sent away: what it needs to
// receive the redirect and redeem the code, how its authorization URL is
// made, and the step that waits for the browser and exchanges the code.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/discovery.hpp"
#include "auth/loopback.hpp"
#include "auth/token.hpp"
#include "core/error.hpp"
#include "core/http/types.hpp"
#include "core/secret.hpp"
#include "core/url.hpp"

namespace kavex::auth {

// How long a sign-in waits for the browser.
inline constexpr std::chrono::seconds kSignInTimeLimit{300};

struct AuthorizeRequest {
    RedirectListener listener;  // closed with the request
    std::string redirect_uri;
    std::string language;
    Discovery discovery;  // already moved onto the sign-in line
    std::string client_id;
    SecretString code_verifier;
    std::string state;
    std::string nonce;
    std::string authorization_url;
};

// "openid profile offline_access models.read usage.read", then "keys.read"
// and "keys.write" when the document lists them exactly.
std::string requested_scope(const Discovery& discovery);

// The authorization endpoint, parsed; ISSUER_REJECTED with the parser's text
// when it is no absolute URL, and when it is neither https nor http on a
// loopback address (only such a URL is handed to the browser).
Result<url::Url> checked_authorization_endpoint(std::string_view endpoint);

// The authorization endpoint with the eight sign-in parameters appended after
// any query it has; the endpoint's refusals as above.
Result<std::string> authorization_url(const Discovery& discovery, std::string_view client_id,
                                      std::string_view redirect_uri, std::string_view state, std::string_view nonce,
                                      std::string_view code_verifier);

// OIDC_DISABLED "no native client_id is configured for this build" for a
// blank client id or one holding "REPLACE".
Status check_client_id(std::string_view client_id);

// Binds the loopback listener, draws the verifier, state and nonce, and makes
// the URL. IO with the system's text when the listener cannot be bound.
Result<AuthorizeRequest> prepare_authorize_request(const boost::asio::any_io_executor& executor, Discovery discovery,
                                                   std::string client_id, std::string language);

struct CompletionEnv {
    const http::Network* network = nullptr;  // of the code exchange
    std::chrono::milliseconds time_limit = kSignInTimeLimit;
    ReceiverLimits receiver;
    const Clock* clock = &real_clock();
    http::ClientConfig token_http = token_http_config();
};

// Waits for the redirect (the listener is closed when the wait ends), then
// redeems the code. A redirect carrying an error is TOKEN_EXCHANGE_FAILED
// "error: description" with `oauth_error`.
boost::asio::awaitable<Result<SignInResult>> complete_authorization(AuthorizeRequest request, CompletionEnv env);

}  // namespace kavex::auth
