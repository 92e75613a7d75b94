#pragma once
// The list row of a Codex rollout, read in one pass that parses only the
// records the row depends on: the session's metadata, the user messages up
// to the title, and the few records whose count cannot be told from their
// first bytes. Everything else is counted from its first bytes or skipped.
// For a well-formed rollout the row equals the full reader's; damaged lines
// the list does not need are noticed only when the session is opened.

#include "core/error.hpp"
#include "sessions/records.hpp"

namespace kavex::sessions {

struct FileSummary {
    SessionRow row;
    std::vector<std::string> warnings;
    std::uint64_t size = 0;  // the file as it was read
    std::int64_t mtime_ns = 0;
};

Result<FileSummary> summarise_codex_rollout(const SessionFile& file);

}  // namespace kavex::sessions
