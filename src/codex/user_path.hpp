#pragma once
// The system's tools folder (bin_dir) on the user's search path: put in front
// of the user's stored Path value, recorded in the manifest so that a revert
// takes out only what the system added, and announced to running programs.

#include <string>
#include <string_view>
#include <vector>

#include "clients/manifest.hpp"
#include "core/error.hpp"

namespace kavex::codex {

// The Path value with `entry` in front: unchanged (none) when a piece, trimmed,
// equals it with ASCII letters compared without case; `separator` splits it.
std::optional<std::string> path_value_with_entry(std::string_view value, std::string_view entry, char separator);
// The Path value without the pieces equal (trimmed, ASCII case ignored) to any
// of `entries`; every other piece kept exactly, in its order.
std::string path_value_without(std::string_view value, const std::vector<std::string>& entries, char separator);

// Puts `entry` in front of the user's stored Path when missing there,
// recorded in path_entries (the manifest is not saved); whether it was added.
Result<bool> add_user_path_entry(clients::Manifest& manifest, const std::string& entry);

// Puts bin_dir in front of the user's Path when missing (recorded in
// path_entries), and saves the manifest. The notes say what it did and what
// may still shadow the tools folder in this session.
Result<std::vector<std::string>> add_codex_to_user_path(clients::Manifest& manifest);
// Takes every recorded entry out of the user's Path, empties path_entries,
// shell_profile_lines and symlinks, and saves the manifest.
Status remove_codex_from_user_path(clients::Manifest& manifest);

}  // namespace kavex::codex
