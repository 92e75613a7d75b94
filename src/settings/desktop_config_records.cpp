#include "settings/desktop_config_records.hpp"

namespace kavex::settings {

json::Expected<CachedConfig> parse_cached_config_json(std::string_view bytes) {
    return json::parse_text<CachedConfig>(bytes);
}

std::string write_cached_config(const CachedConfig& cached) {
    // No member is a path, so the writer cannot fail.
    return json::to_compact(cached).value();
}

}  // namespace kavex::settings
