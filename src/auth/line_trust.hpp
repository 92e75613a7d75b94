#pragma once
// Which addresses a sign-in may use. The issuer never changes; only the
// origins the desktop contacts may move to one of the main site's own sign-in
// lines, and only when the discovery document has the platform's standard
// layout under the issuer. Pure checks: no I/O, no state, no locks.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kavex::auth {

inline constexpr std::string_view kAuthorizePath = "/connect/authorize";
inline constexpr std::string_view kTokenPath = "/connect/token";
inline constexpr std::string_view kJwksPath = "/connect/jwks.json";
inline constexpr std::string_view kUserinfoPath = "/connect/userinfo";
inline constexpr std::string_view kRevokePath = "/connect/revoke";
inline constexpr std::string_view kLogoutPath = "/connect/logout";

inline constexpr std::string_view kLineNotOfSite = "登录线路不属于当前站点。";
inline constexpr std::string_view kAuthorizeMismatch = "授权地址与站点不一致。";
inline constexpr std::string_view kLineInvalid = "登录线路无效。";
inline constexpr std::string_view kFallbackLayoutMismatch = "备用登录入口的授权配置与主站不一致。";

// The main site issuer (HTTPS origin, no trailing "/") and its sign-in lines
// (route key, HTTPS origin). Compiled in beside the site configuration; tests
// pass their own.
struct SignInSite {
    std::string main_issuer;
    std::vector<std::pair<std::string, std::string>> lines;
};
const SignInSite& sign_in_site();

// Absent, empty and "main" (exactly) name the main site.
bool is_main_route(std::optional<std::string_view> route) noexcept;

// The base without every trailing "/", followed by "/connect/authorize".
std::string default_authorize_url(std::string_view base);

// The authorization URL for the route: unchanged for the main site; for a
// line, its origin followed by "/connect/authorize", when the issuer is the
// main site's and the URL is the issuer's standard one. ISSUER_REJECTED otherwise.
Result<std::string> check_login_line_origin(std::string_view issuer, std::string_view authorization_url,
                                            std::optional<std::string_view> route,
                                            const SignInSite& site = sign_in_site());
// The origin of a checked line authorization URL (the URL without
// "/connect/authorize"); ISSUER_REJECTED "登录线路无效。" when it has no such end.
Result<std::string> line_base_of(std::string_view authorization_url);

// Exact list membership; an empty list has neither.
bool scopes_include_openid(const std::vector<std::string>& scopes) noexcept;
bool challenge_methods_include_s256(const std::vector<std::string>& methods) noexcept;
// endpoint == base + path, byte for byte.
bool endpoint_matches_base_path(std::string_view base, std::string_view path, std::string_view endpoint) noexcept;

namespace detail {
inline bool optional_endpoint_ok(const std::optional<std::string>& endpoint, std::string_view base,
                                 std::string_view path) {
    return !endpoint || endpoint_matches_base_path(base, path, *endpoint);
}
}  // namespace detail

// Nothing when the discovery document has the standard layout under `base`
// (used exactly as given), else ISSUER_REJECTED "备用登录入口的授权配置与主站不一致。".
template <class Doc>
Status check_fallback_oidc_endpoints(const Doc& doc, std::string_view base) {
    const bool ok = doc.issuer == base && endpoint_matches_base_path(base, kAuthorizePath, doc.authorization_endpoint) &&
                    endpoint_matches_base_path(base, kTokenPath, doc.token_endpoint) &&
                    endpoint_matches_base_path(base, kJwksPath, doc.jwks_uri) &&
                    detail::optional_endpoint_ok(doc.userinfo_endpoint, base, kUserinfoPath) &&
                    detail::optional_endpoint_ok(doc.revocation_endpoint, base, kRevokePath) &&
                    detail::optional_endpoint_ok(doc.end_session_endpoint, base, kLogoutPath) &&
                    scopes_include_openid(doc.scopes_supported) &&
                    challenge_methods_include_s256(doc.code_challenge_methods_supported);
    if (!ok) return fail(ErrorCode::ISSUER_REJECTED, std::string(kFallbackLayoutMismatch));
    return {};
}

// Moves a trusted document's endpoints onto the route's line; the main route
// leaves it untouched, and so does every failure. The issuer and the lists stay.
template <class Doc>
Status resolve_login_line(Doc& doc, std::optional<std::string_view> route, const SignInSite& site = sign_in_site()) {
    if (is_main_route(route)) return {};
    TRY(check_fallback_oidc_endpoints(doc, doc.issuer));
    std::string authorize = TRY(check_login_line_origin(doc.issuer, doc.authorization_endpoint, route, site));
    std::string base = TRY(line_base_of(authorize));
    auto moved = [&base](std::string_view path) { return base + std::string(path); };
    doc.authorization_endpoint = std::move(authorize);
    doc.token_endpoint = moved(kTokenPath);
    doc.jwks_uri = moved(kJwksPath);
    if (doc.userinfo_endpoint) doc.userinfo_endpoint = moved(kUserinfoPath);
    if (doc.revocation_endpoint) doc.revocation_endpoint = moved(kRevokePath);
    if (doc.end_session_endpoint) doc.end_session_endpoint = moved(kLogoutPath);
    return {};
}

}  // namespace kavex::auth
