#pragma once
// Reading, checking and normalising the desktop configuration the platform
// publishes, and the entity tag that names one of its versions.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "settings/desktop_config_records.hpp"

namespace kavex::settings {

// Largest reply body the endpoint may send.
inline constexpr std::size_t kDesktopConfigBodyLimit = 262'144;
inline constexpr std::string_view kDesktopConfigProduct = "kavex-desktop";
inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1

// The body of the endpoint's reply as a validated, normalised configuration.
// Supported Codex values are not checked here.
Result<PublishedDesktopConfig> parse_desktop_config_response(std::string_view body);

// Checks the configuration in order and normalises it in place; the first
// failure is returned (fields normalised before it stay normalised).
Status validate_published_desktop_config(PublishedDesktopConfig& config);

// DESKTOP_CONFIG_UNSUPPORTED (param `field`) for a Codex value this version cannot write.
Status check_supported_codex_defaults(const CodexDefaults& codex);

// No control characters; trimmed of Unicode white space; 1..max_bytes bytes.
Status check_config_text(std::string& value, std::string_view label, std::size_t max_bytes);
// check_config_text with 64 bytes, then only ASCII letters, digits, "-" and "_".
Status check_config_identifier(std::string& value, std::string_view label);

DesktopConfigVersion desktop_config_version_of(std::string_view backend_url, const PublishedDesktopConfig& config);

// The quoted "desktop-config-<version>" tag the platform serves a version under.
std::string expected_desktop_config_etag(std::uint64_t config_version);
// The tag without one leading "W/".
std::string_view strip_weak_etag(std::string_view tag) noexcept;

}  // namespace kavex::settings
