#pragma once
// The list row of a Codex rollout, read in one pass that parses only the
// records the row depends on: the session's metadata, the user messages up
// to the title, and the few records whose count cannot be told from their
// first bytes. Everything else is counted from its first bytes or skipped.
// For a well-formed rollout the row equals the full reader's; damaged lines
// the list does not need are noticed only when the session is opened.

#include <functional>
#include <optional>
#include <string_view>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "sessions/records.hpp"

namespace kavex::sessions {

// What a rollout's records gave the row so far.
struct CodexCounts {
    std::string session_id, project, title, title_b;
    // Transcript items told from response items, and from events.
    std::uint64_t a = 0, b = 0, unreadable = 0;
    std::vector<std::string> warnings;
    // Whether the titles are looked for: decided at each session record, by
    // the id it names; `skipped` once any record went by unlooked at.
    bool titles = true;
    bool skipped = false;
};

// Where the summary of a rollout that ends on a whole record goes on from
// when Codex appends to it: the counts of the records read, and digests of
// the first and the last bytes read, which tell that they are still there.
struct CodexProgress {
    CodexCounts counts;
    Sha256Digest head{};
    Sha256Digest tail{};
};
inline constexpr std::size_t kProgressWindow = 4096;

struct FileSummary {
    SessionRow row;
    std::vector<std::string> warnings;
    FileStamp read_from;  // the file as it was read (all zero: not kept)
    // False when the row's own title was not looked for (its title is then empty).
    bool titled = true;
    std::optional<CodexProgress> progress;
};

// Whether the row of the session with this id needs its own title: the list
// knows when Codex's index names the session, whose title then replaces the
// row's. The user messages that make a title are the records a summary parses
// in full, so a summary without one reads far less.
using TitleWanted = std::function<bool(std::string_view session_id)>;

// With `earlier`, a summary of the same file when it was shorter: when the
// bytes it read are still there, only those appended since are read.
Result<FileSummary> summarise_codex_rollout(const SessionFile& file, const TitleWanted& title_wanted = {},
                                            const FileSummary* earlier = nullptr);

}  // namespace kavex::sessions
