/*
 * Builds the client record for the platform's account API and derives rebound copies of it.
 * Construction checks the issuer against the trust rules first, then creates two HTTP handles over
 * one network, one that follows redirects and one that does not. A new record starts with the
 * issuer as its account origin. Moving it to another origin goes through an allow list, while a
 * new relay base URL is just trimmed.
 */
#include "api/api_client.hpp"

#include "api/build_settings.hpp"
#include "api/platform_client.hpp"
#include "core/url.hpp"

namespace kavex::api {

namespace {

// The port follows the colon, so any port of this literal address matches; "localhost" and "[::1]"
// do not.
constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

std::string trim_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

http::ClientConfig platform_http_config(bool follow_redirects) {
    http::ClientConfig c;
    c.user_agent = std::string(kUserAgent);
    c.default_headers = {{"accept", "application/json"}};
    c.http1_only = true;
    c.connect_timeout = http::Milliseconds(10000);
    c.total_timeout = http::Milliseconds(30000);
    c.redirects = follow_redirects ? http::RedirectPolicy::limited(10) : http::RedirectPolicy::none();
    c.proxy = {http::ProxyMode::System, {}};
    return c;
}

Result<ApiClient> new_api_client(const http::Network& network, std::string_view issuer,
                                 std::string_view relay_base_url) {
    return new_api_client(network, issuer, relay_base_url, platform_http_config(true), platform_http_config(false));
}

Result<ApiClient> new_api_client(const http::Network& network, std::string_view issuer,
                                 std::string_view relay_base_url, http::ClientConfig follow,
                                 http::ClientConfig no_redirect) {
    TRY(validate_issuer_url(issuer));
    auto http_follow = http::Client::create(network, std::move(follow));
    if (!http_follow) return fail(ErrorCode::INTERNAL, http_follow.error().display());
    // Set again here, so the settings a caller passes cannot make this handle follow redirects.
    no_redirect.redirects = http::RedirectPolicy::none();
    auto http_no_redirect = http::Client::create(network, std::move(no_redirect));
    if (!http_no_redirect) return fail(ErrorCode::INTERNAL, http_no_redirect.error().display());
    std::string trimmed = trim_slashes(issuer);
    return ApiClient{trimmed, trimmed, trim_slashes(relay_base_url), std::move(*http_follow),
                     std::move(*http_no_redirect), std::make_shared<const http::Network>(network)};
}

std::string discovery_url(const ApiClient& client) {
    return trim_slashes(client.issuer) + "/.well-known/openid-configuration";
}

Result<ApiClient> with_account_origin(const ApiClient& client, std::string_view origin) {
    url::Url parsed = TRY(validate_issuer_url(origin));
    std::string trimmed = trim_slashes(origin);
    // The origin must already be in the parser's normal form, trailing slashes aside. A spelling
    // the parser rewrites is refused, which lets the checks below use plain string equality.
    if (trimmed != trim_slashes(parsed.href())) return fail(ErrorCode::ISSUER_REJECTED, "invalid account origin");
    bool trusted = (client.issuer.starts_with(kLoopbackPrefix) && trimmed.starts_with(kLoopbackPrefix)) ||
                   trimmed == client.issuer;
    // Mirrors and sign-in lines count just for a client of the main site. Both sides are compared
    // as text without a trailing slash, so a build entry that ends in "/" would not match.
    if (!trusted && client.issuer == build::main_site_issuer) {
        for (std::string_view mirror : build::trusted_mirror_origins)
            if (trimmed == mirror) trusted = true;
        for (const auto& line : build::sign_in_lines)
            if (trimmed == line.origin) trusted = true;
    }
    if (!trusted) return fail(ErrorCode::ISSUER_REJECTED, "account origin is not trusted for this issuer");
    ApiClient out = client;
    out.account_origin = std::move(trimmed);
    return out;
}

ApiClient with_relay_base_url(const ApiClient& client, std::string_view base_url) {
    ApiClient out = client;
    out.relay_base_url = trim_slashes(base_url);
    return out;
}

}  // namespace kavex::api
