/*
 * Builds the form POSTs for the token and revocation endpoints, sends them, and turns the replies
 * into tokens, a new session or an error. exchange_code and refresh_tokens fill a form and hand it
 * to request_tokens, while revoke_token does its own sending because its 200 carries nothing to
 * parse. Both senders copy the secrets out of the form before the request is built, since building
 * it wipes the form, and use the copies to scrub the errors they return. Transport failures and
 * bad statuses are sorted into error codes by separate functions, with 429 replies gaining a
 * bounded retry delay on the request_tokens path.
 */
#include "auth/token.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "api/platform_client.hpp"
#include "api/request.hpp"
#include "api/retry_after.hpp"
#include "auth/id_token.hpp"
#include "core/url.hpp"

namespace kavex::auth {

namespace {

constexpr std::uint64_t kDefaultRetrySeconds = 60;
// Upper bound for both forms of Retry-After, so a large number or a far date cannot ask for more
// than a day.
constexpr std::uint64_t kMaxRetrySeconds = 86400;

bool visible_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) {
        // The cast matters where char is signed: the byte 0xC3 would be negative there, and as 195
        // it fails the range check plainly.
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

std::string_view trim_blanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Takes one optional leading plus and then digits only: "+5" gives 5, while "-5", "5s", "++5" and
// an empty string give nullopt. A number too big for 64 bits also gives nullopt, not a capped
// value.
std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Runs of whitespace count as one separator, so " openid  email " gives openid and email, and an
// empty scope gives an empty list.
std::vector<std::string> split_scopes(std::string_view scope) {
    std::vector<std::string> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < scope.size()) {
        while (i < scope.size() && space(scope[i])) ++i;
        std::size_t start = i;
        while (i < scope.size() && !space(scope[i])) ++i;
        // The test fails when trailing whitespace ends the string: for "openid " the second pass
        // starts and stops at 7, and no empty scope is added.
        if (i > start) out.emplace_back(scope.substr(start, i - start));
    }
    return out;
}

// The form fields that carry a secret of their own.
bool secret_field(std::string_view name) {
    return name == "code" || name == "code_verifier" || name == "refresh_token" || name == "token";
}

// Must run before secret_form_request, which wipes the values read here. Empty values are left
// out, as there is nothing to search for in an error text.
std::vector<SecretString> sent_secrets(const FormFields& form) {
    std::vector<SecretString> out;
    for (const auto& [name, value] : form)
        if (secret_field(name) && !value.empty()) out.emplace_back(value);
    return out;
}

// A form POST whose fields and answer hold secrets: the body is built
// without leaving a copy behind, the form's values are wiped, and the client
// wipes what it keeps of the exchange.
http::Request secret_form_request(std::string endpoint, FormFields& form) {
    http::Request r;
    r.method = http::Method::Post;
    r.url = std::move(endpoint);
    r.content_type = "application/x-www-form-urlencoded";
    r.holds_secrets = true;
    std::string body;
    for (auto& [name, value] : form) {
        // An empty body marks the first pair, so the separator stands only between pairs:
        // grant_type=refresh_token&client_id=abc.
        if (!body.empty()) append_wiped(body, "&");
        append_wiped(body, url::form_urlencode(name));
        append_wiped(body, "=");
        // The encoded value gets a name so that it can be wiped once appended; it is as secret as
        // the plain one wiped after it.
        std::string encoded = url::form_urlencode(value);
        append_wiped(body, encoded);
        wipe_string(encoded);
        wipe_string(value);
    }
    r.body = std::move(body);
    return r;
}

// A token endpoint may quote what it was sent (a refresh token echoed in
// `error_description`): its errors are scrubbed of every secret of the form,
// and of anything secret-shaped, as every other error of the platform is.
KavexError scrubbed(KavexError e, const std::vector<SecretString>& sent) {
    // With no secrets the loop below would not run at all, so this call keeps the pass for
    // secret-shaped text.
    if (sent.empty()) return api::redact_api_error(std::move(e), {});
    // Each pass works on the result of the one before, so the returned error has been through
    // redaction for every secret sent.
    for (const auto& secret : sent) e = api::redact_api_error(std::move(e), secret.view());
    return e;
}

}  // namespace

http::ClientConfig token_http_config() {
    http::ClientConfig c;
    c.user_agent = std::string(api::kUserAgent);
    c.default_headers = {{"accept", "application/json"}};
    c.connect_timeout = http::Milliseconds(10000);
    c.total_timeout = http::Milliseconds(30000);
    // A 3xx then comes back as an ordinary status and ends as an error, and the form with its
    // secrets is not sent on to another address.
    c.redirects = http::RedirectPolicy::none();
    c.proxy = {http::ProxyMode::System, {}};
    return c;
}

Result<http::Client> new_token_http_client(const http::Network& network, http::ClientConfig config) {
    // Set again here because callers may pass a config of their own; no choice of theirs turns
    // redirects on.
    config.redirects = http::RedirectPolicy::none();
    auto client = http::Client::create(network, std::move(config));
    if (!client) return fail(ErrorCode::INTERNAL, client.error().text);
    return std::move(*client);
}

KavexError token_transport_error(const http::TransportError& e) {
    // Comes first because its message replaces the client's text. The limit itself is set by the
    // senders through max_body_bytes, so the size named in the message has to change together with
    // kMaxOidcReplyBytes.
    if (e.kind == http::ErrorKind::TooLarge)
        return new_error(ErrorCode::TOKEN_EXCHANGE_FAILED, "token endpoint reply is larger than 1 MiB");
    bool unreachable = e.is_timeout() || e.is_connect_failure();
    return new_error(unreachable ? ErrorCode::NETWORK_UNREACHABLE : ErrorCode::TOKEN_EXCHANGE_FAILED, e.text);
}

// The order of the tests decides the code: a 429 is rate limiting whatever its body says, and a
// 404 means OIDC_DISABLED only when the body is empty. A 404 with an OAuth error object goes on to
// the parsing below.
KavexError token_status_error(std::uint16_t status, std::string_view body) {
    if (status == 429) return new_error(ErrorCode::RATE_LIMITED, "token endpoint rate limited");
    if (status == 404 && body.empty())
        return new_error(ErrorCode::OIDC_DISABLED, "token endpoint returned an empty 404");
    if (auto oauth = json::parse_text<OAuthError>(body)) {
        ErrorCode code =
            oauth->error == "invalid_grant" ? ErrorCode::SESSION_REVOKED : ErrorCode::TOKEN_EXCHANGE_FAILED;
        return new_error(code, oauth->error + ": " + oauth->error_description)
            .with_param_str("oauth_error", oauth->error);
    }
    // Reached when the body is not an OAuth error object, such as an HTML page from a proxy; a 502
    // then reads "status 502".
    return new_error(ErrorCode::TOKEN_EXCHANGE_FAILED, fmt::format("status {}", status))
        .with_param_u64("status", status);
}

std::uint64_t token_retry_after_seconds(std::optional<std::string_view> header, std::int64_t now_unix) {
    if (!header || !visible_ascii(*header)) return kDefaultRetrySeconds;
    // A plain number is tried before a date: 0 becomes 1, 120 stays, and 100000 becomes 86400. A
    // number that overflows is not clamped but falls through to the date attempt.
    if (auto n = unsigned_decimal(trim_blanks(*header))) return std::clamp<std::uint64_t>(*n, 1, kMaxRetrySeconds);
    if (auto date = api::parse_rfc2822_date(*header)) {
        std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
        // Also guards the cast below: a negative difference made unsigned would turn into a huge
        // delay. A date 90 seconds ahead gives 90, one two days ahead gives 86400.
        if (at <= now_unix) return 1;
        return std::min<std::uint64_t>(static_cast<std::uint64_t>(at - now_unix), kMaxRetrySeconds);
    }
    return kDefaultRetrySeconds;
}

KavexError token_http_error(std::uint16_t status, std::string_view body, const http::ResponseHead& head,
                            std::int64_t now_unix) {
    KavexError err = token_status_error(status, body);
    if (status != 429) return err;
    std::optional<std::string_view> header;
    // The raw value: a byte outside visible ASCII must be seen, not dropped.
    if (auto h = head.header("retry-after")) header = *h;
    return std::move(err)
        .with_param_str("source", "oauth_token_endpoint")
        .with_param_u64("retry_after_seconds", token_retry_after_seconds(header, now_unix));
}

// The client and clock are held by reference across the suspension, so both must outlive the
// awaited call; the endpoint and form are owned by the coroutine.
boost::asio::awaitable<Result<TokenResponse>> request_tokens(const http::Client& client, std::string endpoint,
                                                             FormFields form, const Clock& clock, bool* never_sent) {
    // Cleared up front so that every path leaves a defined value; only a connection failure sets
    // it to true.
    if (never_sent) *never_sent = false;
    const std::vector<SecretString> secrets = sent_secrets(form);
    http::Request request = secret_form_request(std::move(endpoint), form);
    request.max_body_bytes = kMaxOidcReplyBytes;
    auto reply = co_await client.fetch(std::move(request));
    if (!reply) {
        // The client refused the request itself, so this is INTERNAL and not a network error. It
        // returns with never_sent still false.
        if (reply.error().kind == http::ErrorKind::InvalidRequest)
            co_return fail(scrubbed(new_error(ErrorCode::INTERNAL, reply.error().text), secrets));
        // A time-out that is not a connect failure leaves this false: the server may already have
        // acted on the form, for instance by using up a refresh token.
        if (never_sent) *never_sent = reply.error().is_connect_failure();
        co_return fail(scrubbed(token_transport_error(reply.error()), secrets));
    }
    // Taken over before the status is looked at, because an error reply can quote secrets too. The
    // views used below are valid only while this object lives.
    SecretString body(std::move(reply->body));
    if (reply->status() != 200)
        co_return fail(scrubbed(token_http_error(static_cast<std::uint16_t>(reply->status()), body.view(), reply->head,
                                                 now_unix_seconds(clock)),
                                secrets));
    auto parsed = json::parse_text<TokenResponse>(body.view());
    if (!parsed)
        co_return fail(scrubbed(new_error(ErrorCode::TOKEN_EXCHANGE_FAILED, parsed.error().display()), secrets));
    co_return std::move(*parsed);
}

// Uses the caller's client, where exchange_code and revoke_token build their own. The
// refresh_token of the reply is optional and not checked here, so callers must handle a reply
// without one.
boost::asio::awaitable<Result<TokenResponse>> refresh_tokens(const http::Client& client, std::string endpoint,
                                                             std::string client_id, SecretString refresh_token,
                                                             const Clock& clock, bool* never_sent) {
    FormFields form;
    form.emplace_back("grant_type", "refresh_token");
    form.emplace_back("client_id", std::move(client_id));
    form.emplace_back("refresh_token", refresh_token.str());
    co_return co_await request_tokens(client, std::move(endpoint), std::move(form), clock, never_sent);
}

boost::asio::awaitable<Result<SignInResult>> exchange_code(const http::Network& network, CodeExchange exchange,
                                                           Discovery discovery, const Clock& clock,
                                                           http::ClientConfig config) {
    http::Client client = CO_TRY(new_token_http_client(network, std::move(config)));
    FormFields form;
    form.emplace_back("grant_type", "authorization_code");
    form.emplace_back("client_id", exchange.client_id);
    form.emplace_back("code", exchange.code);
    form.emplace_back("redirect_uri", exchange.redirect_uri);
    form.emplace_back("code_verifier", exchange.code_verifier.str());
    auto replied = co_await request_tokens(client, discovery.token_endpoint, std::move(form), clock);
    if (!replied) co_return fail(std::move(replied).error());
    TokenResponse reply = std::move(*replied);
    // Checked before the key fetch, which would be wasted without a token to verify, and before
    // the dereference below.
    if (!reply.id_token) co_return fail(ErrorCode::ID_TOKEN_INVALID, "no id_token in response");
    auto keys = co_await fetch_jwks(client, discovery.jwks_uri);
    if (!keys) co_return fail(std::move(keys).error());
    // Client id and nonce come from the exchange, not from the reply being checked. Nothing is put
    // into the session until this succeeds.
    IdClaims claims = CO_TRY(verify_id_token(reply.id_token->view(), *keys, url::trim_trailing_slashes(discovery.issuer),
                                             exchange.client_id, exchange.expected_nonce, clock));
    // Without one the session could not be renewed through refresh_tokens, so the sign-in fails as
    // a whole.
    if (!reply.refresh_token)
        co_return fail(ErrorCode::TOKEN_EXCHANGE_FAILED, "no refresh_token; is offline_access allowed for this app?");
    SignInResult out;
    out.session.refresh_token = std::move(*reply.refresh_token);
    // Moved only now, since the verification above reads a view of it.
    out.session.id_token = std::move(reply.id_token);
    out.session.sub = std::move(claims.sub);
    // A reply without scope leaves the string empty and so gives no scopes; the requested ones are
    // not filled in.
    out.session.scopes = split_scopes(reply.scope);
    out.session.family_started_at = now_unix_seconds(clock);
    out.session.username = std::move(claims.preferred_username);
    out.session.display_name = std::move(claims.name);
    out.access_token = std::move(reply.access_token);
    out.expires_in = reply.expires_in;
    co_return out;
}

boost::asio::awaitable<Status> revoke_token(const http::Network& network, std::string endpoint,
                                            std::string client_id, SecretString token, http::ClientConfig config) {
    http::Client client = CO_TRY(new_token_http_client(network, std::move(config)));
    FormFields form;
    form.emplace_back("client_id", std::move(client_id));
    form.emplace_back("token", token.str());
    const std::vector<SecretString> secrets = sent_secrets(form);
    http::Request request = secret_form_request(std::move(endpoint), form);
    request.max_body_bytes = kMaxOidcReplyBytes;
    // Unlike the fetch in request_tokens, the body is read separately, and only for a status other
    // than 200.
    auto response = co_await client.send(std::move(request));
    if (!response) {
        if (response.error().kind == http::ErrorKind::InvalidRequest)
            co_return fail(scrubbed(new_error(ErrorCode::INTERNAL, response.error().text), secrets));
        co_return fail(scrubbed(token_transport_error(response.error()), secrets));
    }
    if (response->status() == 200) co_return Status{};
    auto body = co_await response->read_rest();
    if (!body) co_return fail(scrubbed(token_transport_error(body.error()), secrets));
    SecretString text(std::move(*body));
    // Goes through token_status_error directly, so a 429 here is RATE_LIMITED without
    // retry_after_seconds.
    co_return fail(scrubbed(token_status_error(static_cast<std::uint16_t>(response->status()), text.view()), secrets));
}

}  // namespace kavex::auth
