#pragma once
// What thread recovery does with Codex's SQLite indexes: the local thread
// catalog read once per run from every state index, the cell changes that
// moving one group brings (the thread's provider, its model and reasoning
// effort, and the byte offsets the history tables keep into a rewritten
// rollout), and the compare-and-set apply of those changes inside the group's
// one transaction. Planners never write; they return an issue code when a
// table cannot be changed safely.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "migrate/index_db.hpp"
#include "migrate/recover_report.hpp"
#include "migrate/route_rewrite.hpp"
#include "migrate/thread_origins.hpp"

namespace kavex::migrate {

inline constexpr std::string_view kCatalogUnreadable = "某个本地会话索引无法读取，已保留该索引并继续处理其他记录。";
inline constexpr std::string_view kCatalogBusy =
    "某个本地会话索引正被其他程序占用，已保留该索引及其中的对话。请关闭占用它的程序（如仍在运行的 Codex 或数据库工具）后重试。";
inline constexpr std::string_view kCatalogDuplicateKey = "本地索引包含重复主键。";
inline constexpr std::string_view kIndexChangedSinceScan = "本地索引在扫描后发生变化。";
inline constexpr std::string_view kIndexChangedBeforeCommit = "本地索引在提交前发生变化。";

inline constexpr std::string_view kUnreadableIndex = "UNREADABLE_INDEX";
inline constexpr std::string_view kIndexBusyCode = "INDEX_BUSY";
inline constexpr std::string_view kUnsupportedModelSchema = "UNSUPPORTED_MODEL_SCHEMA";
inline constexpr std::string_view kUnsupportedHistorySchema = "UNSUPPORTED_HISTORY_SCHEMA";
inline constexpr std::string_view kIncompleteRollout = "INCOMPLETE_ROLLOUT";

// One thread entry of a state index, as read.
struct LocalThreadRow {
    fs::path db;
    std::string table;          // "threads" or "local_thread_catalog"
    std::vector<RowKey> keys;   // the id column, then host_id when the table has one
    std::string id;
    std::optional<std::string> model_provider;
    std::optional<fs::path> rollout_path;  // canonical, inside the home, existing
    // The thread's model and reasoning effort ("threads" rows only; none where
    // the column is missing or holds no text).
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
};

struct LocalThreadCatalog {
    std::vector<LocalThreadRow> rows;
    std::vector<fs::path> history_databases;
    bool unreadable_index = false;
};

enum class CellKind : std::uint8_t { Row = 0, Offset = 1 };

// One planned change of one cell of an attached index.
struct IndexCellChange {
    SqliteValue before;
    SqliteValue after;
    std::string db;  // the attach alias
    std::string table;
    std::string column;
    std::vector<RowKey> keys;
    CellKind kind = CellKind::Row;
};

// A planner's changes, or the issue code that keeps the group as it is.
using PlannedCells = std::expected<std::vector<IndexCellChange>, std::string_view>;

// Reads every state index of the canonical home; an index that cannot be read
// (or that another program holds) is recorded in the report and left out, the
// others are still read.
Result<LocalThreadCatalog> read_local_thread_catalog(const fs::path& home, RecoverReport& report,
                                                     int wait_ms = kIndexBusyMs);

std::vector<IndexCellChange> plan_provider_cells(const IndexConnection& index, const std::vector<LocalThreadRow>& rows,
                                                 std::string_view target);
// The way back: each row's provider as the origin records it.
std::vector<IndexCellChange> plan_provider_restore_cells(const IndexConnection& index, const fs::path& home,
                                                         const std::vector<LocalThreadRow>& rows,
                                                         const ThreadOrigin& origin);
PlannedCells plan_model_cells(IndexConnection& index, const std::vector<LocalThreadRow>& rows,
                              const std::optional<std::string>& target_model);
// The way back: the thread's model and reasoning effort as the origin records
// them, while the index still holds the model the move wrote (a model chosen
// since stays, and so does its effort).
PlannedCells plan_model_restore_cells(IndexConnection& index, const std::vector<LocalThreadRow>& rows,
                                      const ThreadOrigin& origin);
// The stored offsets of the thread that the rewrite moves, in the history
// indexes `history` (each attached to `index`).
PlannedCells plan_history_offset_cells(IndexConnection& index, const std::vector<fs::path>& history,
                                       std::string_view thread_id, const RolloutBodyScan& scan,
                                       const RolloutRewrite& rewrite);

// Each change by compare-and-set inside the open transaction; the first
// failure ends it and the caller rolls the transaction back.
Status apply_cell_changes(IndexConnection& index, const std::vector<IndexCellChange>& changes);

// The value of one cell now (exactly one row), through the connection's aliases.
Result<SqliteValue> read_cell_value(IndexConnection& index, const IndexCellChange& change);

}  // namespace kavex::migrate
