#pragma once
// The cache of the published desktop configuration of one backend: the last
// accepted configuration in memory and in a file of the data folder, shared
// with other running copies of the program through a lock file; the
// compatibility configuration derived from the site; and the status view for
// the front end.
//
// Every operation that takes a cache runs while its owner (the App's mutex)
// keeps it; file work blocks the calling thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/site_config.hpp"
#include "core/time.hpp"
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

// A configuration to act on and the backend URL it belongs to.
using PublishedConfigPair = std::pair<std::string, PublishedDesktopConfig>;

inline constexpr std::chrono::seconds kDesktopConfigRetryAfterFailure{15};
inline constexpr std::chrono::seconds kDesktopConfigRetryAfterSuccess{60};
// Largest cache file read (272 KiB).
inline constexpr std::size_t kDesktopConfigCacheLimit = 278'528;

// The cache of one backend in memory (held by the App under its mutex).
struct DesktopConfigCache {
    std::string backend_url;
    std::filesystem::path dir;
    std::string status = "unavailable";
    std::optional<CachedConfig> current;  // once set only ever replaced
    std::optional<PublishedConfigPair> compatibility;
    std::optional<std::string> checked_at;
    std::optional<KavexError> last_error;
    std::chrono::nanoseconds retry_interval = kDesktopConfigRetryAfterFailure;
    std::optional<MonoTime> last_attempt;
    bool compatibility_confirmed = false;
    bool rejected = false;  // never cleared for this backend
};

// An empty cache: "unavailable", nothing current, retry interval 15 s.
DesktopConfigCache new_desktop_config_cache(std::string backend_url, std::filesystem::path dir);
// The cache file of the cache: sha256 of the backend URL, ".json", in `dir`.
std::filesystem::path cache_file_path(const DesktopConfigCache& cache);

// The cache file read strictly and validated for `backend_url`; none when
// there is no file. Symbolic links and other non-regular files are refused.
Result<std::optional<CachedConfig>> read_cache_file(const std::filesystem::path& path, std::string_view backend_url);
// Checks a record read from the cache file; normalises its configuration.
Status validate_cached_config(CachedConfig& cached, std::string_view backend_url);
// DESKTOP_CONFIG_CHANGED for an older version, or for other content under the same version.
Status check_config_transition(const PublishedDesktopConfig& next, const PublishedDesktopConfig& accepted);

// A cache with the file's configuration as current ("cached"), or empty with
// the file's failure recorded.
DesktopConfigCache load_desktop_config_cache(std::string backend_url, std::filesystem::path dir);
// load_desktop_config_cache; then, with nothing current and nothing failed,
// the compatibility configuration derived from the site, provided
// `site_backend_url` (the endpoint URL of the site's issuer) is this backend.
// Never fails.
DesktopConfigCache open_desktop_config_cache(std::string backend_url, std::filesystem::path dir,
                                             const SiteConfig& site, std::optional<std::string_view> site_backend_url);
// Takes up what another process stored; a failure leaves the cache unchanged.
Status reload_desktop_config_cache(DesktopConfigCache& cache);
// Checks the configuration, writes it under the cache's lock file (refused at
// once while another process holds it) and makes it current. Status, error
// and retry fields are left to the caller.
Status store_published_config(DesktopConfigCache& cache, PublishedDesktopConfig config,
                              std::optional<std::string> etag, const Clock& clock = real_clock());

// The configuration that applies for `backend_url`: the accepted one, else
// the confirmed compatibility one, else the recorded failure.
Result<PublishedConfigPair> published_desktop_config(const DesktopConfigCache& cache, std::string_view backend_url);
DesktopConfigStatus desktop_config_status(const DesktopConfigCache& cache);
DesktopConfigVersion published_config_version(const PublishedConfigPair& pair);
// None for the compatibility configuration (version 0).
std::optional<DesktopConfigVersion> recorded_config_version(const PublishedConfigPair& pair);

// Puts the published Codex defaults and relay lines into the site copy; the
// compatibility configuration (version 0) changes nothing.
void apply_published_relay_lines(SiteConfig& site, const PublishedDesktopConfig& published);

}  // namespace kavex::settings
