#pragma once
// OpenCode's SQLite database, both generations of its tables: opened without
// risk to it (never created, read-only unless deleting, no links on the path,
// trusted_schema off), listed, one session found again and read.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "sessions/records.hpp"

namespace kavex::sessions {

inline constexpr std::string_view kOpencodeQueryFailed =
    "OpenCode 会话数据库查询失败，可能正被占用或使用了不支持的结构。原数据库已保留。";
inline constexpr std::size_t kOpencodeListMax = 5000;

Result<sqlite::Database> open_opencode_db(const fs::path& path, bool writable);
bool opencode_table_exists(sqlite::Database& db, std::string_view table);

// 4..160 bytes of ASCII letters, digits and "_" after the prefix ("ses_" or "msg_").
bool valid_opencode_id(std::string_view id, std::string_view prefix);
std::string opencode_db_session_id(const fs::path& db_path, std::string_view session_id);

struct RowsAndWarnings {
    std::vector<SessionRow> rows;
    std::vector<std::string> warnings;
};
Result<RowsAndWarnings> list_opencode_db_sessions(sqlite::Database& db, const fs::path& db_path);
Result<SessionRow> find_opencode_db_session(sqlite::Database& db, const fs::path& db_path, std::string_view id);
Result<SessionDetail> read_opencode_db_session(sqlite::Database& db, SessionRow row);

}  // namespace kavex::sessions
