#pragma once
// The bodies of the session commands: listing, lookup, paged reading,
// Markdown export, archiving a Codex session and deleting any session.
// Each runs on the blocking pool with roots resolved for that call.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "sessions/records.hpp"

namespace kavex::sessions {

struct CollectedFiles {
    std::vector<SessionFile> files;
    std::vector<std::string> warnings;
};
Result<CollectedFiles> collect_session_files(const SessionRoots& roots);
Result<SessionFile> find_file_session(const SessionRoots& roots, std::string_view id);
CodexTitleIndex read_codex_title_index(const fs::path& codex_home, std::vector<std::string>& warnings);
// Titles of Codex sessions: the names of the session index over the threads table's titles.
CodexTitleIndex read_codex_titles(const fs::path& codex_home, std::vector<std::string>& warnings);
Result<SessionList> list_sessions(const SessionRoots& roots);

Result<SessionDetail> read_session(const SessionRoots& roots, std::string_view id, std::uint64_t offset,
                                   std::uint64_t limit);
Result<std::string> export_session_markdown(const SessionRoots& roots, std::string_view id);

Status set_session_archived(const SessionRoots& roots, std::string_view id, bool archived);
Status delete_session(const SessionRoots& roots, std::string_view id, const std::optional<std::string>& revision);

// Drops the summaries this process keeps of files it listed, as a new start
// of the program would (the cache file stays); for tests of that start.
void forget_session_summaries();

// Between moving one legacy storage file and the next (tests change a file here).
using LegacyMoveHook = void (*)(std::size_t moved_index);
void set_legacy_move_hook(LegacyMoveHook hook);

}  // namespace kavex::sessions
