#include "settings/settings_file.hpp"

#include <spdlog/spdlog.h>

#include "core/atomic.hpp"
#include "core/damaged_file.hpp"
#include "core/paths.hpp"
#include "platform/file.hpp"

namespace kavex::settings {

namespace {

// A blank client id, or one that still holds the build's placeholder, under
// the site's own issuer takes the site's client id.
bool repair_client_id(Settings& settings, const SiteConfig& site) {
    if (settings.issuer != site.issuer || !is_placeholder_client_id(settings.client_id)) return false;
    settings.client_id = site.client_id;
    return true;
}

}  // namespace

Settings default_settings_from_site() {
    const SiteConfig site = site_config();
    Settings s;
    s.schema_version = 1;
    s.language = "zh-CN";
    s.theme = default_theme();
    s.issuer = site.issuer;
    s.client_id = site.client_id;
    s.relay_base_url = site.relay_base_url;
    s.notify = default_notify_settings();
    s.quota_per_unit = site.quota_per_unit;
    // On a new installation closing the main window hides it to the tray.
    s.close_to_tray = true;
    s.lines_mode = "auto";
    return s;
}

Result<Settings> load_settings(const Clock& clock, bool* client_id_repaired, std::filesystem::path* kept_aside) {
    const std::filesystem::path path = settings_path();
    std::optional<std::string> bytes = TRY(read_optional_file(path, kSettingsFileLimit));
    Settings settings;
    if (!bytes) {
        settings = default_settings_from_site();
    } else if (bytes->size() > kSettingsFileLimit) {
        bytes.reset();
        std::filesystem::path aside = TRY(move_damaged_aside(path, clock));
        spdlog::warn("settings.json is larger than {} bytes; kept it as {} and started from first-run settings",
                     kSettingsFileLimit, file_name_text(aside));
        if (kept_aside) *kept_aside = aside;
        settings = default_settings_from_site();
    } else if (auto parsed = parse_settings_json(*bytes)) {
        settings = std::move(*parsed);
    } else {
        // The reader's message may quote text from the file; the position is enough to find the fault.
        const json::Error& fault = parsed.error();
        std::filesystem::path aside = TRY(move_damaged_aside(path, clock));
        spdlog::warn("settings.json is not a valid settings document (fault at line {} column {}); kept it as {} and "
                     "started from first-run settings",
                     fault.line, fault.column, file_name_text(aside));
        if (kept_aside) *kept_aside = aside;
        settings = default_settings_from_site();
    }
    bool repaired = repair_client_id(settings, site_config());
    if (client_id_repaired) *client_id_repaired = repaired;
    return settings;
}

Status save_settings(const Settings& settings) {
    return atomic_write(settings_path(), settings_file_text(settings), false);
}

}  // namespace kavex::settings
