#pragma once
// Codex's own index of its sessions (the threads table of its state
// databases, the items of its history database and its per-thread stores),
// kept in step when a Codex session is archived, restored or deleted, the way
// Codex itself does it. Titles are read from it without writing.

#include <string>
#include <vector>

#include "core/error.hpp"
#include "sessions/records.hpp"

namespace kavex::sessions {

inline constexpr std::string_view kCodexRunning = "请先完全退出 Codex，再归档或删除 Codex 会话。不会强制结束进程。";

// Thread id -> title from the threads tables, opened read-only.
CodexTitleIndex read_codex_thread_titles(const fs::path& codex_home, std::vector<std::string>& warnings);

// Where Codex keeps the file: archived ones flat in archived_sessions, live
// ones in sessions/YYYY/MM/DD by the date in the name (a name without one
// keeps its place relative to its root).
Result<fs::path> codex_move_target(const fs::path& codex_home, const SessionFile& file, bool archive);

// Moves the rollout and updates its threads rows (archived, archived_at,
// rollout_path, updated_at) in one transaction; moves nothing when the index
// cannot be updated.
Status move_codex_session(const SessionRoots& roots, const SessionFile& file, std::string_view thread_id,
                          bool archive);

// Removes the rollout and every row Codex keeps for the thread, in one
// transaction; `size` and `mtime_ns` are the file as it was checked.
Status delete_codex_session(const SessionRoots& roots, const SessionFile& file, std::string_view thread_id,
                            std::uint64_t size, std::int64_t mtime_ns);

}  // namespace kavex::sessions
