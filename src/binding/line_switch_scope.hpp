#pragma once
// The fingerprint of everything a line switch depends on: the target line,
// the settings of the tools it moves, the current bytes of their files and
// the published desktop configuration's version. The preview shows it, and
// the switch computes it again and refuses when it differs.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "settings/settings_records.hpp"

namespace kavex::binding {

// File digests by file path (ordered the way paths compare); none for a missing file.
using ScopeDigests = std::map<std::filesystem::path, std::optional<std::string>>;

// SHA-256 hex of the compact array [line id, base URL, {settings key: AgentState},
// {path: digest or null}, version or null]. INTERNAL "path contains invalid
// UTF-8 characters" for a path that is not valid text.
Result<std::string> line_switch_scope_fingerprint(std::string_view line_id, std::string_view base_url,
                                                  const std::map<std::string, settings::AgentState>& agents,
                                                  const ScopeDigests& digests,
                                                  const std::optional<settings::DesktopConfigVersion>& version);

// CONFIG_AMBIGUOUS "连接的工具、凭据或配置已改变，请重新预览线路切换" unless both are equal and not empty.
Status ensure_scope_matches(std::string_view expected, std::string_view computed);

}  // namespace kavex::binding
