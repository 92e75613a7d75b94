#pragma once
// The index session of a chat repair or restore: the recorded offset cells of
// Codex's index files, verified and written by rowid inside one immediate
// transaction over every file involved. Only index files of the scanned home
// take part, only the three offset columns may be written, and only while the
// recorded rows still hold what was recorded. Dropping a session without a
// commit leaves every file as it was.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "migrate/index_db.hpp"
#include "repair/chat_records.hpp"

namespace kavex::repair {

namespace fs = std::filesystem;

inline constexpr std::string_view kTooManyIndexes = "本地索引版本过多。";
inline constexpr std::string_view kIndexMovedSinceScan = "聊天索引已被移动，请重新扫描。";
inline constexpr std::string_view kIndexUnsafe = "本地聊天索引无法安全处理；请退出 Codex 后重新诊断。";
inline constexpr std::string_view kIndexRowsChanged = "聊天索引在操作后发生变化，未覆盖现有记录。";
inline constexpr std::string_view kCellColumnInvalid = "备份索引类型无效。";
inline constexpr std::string_view kCellRowChanged = "聊天索引记录已变化。";

struct ChatIndexSession {
    migrate::IndexConnection index;
    std::map<fs::path, std::string> aliases;  // by the scopes' `db` text
};

// Attaches every index file the scopes name and begins the write transaction.
Result<ChatIndexSession> open_chat_indexes(const fs::path& chat_dir, const std::vector<Scope>& scopes);
// The rows of every scope hold its `after` (or `before`) list; with
// `accept_either`, either list passes.
Status verify_index_scopes(ChatIndexSession& session, const std::vector<Scope>& scopes, bool after, bool accept_either);
// Sets every cell to its `after` (or `before`) value.
Status write_index_cells(ChatIndexSession& session, const std::vector<Cell>& cells, bool after);
Status commit_chat_indexes(ChatIndexSession session);

}  // namespace kavex::repair
