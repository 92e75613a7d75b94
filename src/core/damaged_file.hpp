#pragma once
// Keeping a state file that cannot be read aside before anything overwrites
// it, so that a rewrite never silently loses what the file held.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"

namespace kavex {

// Writes `bytes` (the unreadable content) to "NAME.damaged-STAMP" beside the
// file, STAMP being the local time as in backup names ("20250307-090503-042";
// "-1", "-2"... added when that name is taken). The copy is 0600: such files
// hold secrets. Returns the path of the copy.
Result<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& file, std::string_view bytes,
                                                const Clock& clock = real_clock());

// Renames the file itself to the same kind of name; returns the new path.
Result<std::filesystem::path> move_damaged_aside(const std::filesystem::path& file,
                                                 const Clock& clock = real_clock());

// The newest such copy beside the file (the stamps sort as their times), or
// none: for a refusal to name where a damaged file's records went.
std::optional<std::filesystem::path> latest_damaged_copy(const std::filesystem::path& file);

}  // namespace kavex
