/*
 * Turns the compiled JSON text into a SiteConfig and judges whether its values are usable.
 * site_config parses afresh on each call and ends the process when the text does not read, so its
 * callers handle no error. Parsing and checking are separate steps: a site that parses may still
 * be refused by validate_site_config, which site_config does not run.
 */
#include "core/site_config.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/text.hpp"

namespace kavex {

namespace {

std::string_view trim_start_white_space(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        if (!is_unicode_space(utf8_next(s, next))) break;
        i = next;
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
    return trim_unicode_space(client_id).empty() || client_id.find("REPLACE") != std::string_view::npos;
}

Status validate_site_config(const SiteConfig& site) {
    if (is_placeholder_client_id(site.client_id))
        return fail(ErrorCode::CONFIG_AMBIGUOUS, "registered native OIDC client_id is missing from this build");
    bool https = is_https(site.issuer) && is_https(site.relay_base_url);
    for (const auto& line : site.lines) https = https && is_https(line.base_url);
    if (site.skill_directory_url) https = https && is_https(*site.skill_directory_url);
    if (!https) return fail(ErrorCode::CONFIG_AMBIGUOUS, "site configuration contains a non-HTTPS endpoint");
    return {};
}

// The pointer reaches into site.lines, so the site must outlive it and the list must not change
// meanwhile; null means no such id.
const LineConfig* find_line(const SiteConfig& site, std::string_view id) noexcept {
    for (const auto& line : site.lines)
        if (line.id == id) return &line;
    return nullptr;
}

}  // namespace kavex
