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
// to `files`, and what was skipped to `warnings` (each naming its path). Links
// are never followed.
Status walk_session_dir(const fs::path& folder, const std::string& agent, bool archived, int depth,
                        std::vector<SessionFile>& files, std::vector<std::string>& warnings);

// Keeps the 5,000 most recently changed files (ties by path), in walk order,
// with one warning when any were left out.
void keep_newest_files(std::vector<SessionFile>& files, std::vector<std::string>& warnings);

// "<path>：<text>", the form of every warning about one file or folder.
std::string path_warning(const fs::path& path, std::string_view text);

bool is_gemini_session_file(const fs::path& path);

// 64 lowercase hex over the client and the path's bytes: one id per file.
std::string session_file_id(const SessionFile& file);

// The folder and its missing ancestors as real folders.
Status ensure_session_dir(const fs::path& folder);
// Removes a regular file only.
Status remove_session_file(const fs::path& path);

// Six random letters and digits for a staging name.
std::string random_suffix();

// The path as display text (invalid UTF-8 replaced).
std::string path_text(const fs::path& path);

}  // namespace kavex::sessions
