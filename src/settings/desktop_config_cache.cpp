// The least the application load needs of the cache until the fetch, the
// cache file and the refresh are built: an empty cache whose status is
// "unavailable".
#include "settings/desktop_config_cache.hpp"

namespace kavex::settings {

DesktopConfigCache open_desktop_config_cache(std::string backend_url, std::filesystem::path dir, const SiteConfig&) {
    DesktopConfigCache cache;
    cache.backend_url = std::move(backend_url);
    cache.dir = std::move(dir);
    return cache;
}

DesktopConfigStatus desktop_config_status(const DesktopConfigCache& cache) {
    DesktopConfigStatus s;
    s.backend_url = cache.backend_url;
    s.status = cache.status;
    if (cache.current) {
        s.current = cache.current->published;
        s.fetched_at = cache.current->fetched_at;
    }
    s.checked_at = cache.checked_at;
    s.error = cache.last_error;
    return s;
}

Result<PublishedDesktopConfig> published_desktop_config(const DesktopConfigCache& cache, std::string_view backend_url) {
    if (backend_url != cache.backend_url)
        return fail(ErrorCode::DESKTOP_CONFIG_UNAVAILABLE, "desktop configuration backend has changed; refresh it first");
    if (cache.current) return cache.current->published;
    if (cache.last_error) return std::unexpected(*cache.last_error);
    return fail(ErrorCode::DESKTOP_CONFIG_UNAVAILABLE, "desktop configuration is unavailable");
}

void apply_published_relay_lines(SiteConfig&, const PublishedDesktopConfig&) {}

}  // namespace kavex::settings
