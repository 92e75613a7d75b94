#pragma once
// The list rows of session files already read, as one file of our own in the
// data folder, so that a listing after the program starts again reads only
// the files that changed. Each row is kept with which file it was read from
// (path, device, inode, size, modification time); the reader trusts a row
// only while the file still matches all of them. A file that is damaged, cut
// short, of another version or not ours reads as no rows at all.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sessions/codex_summary.hpp"

namespace kavex::sessions {

// Each row under the key it is looked up by.
using KeptSummary = std::pair<std::string, FileSummary>;

std::string encode_summary_cache(const std::vector<std::pair<std::string_view, const FileSummary*>>& rows);
std::optional<std::vector<KeptSummary>> decode_summary_cache(std::string_view bytes);

}  // namespace kavex::sessions
