#pragma once
// The only writers of the provider migration and its restore: a rollout's
// head replaced through a complete copy renamed over it, and one index cell
// changed by compare-and-set; plus the checks of a whole plan against the
// disk before anything is written. Each takes the direction (forward: from
// `before` to `after`; restore: back) and writes only what is exactly in the
// expected state, leaving anything the user or Codex changed since alone.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "core/writer_mark.hpp"
#include "migrate/migration_journal.hpp"
#include "migrate/plan_records.hpp"

namespace kavex::migrate {

inline constexpr std::string_view kHeadChangedSinceMigration = "会话服务商元数据在迁移后已更改，未覆盖聊天。";
inline constexpr std::string_view kBodyChanged = "聊天正文在预览或迁移后被改写，未覆盖聊天记录。";
inline constexpr std::string_view kHeadChangedBeforeReplace = "会话在替换前发生变化，已停止。";
inline constexpr std::string_view kRolloutStillWritten = "会话在迁移期间仍有写入，请退出 Codex 后恢复或重新预览。";
inline constexpr std::string_view kHeadChangedBeforeRename = "会话在原子替换前被修改，已停止。";
inline constexpr std::string_view kCellOffsetInvalid = "迁移备份的偏移主键或值无效。";
inline constexpr std::string_view kCellProviderInvalid = "迁移备份的服务商主键或值无效。";
inline constexpr std::string_view kCellUnsupported = "迁移备份包含不支持的索引字段。";
inline constexpr std::string_view kCellChangedSinceMigration = "会话索引在迁移后被修改，未覆盖用户数据。";
inline constexpr std::string_view kCellChangedBeforeWrite = "会话索引在写入前再次变化，已停止。";
inline constexpr std::string_view kCellRowChanged = "会话索引行在预览后变化，未覆盖数据。";
inline constexpr std::string_view kScopeChangedInTransaction = "历史索引在事务提交前发生变化，未覆盖数据。";
inline constexpr std::string_view kConfigChangedSincePreview = "当前配置在预览后发生变化，请重新确认迁移目标。";
inline constexpr std::string_view kCellChangedSincePreview = "索引在迁移预览后或恢复前发生变化，未覆盖用户数据。";
inline constexpr std::string_view kScopeGrewSinceMigration =
    "这段对话在迁移后生成了新的历史索引，未自动恢复，以保护后续聊天。请保留备份。";
inline constexpr std::string_view kStoredHeadNotUtf8 = "备份元数据编码无效。";
inline constexpr std::string_view kStoredHeadNotJson = "备份元数据无效。";

// A stored head as JSON (UTF-8, leading U+FEFF skipped).
Result<json::Value> parse_head_json(std::string_view bytes);

// Whether (table, column) is one of the history offset columns a plan may shift.
bool is_offset_column(std::string_view table, std::string_view column) noexcept;

// The rollout's current head when it is `before` (or, allowed, `after`) with
// the planned body intact (and, forward, the planned size).
Result<std::string> check_rollout_file(const fs::path& home, const FileChange& change, bool allow_other);
// Puts the wanted head in place; false when it already was.
Result<bool> rewrite_rollout_head(const fs::path& home, const FileChange& change, bool restore, const Guard& guard,
                                  const MigrationEnv& env);
// Writes `new_head` and the rest of the rollout to `temp` and renames it over
// the rollout, unless anyone wrote to the rollout meanwhile.
Status replace_rollout_head(const fs::path& path, std::string_view current_head, const fs::path& temp,
                            std::string_view new_head, const Guard& guard, const MigrationEnv& env);

// Removes the copies of the plan's rollouts that writers which no longer run
// left beside them; failures are skipped.
void sweep_stale_head_copies(const Plan& plan);
// The writer of a migration's copy of a rollout (".NAME.migration-MARK.tmp");
// none for any other name.
std::optional<WriterMark> head_copy_owner(std::string_view file_name);

// Cells are checked against the fixed list of kinds before any statement is built from them.
Status check_index_cell(const Cell& cell);
Result<std::string> cell_key_predicate(const Cell& cell);
Result<std::vector<SqlValue>> read_index_cell(sqlite::Database& db, const Cell& cell);
// Inside the caller's transaction; false when the cell already held the wanted value.
Result<bool> write_index_cell(sqlite::Database& db, const Cell& cell, bool restore);
// The offset lists of the scopes of the database at `db_path` (relative to the home).
Status check_offset_scopes(sqlite::Database& db, const std::vector<OffsetScope>& scopes, const fs::path& db_path,
                           bool allow_after);
Status verify_migration_state(const Plan& plan, bool restore);

// The cells of each database in plan order, databases by path.
std::map<fs::path, std::vector<const Cell*>> group_cells_by_database(const std::vector<Cell>& cells);

}  // namespace kavex::migrate
