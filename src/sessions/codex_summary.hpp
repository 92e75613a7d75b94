#pragma once
// The list row of a Codex rollout, read in one pass that parses only the
// records the row depends on: the session's metadata, the user messages up
// to the title, and the few records whose count cannot be told from their
// first bytes. Everything else is counted from its first bytes or skipped.
// For a well-formed rollout the row equals the full reader's; damaged lines
// the list does not need are noticed only when the session is opened.

#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "sessions/records.hpp"

namespace kavex::sessions {

struct FileSummary {
    SessionRow row;
    std::vector<std::string> warnings;
    std::uint64_t size = 0;  // the file as it was read
    std::int64_t mtime_ns = 0;
    // False when the row's own title was not looked for (its title is then empty).
    bool titled = true;
};

// Whether the row of the session with this id needs its own title: the list
// knows when Codex's index names the session, whose title then replaces the
// row's. The user messages that make a title are the records a summary parses
// in full, so a summary without one reads far less.
using TitleWanted = std::function<bool(std::string_view session_id)>;

Result<FileSummary> summarise_codex_rollout(const SessionFile& file, const TitleWanted& title_wanted = {});

}  // namespace kavex::sessions
