#include "core/site_config.hpp"

#include <cstdio>
#include <cstdlib>

namespace kavex::core {

namespace {

// Decodes the code point at s[i] (valid UTF-8 assumed, as the JSON reader
// guarantees) and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start_white_space(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(s, i, len))) break;
        i += len;
    }
    return s.substr(i);
}

bool is_https(std::string_view endpoint) noexcept { return trim_start_white_space(endpoint).starts_with("https://"); }

}  // namespace

json::Expected<SiteConfig> parse_site_config(std::string_view text) { return json::parse_text<SiteConfig>(text); }

SiteConfig site_config() {
    auto parsed = parse_site_config(embedded_site_json());
    if (!parsed) {
        std::fprintf(stderr, "compiled site.json is valid: %s\n", parsed.error().display().c_str());
        std::abort();
    }
    return std::move(*parsed);
}

bool is_placeholder_client_id(std::string_view client_id) noexcept {
    return trim_start_white_space(client_id).empty() || client_id.find("REPLACE") != std::string_view::npos;
}

Status validate_site_config(const SiteConfig& site) {
    if (is_placeholder_client_id(site.client_id))
        return fail(ErrorCode::CONFIG_AMBIGUOUS, "registered native OIDC client_id is missing from this build");
    bool https = is_https(site.issuer) && is_https(site.relay_base_url);
    for (const auto& line : site.lines) https = https && is_https(line.base_url);
    if (!https) return fail(ErrorCode::CONFIG_AMBIGUOUS, "site configuration contains a non-HTTPS endpoint");
    return {};
}

const LineConfig* find_line(const SiteConfig& site, std::string_view id) noexcept {
    for (const auto& line : site.lines)
        if (line.id == id) return &line;
    return nullptr;
}

}  // namespace kavex::core
