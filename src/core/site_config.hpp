#pragma once
// The profile of the one platform deployment this build serves, compiled in
// from site.json. Nothing at run time supplies or changes the compiled text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex {

struct LineConfig {
    std::string id;
    std::string display_name;
    std::string base_url;
    std::uint32_t weight = 0;
    std::optional<std::string> description;

    static auto json_record() {
        return json::record<LineConfig>("LineConfig", json::lenient, json::field("id", &LineConfig::id),
                                        json::field("display_name", &LineConfig::display_name),
                                        json::field("base_url", &LineConfig::base_url),
                                        json::field("weight", &LineConfig::weight).defaulted(),
                                        json::field("description", &LineConfig::description));
    }
    friend bool operator==(const LineConfig&, const LineConfig&) = default;
};

struct SiteConfig {
    std::string site_id;
    std::string display_name;
    std::optional<std::string> app_title;
    std::optional<std::string> product_name;
    std::optional<std::string> auto_key_name;
    std::string issuer;
    std::string client_id;
    std::string relay_base_url;
    std::string web_url;
    std::int64_t quota_per_unit = 0;
    std::string codex_provider_id;
    std::string codex_default_model;
    std::string codex_pinned_version;
    std::optional<std::string> codex_desktop_windows_installer_url;
    std::vector<LineConfig> lines;
    // The HTTPS origin of the public skill directory the skill library
    // searches; absent: this build offers no directory search.
    std::optional<std::string> skill_directory_url;

    // Unknown keys are skipped; repeated and missing required keys are refused;
    // null only for the optional texts. Optional texts are written as null.
    static auto json_record() {
        return json::record<SiteConfig>(
            "SiteConfig", json::lenient, json::field("site_id", &SiteConfig::site_id),
            json::field("display_name", &SiteConfig::display_name), json::field("app_title", &SiteConfig::app_title),
            json::field("product_name", &SiteConfig::product_name),
            json::field("auto_key_name", &SiteConfig::auto_key_name), json::field("issuer", &SiteConfig::issuer),
            json::field("client_id", &SiteConfig::client_id),
            json::field("relay_base_url", &SiteConfig::relay_base_url), json::field("web_url", &SiteConfig::web_url),
            json::field("quota_per_unit", &SiteConfig::quota_per_unit),
            json::field("codex_provider_id", &SiteConfig::codex_provider_id),
            json::field("codex_default_model", &SiteConfig::codex_default_model),
            json::field("codex_pinned_version", &SiteConfig::codex_pinned_version),
            json::field("codex_desktop_windows_installer_url", &SiteConfig::codex_desktop_windows_installer_url),
            json::field("lines", &SiteConfig::lines),
            json::field("skill_directory_url", &SiteConfig::skill_directory_url));
    }
    friend bool operator==(const SiteConfig&, const SiteConfig&) = default;
};

// The site.json text compiled into this build.
std::string_view embedded_site_json() noexcept;

// Reads a site document: one JSON object, nothing but white space after it.
json::Expected<SiteConfig> parse_site_config(std::string_view text);

// A fresh copy of the compiled site. A compiled document that does not read
// is a defect of the build: the process stops at once.
SiteConfig site_config();

// CONFIG_AMBIGUOUS when the build carries a placeholder client id or a
// non-HTTPS endpoint (the skill directory's included, when named); the first
// failure wins.
Status validate_site_config(const SiteConfig& site);

// Blank (Unicode white space only) or containing "REPLACE".
bool is_placeholder_client_id(std::string_view client_id) noexcept;

// The first line in list order with this id.
const LineConfig* find_line(const SiteConfig& site, std::string_view id) noexcept;

}  // namespace kavex
