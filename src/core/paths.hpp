#pragma once
// Where the system keeps its own files and where each client keeps its files.
// Nothing here creates or checks a folder unless stated; callers create what
// they write. The environment variables are those the clients themselves honour.

#include <filesystem>

#include "core/error.hpp"

namespace kavex {

// $HOME when set, else the account's home; "." when that is not absolute.
std::filesystem::path home_dir();
// $KAVEX_DATA_DIR; else $XDG_DATA_HOME/kavex-desktop (absolute values only);
// else ~/.local/share/kavex-desktop; else ./.kavex/data without a usable home.
std::filesystem::path data_dir();
std::filesystem::path settings_path();
std::filesystem::path manifest_path();
std::filesystem::path backups_dir();
// Under the home folder even when the data folder moves.
std::filesystem::path bin_dir();
std::filesystem::path runtime_dir();
// The tools the system installs for its user (Node.js and what its npm
// installs): data_dir()/tools. Its "bin" joins the user's search path.
std::filesystem::path user_tools_dir();

std::filesystem::path codex_home();
std::filesystem::path codex_config_path();
std::filesystem::path codex_auth_path();
std::filesystem::path claude_config_dir();
std::filesystem::path claude_settings_path();
// ($GEMINI_CLI_HOME or home)/.gemini
std::filesystem::path gemini_home();
std::filesystem::path opencode_config_dir();
std::filesystem::path opencode_data_dir();
std::filesystem::path opencode_db_path();
// $OPENCODE_CONFIG (absolute only), else opencode.jsonc or opencode.json in the
// config folder, whichever exists first (a link counts), else opencode.json.
Result<std::filesystem::path> opencode_config_path();

}  // namespace kavex

namespace kavex {

// Same components (root, names, "..") byte for byte; repeated separators, a
// trailing separator and "." steps after the first component do not count.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path` lies under `root`, component by component after lexical
// normalisation (the root itself counts).
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kavex
