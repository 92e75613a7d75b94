/*
 * Decides whether a route may stand in for the main site and builds the line's URL if so.
 * check_login_line_origin maps a route to a line's authorize URL and line_base_of recovers the
 * origin from it, while the small predicates serve the layout check templates in the header.
 */
#include "auth/line_trust.hpp"

#include <algorithm>

#include "api/build_settings.hpp"

namespace kavex::auth {

const SignInSite& sign_in_site() {
    // Built once on first use, with thread-safe initialisation, so the returned reference stays
    // valid for later callers.
    static const SignInSite compiled = [] {
        SignInSite site;
        site.main_issuer = std::string(api::build::main_site_issuer);
        for (const auto& line : api::build::sign_in_lines)
            site.lines.emplace_back(std::string(line.route), std::string(line.origin));
        return site;
    }();
    return compiled;
}

bool is_main_route(std::optional<std::string_view> route) noexcept {
    return !route || route->empty() || *route == "main";
}

std::string default_authorize_url(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + std::string(kAuthorizePath);
}

Result<std::string> check_login_line_origin(std::string_view issuer, std::string_view authorization_url,
                                            std::optional<std::string_view> route, const SignInSite& site) {
    if (is_main_route(route)) return std::string(authorization_url);
    std::string_view trimmed = issuer;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // Without the empty test, an issuer made only of slashes would match a site whose main_issuer
    // is empty.
    if (trimmed.empty() || trimmed != site.main_issuer) return fail(ErrorCode::ISSUER_REJECTED, std::string(kLineNotOfSite));
    // The route can be dereferenced because is_main_route has already dealt with an absent one. If
    // a key is listed twice, its first entry wins.
    auto line = std::find_if(site.lines.begin(), site.lines.end(),
                             [&](const auto& entry) { return entry.first == *route; });
    if (line == site.lines.end()) return fail(ErrorCode::ISSUER_REJECTED, std::string(kLineNotOfSite));
    // Compared whole, so even an added query string is refused.
    if (authorization_url != default_authorize_url(trimmed))
        return fail(ErrorCode::ISSUER_REJECTED, std::string(kAuthorizeMismatch));
    return line->second + std::string(kAuthorizePath);
}

Result<std::string> line_base_of(std::string_view authorization_url) {
    if (!authorization_url.ends_with(kAuthorizePath))
        return fail(ErrorCode::ISSUER_REJECTED, std::string(kLineInvalid));
    authorization_url.remove_suffix(kAuthorizePath.size());
    return std::string(authorization_url);
}

bool scopes_include_openid(const std::vector<std::string>& scopes) noexcept {
    return std::find(scopes.begin(), scopes.end(), "openid") != scopes.end();
}

bool challenge_methods_include_s256(const std::vector<std::string>& methods) noexcept {
    return std::find(methods.begin(), methods.end(), "S256") != methods.end();
}

bool endpoint_matches_base_path(std::string_view base, std::string_view path, std::string_view endpoint) noexcept {
    // The length test makes base and path meet without gap or overlap. With base "ab" and path
    // "bc", "abc" passes both end tests but has 3 characters, not 4.
    return endpoint.size() == base.size() + path.size() && endpoint.starts_with(base) && endpoint.ends_with(path);
}

}  // namespace kavex::auth
