/*
 * Makes the URL that sends the browser to the provider and redeems the code that comes back.
 * prepare_authorize_request gathers the listener, the random values and the URL in one
 * AuthorizeRequest; complete_authorization consumes that request, waits on its listener and hands
 * the same verifier, nonce and redirect URI to the code exchange. Both steps have to work on the
 * same request, because the redirect and the exchange are checked against values sent in the URL.
 */
#include "auth/authorize.hpp"

#include "api/request.hpp"
#include "auth/pkce.hpp"
#include "core/site_config.hpp"
#include "core/url.hpp"

namespace kavex::auth {

std::string requested_scope(const Discovery& discovery) {
    std::string scope = "openid profile offline_access models.read usage.read";
    // The order is fixed here, whatever order the document uses, and the break keeps a scope
    // listed twice from being added twice.
    for (std::string_view optional : {"keys.read", "keys.write"}) {
        for (const auto& offered : discovery.scopes_supported) {
            if (offered == optional) {
                scope += " ";
                scope += optional;
                break;
            }
        }
    }
    return scope;
}

Result<url::Url> checked_authorization_endpoint(std::string_view endpoint) {
    auto parsed = url::parse(endpoint);
    if (!parsed) return fail(ErrorCode::ISSUER_REJECTED, std::string(url::parse_error_text(parsed.error())));
    // The URL goes to the system's opener, which would also run a file or a
    // custom scheme's handler.
    if (!api::https_or_loopback_http(*parsed))
        return fail(ErrorCode::ISSUER_REJECTED,
                    "authorization endpoint must use https (plain http only on a loopback address)");
    return std::move(*parsed);
}

Result<std::string> authorization_url(const Discovery& discovery, std::string_view client_id,
                                      std::string_view redirect_uri, std::string_view state, std::string_view nonce,
                                      std::string_view code_verifier) {
    url::Url out = TRY(checked_authorization_endpoint(discovery.authorization_endpoint));
    out.append_query_pair("response_type", "code");
    out.append_query_pair("client_id", client_id);
    out.append_query_pair("redirect_uri", redirect_uri);
    out.append_query_pair("scope", requested_scope(discovery));
    out.append_query_pair("state", state);
    out.append_query_pair("nonce", nonce);
    // Only the hash of the verifier travels through the browser; the verifier itself stays in the
    // request until the exchange.
    out.append_query_pair("code_challenge", code_challenge_s256(code_verifier));
    out.append_query_pair("code_challenge_method", "S256");
    return out.href();
}

Status check_client_id(std::string_view client_id) {
    if (is_placeholder_client_id(client_id))
        return fail(ErrorCode::OIDC_DISABLED, "no native client_id is configured for this build");
    return {};
}

Result<AuthorizeRequest> prepare_authorize_request(const boost::asio::any_io_executor& executor, Discovery discovery,
                                                   std::string client_id, std::string language) {
    // Refused before anything is bound.
    TRY(checked_authorization_endpoint(discovery.authorization_endpoint));
    // Bound before the URL is made, because the port the listener got is part of redirect_uri.
    RedirectListener listener = TRY(bind_redirect_listener(executor));
    boost::system::error_code ec;
    const auto endpoint = listener.local_endpoint(ec);
    if (ec) return fail(ErrorCode::IO, ec.message());
    std::string verifier = TRY(new_code_verifier());
    std::string state = TRY(random_url_token(32));
    std::string nonce = TRY(random_url_token(32));
    std::string redirect_uri = redirect_uri_for(endpoint.port());
    std::string url = TRY(authorization_url(discovery, client_id, redirect_uri, state, nonce, verifier));
    // discovery and client_id are moved from here, so the URL that reads them has to be finished
    // first.
    return AuthorizeRequest{std::move(listener), std::move(redirect_uri), std::move(language), std::move(discovery),
                            std::move(client_id), SecretString(std::move(verifier)), std::move(state),
                            std::move(nonce), std::move(url)};
}

// The request is taken by value: the listener and strings then live in the coroutine's frame for
// as long as the wait lasts.
boost::asio::awaitable<Result<SignInResult>> complete_authorization(AuthorizeRequest request, CompletionEnv env) {
    Result<CallbackOutcome> outcome = co_await wait_for_callback(request.listener, request.state, request.language,
                                                                 env.time_limit, env.receiver);
    boost::system::error_code ignored;
    // Closed before the outcome is looked at, so the port is freed on the failure paths too. An
    // error from closing does not change the result.
    request.listener.close(ignored);
    if (!outcome) co_return fail(std::move(outcome.error()));
    if (outcome->kind == CallbackOutcome::Kind::Error) {
        co_return fail(new_error(ErrorCode::TOKEN_EXCHANGE_FAILED, outcome->error + ": " + outcome->error_description)
                           .with_param_str("oauth_error", outcome->error));
    }
    // The redirect URI must be the one sent in the URL, since the provider compares the two.
    // env.network is dereferenced below, so the caller has to replace its null default.
    CodeExchange exchange{std::move(outcome->code), request.client_id, request.redirect_uri,
                          std::move(request.code_verifier), request.nonce};
    co_return co_await exchange_code(*env.network, std::move(exchange), std::move(request.discovery), *env.clock,
                                     std::move(env.token_http));
}

}  // namespace kavex::auth
