#pragma once
// Trust rules for platform URLs, and the URLs derived from a platform address.

#include <string>
#include <string_view>

#include "core/build_version.hpp"
#include "core/error.hpp"
#include "core/url.hpp"

namespace kavex::api {

// The user agent of every request to the platform.
inline constexpr std::string_view kUserAgent = kDesktopUserAgent;

// An issuer (or backend) URL the system may talk to: https, or http on a
// loopback host; the host root only; no query, fragment or user name; not the
// refused domain nor a name below it. ISSUER_REJECTED otherwise.
Result<url::Url> validate_issuer_url(std::string_view text);

// The desktop configuration endpoint of a backend: its origin with the path
// "/api/desktop/config", in the parser's normal form. ISSUER_REJECTED when the
// backend URL is refused or carries a password.
Result<std::string> desktop_config_url(std::string_view backend_url);

// DESKTOP_CONFIG_UNAVAILABLE / DESKTOP_CONFIG_INVALID with that message, no parameters.
KavexError desktop_config_unavailable_error(std::string message);
KavexError desktop_config_invalid_error(std::string message);

}  // namespace kavex::api
