#pragma once
// Keeping a state file that cannot be read aside before anything overwrites
// it, so that a rewrite never silently loses what the file held.

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"

namespace kavex {

// Writes `bytes` (the unreadable content) to "NAME.damaged-STAMP" beside the
// file, STAMP being the UTC time as "20250307T090503Z" ("-2", "-3"... added
// when that name is taken). The copy is 0600: such files hold secrets.
// Returns the path of the copy.
Result<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& file, std::string_view bytes,
                                                const Clock& clock = real_clock());

}  // namespace kavex
