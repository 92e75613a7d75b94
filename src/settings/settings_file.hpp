#pragma once
// settings.json in the data folder: the first-run record, load and save.
// Both operations block and locate the file anew on every call; a
// read-modify-save sequence is serialised by the caller (the App's settings lock).

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"
#include "core/site_config.hpp"
#include "core/time.hpp"
#include "settings/settings_records.hpp"

namespace kavex::settings {

// The settings of a new installation, from the compiled site: its issuer,
// client id, relay base URL and quota scale, "zh-CN", "light", the default
// notification block, close_to_tray true and lines_mode "auto". Writes nothing.
Settings default_settings_from_site();

// settings.json read, or the first-run record when there is none. A file that
// is there but is no valid settings document is kept aside as
// "settings.json.damaged-STAMP" (one log line says so) and the first-run
// record is used, so that the next save cannot destroy the user's bindings and
// providers. A file above 16 MiB counts as damaged too (settings are a few
// KiB; reading a huge one would take the memory of the whole start). A
// placeholder client id under the site's own issuer is replaced by the
// site's, in memory only. Fails only when the file cannot be read or kept
// aside (IO, or DISK_FULL).
// `client_id_repaired` tells the caller that the record differs from the file;
// `kept_aside` receives the path of the kept copy when there is one.
inline constexpr std::uint64_t kSettingsFileLimit = 16 * 1024 * 1024;
Result<Settings> load_settings(const Clock& clock = real_clock(), bool* client_id_repaired = nullptr,
                               std::filesystem::path* kept_aside = nullptr);

// Writes the whole record through the atomic writer, in the sorted form
// (settings_file_text); the previous file stays whole when this fails.
Status save_settings(const Settings& settings);

}  // namespace kavex::settings
