#pragma once
// Finding the client session files below their roots, naming each with a
// stable id, and the two guarded file changes (creating archive folders,
// removing a session file).

#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/file.hpp"
#include "sessions/records.hpp"

namespace kavex::sessions {

inline constexpr int kWalkMaxDepth = 12;
inline constexpr std::size_t kWalkMaxFiles = 5000;

// Appends the session files of `folder` (and its sub-folders down to 12 levels)
// to `files`, and what was skipped to `warnings`. Links are never followed.
Status walk_session_dir(const fs::path& folder, const std::string& agent, bool archived, int depth,
                        std::vector<SessionFile>& files, std::vector<std::string>& warnings);

bool is_gemini_session_file(const fs::path& path);

// 64 lowercase hex; an archived Codex file is named as if under "sessions".
std::string session_file_id(const SessionFile& file);

// The folder and its missing ancestors as real folders.
Status ensure_session_dir(const fs::path& folder);
// Removes a regular file only.
Status remove_session_file(const fs::path& path);

// The path as display text (invalid UTF-8 replaced).
std::string path_text(const fs::path& path);

}  // namespace kavex::sessions
