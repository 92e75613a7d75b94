/*
 * Decides which platform URLs may be used and derives the desktop configuration endpoint from one
 * that passes. The issuer check parses the text and tests scheme, host, path and extras; the
 * endpoint builder runs it first and then adds a rule of its own.
 */
#include "api/platform_client.hpp"

#include "api/build_settings.hpp"

namespace kavex::api {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

Result<url::Url> validate_issuer_url(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return fail(ErrorCode::ISSUER_REJECTED, std::string(url::parse_error_text(parsed.error())));
    const url::Url& u = *parsed;

    std::string host = ascii_lower(u.host());
    // The IPv6 loopback is compared with its brackets, the form in which the parser gives the
    // host.
    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (u.scheme() != "https" && !(u.scheme() == "http" && loopback)) {
        return fail(ErrorCode::ISSUER_REJECTED, "issuer must be https");
    }
    std::string path = u.path();
    if (path != "/" && !path.empty())
        return fail(ErrorCode::ISSUER_REJECTED, "issuer must be a host root with no path");
    if (u.query() || u.fragment() || !u.username().empty()) {
        return fail(ErrorCode::ISSUER_REJECTED, "issuer must not carry query, fragment, or userinfo");
    }
    std::string refused = ascii_lower(build::refused_issuer_domain);
    // The added dot keeps the match on label borders: with example.com refused, a.example.com is
    // refused too, but notexample.com passes. An empty setting turns the rule off.
    if (!refused.empty() && (host == refused || host.ends_with("." + refused))) {
        return fail(ErrorCode::ISSUER_REJECTED,
                    std::string(build::refused_issuer_domain) + " is denied on anonymous surfaces by the backend");
    }
    return std::move(*parsed);
}

Result<std::string> desktop_config_url(std::string_view backend_url) {
    url::Url u = TRY(validate_issuer_url(backend_url));
    // The issuer check looks at the user name, so a password behind an empty user name is caught
    // here.
    if (!u.password().empty()) return fail(ErrorCode::ISSUER_REJECTED, "backend URL contains credentials");
    // The root path is replaced, and query and fragment were ruled out above, so the result is
    // origin plus this path.
    u.set_path("/api/desktop/config");
    return u.href();
}

KavexError desktop_config_unavailable_error(std::string message) {
    return new_error(ErrorCode::DESKTOP_CONFIG_UNAVAILABLE, std::move(message));
}

KavexError desktop_config_invalid_error(std::string message) {
    return new_error(ErrorCode::DESKTOP_CONFIG_INVALID, std::move(message));
}

}  // namespace kavex::api
