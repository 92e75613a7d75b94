#pragma once
// Codex also reads .codex/config.toml in the folder it works in and in every
// folder above it; such a file can take over the provider, model or login
// that the user configuration holds. These checks find the projects Codex is
// known to have used (trusted projects, working folders of its sessions) and
// refuse at the first project configuration that would take over. They read
// only and never follow a link.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kavex::codex {

// Refuses a project configuration that sets a connection key (provider,
// model, login, endpoints), at the top level or in a profile.
Status check_project_connection_overrides(std::string_view config_text);

// True when the path and each of its ancestors is a plain local folder,
// false when one is missing; a relative path, "..", a link or a file on the
// way is refused with the path named.
Result<bool> check_local_dir_chain(const std::filesystem::path& path);

// `user_config`: the user config.toml's bytes (none: no file);
// `require_system_proxy`: also refuse a disabled features.respect_system_proxy.
Status check_codex_project_configs(const std::filesystem::path& codex_home,
                                   const std::optional<std::string>& user_config, bool require_system_proxy);

}  // namespace kavex::codex
