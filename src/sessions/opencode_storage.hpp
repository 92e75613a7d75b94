#pragma once
// OpenCode's older JSON storage: one file per session, message and part.
// Every path is confined to the storage folder without links, every read is
// capped, and a session read reads each file twice to notice a writer.

#include <string>
#include <vector>

#include "core/error.hpp"
#include "sessions/opencode_file_set.hpp"
#include "sessions/records.hpp"

namespace kavex::sessions {

inline constexpr std::uint64_t kStorageFileMaxBytes = 2'097'152;

Status confine_storage_path(const fs::path& path, bool directory, const fs::path& root);
Status walk_storage_json_files(const fs::path& folder, int depth, std::vector<fs::path>& out, const fs::path& root);
Result<std::vector<fs::path>> list_storage_session_files(const fs::path& root);
Result<StorageFile> read_storage_json(const fs::path& path, const fs::path& root);
Result<SessionRow> storage_session_row(const fs::path& root, const fs::path& file, const json::Value& value);
std::string opencode_storage_session_id(const fs::path& root, const fs::path& file);
Result<fs::path> find_storage_session(const fs::path& root, std::string_view id);

// The transcript and, for the delete, every file read with the bytes first read.
struct StorageSessionRead {
    SessionDetail detail;
    std::vector<std::pair<fs::path, std::string>> files;
};
Result<StorageSessionRead> read_storage_session(const fs::path& root, const fs::path& file);

std::string storage_timestamp_text(const json::Value* value);

}  // namespace kavex::sessions
