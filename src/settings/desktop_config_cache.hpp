#pragma once
// The cache of the published desktop configuration of one backend: the last
// accepted configuration in memory and on disk, the compatibility
// configuration derived from the site, and the status view for the front end.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/site_config.hpp"
#include "settings/desktop_config_records.hpp"

namespace kavex::settings {

// The status view; every key is always written.
struct DesktopConfigStatus {
    std::string backend_url;
    std::string status = "unavailable";  // "unavailable", "cached", "compatibility" or "ready"
    std::optional<PublishedDesktopConfig> current;
    std::optional<std::string> fetched_at;
    std::optional<std::string> checked_at;
    std::optional<KavexError> error;

    static auto json_record() {
        using R = DesktopConfigStatus;
        return json::record<R>("DesktopConfigStatus", json::lenient, json::field("backend_url", &R::backend_url),
                               json::field("status", &R::status), json::field("current", &R::current),
                               json::field("fetched_at", &R::fetched_at), json::field("checked_at", &R::checked_at),
                               json::field("error", &R::error));
    }
};

// The cache of one backend in memory (held by the App under its mutex).
struct DesktopConfigCache {
    std::string backend_url;
    std::filesystem::path dir;
    std::string status = "unavailable";
    std::optional<CachedConfig> current;
    std::optional<std::pair<std::string, PublishedDesktopConfig>> compatibility;
    std::optional<std::string> checked_at;
    std::optional<KavexError> last_error;
    std::chrono::milliseconds retry_interval{15'000};
    std::optional<std::chrono::steady_clock::time_point> last_attempt;
    bool compatibility_confirmed = false;
    bool rejected = false;
};

// Opens the cache of `backend_url` kept in `dir`; never fails (a bad file
// shows in the status).
DesktopConfigCache open_desktop_config_cache(std::string backend_url, std::filesystem::path dir,
                                             const SiteConfig& site);

DesktopConfigStatus desktop_config_status(const DesktopConfigCache& cache);

// The configuration that applies for `backend_url`: the accepted one, else the
// confirmed compatibility one, else the stored error; DESKTOP_CONFIG_UNAVAILABLE
// "desktop configuration backend has changed; refresh it first" for another backend.
Result<PublishedDesktopConfig> published_desktop_config(const DesktopConfigCache& cache, std::string_view backend_url);

// Replaces the relay part of the site copy (its lines and the fields derived
// from the default line) with the published configuration's.
void apply_published_relay_lines(SiteConfig& site, const PublishedDesktopConfig& published);

}  // namespace kavex::settings
