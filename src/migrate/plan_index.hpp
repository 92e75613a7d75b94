#pragma once
// What the provider migration reads besides rollout heads: its listing of the
// Codex index files, one index opened on its own, a table's columns, one
// thread's stored offsets, the digest of a file's tail and the decoding of a
// stored first line. Nothing here writes; every failure of the index library
// is the one IO text below, its own detail never shown.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "migrate/index_db.hpp"

namespace kavex::migrate {

inline constexpr std::string_view kPlanIndexFailed = "无法读取或更新 Codex 本地索引，请退出 Codex 后重新预览。";
inline constexpr std::string_view kPlanIndexNotRegular = "本地索引目标不是普通文件。";
inline constexpr std::string_view kHeadLineInvalid = "迁移备份的会话元数据无效。";

// The migration's index files of one kind, through its path guard; a matching
// folder or link, also inside the sqlite folder, is refused.
Result<std::vector<fs::path>> list_plan_index_databases(const fs::path& home, IndexKind kind);

KavexError plan_index_error();

// One index file opened directly (no URI, never created), read-only or
// read-write, with the 5 s busy wait.
Result<sqlite::Database> open_plan_index(const fs::path& path, bool writable);

// The table's column names; empty when there is no such table.
Result<std::set<std::string, std::less<>>> read_table_columns(sqlite::Database& db, std::string_view table);

struct OffsetRow {
    std::int64_t rowid = 0;
    std::optional<std::int64_t> value;  // none for NULL
    friend bool operator==(const OffsetRow&, const OffsetRow&) = default;
};
// The thread's rows of table.column in rowid order; a value that is neither an
// integer nor NULL is the IO failure.
Result<std::vector<OffsetRow>> select_thread_offset_rows(sqlite::Database& db, std::string_view table,
                                                         std::string_view column, std::string_view thread_id);

struct TailHash {
    std::string sha256;  // lower-case hex of the bytes read
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;  // the lines they begin (the last may lack its end)
};
// The bytes from `start` to `start + length` (or to the end), streamed in
// 64 KiB blocks.
Result<TailHash> hash_file_tail(const fs::path& path, std::uint64_t start, std::optional<std::uint64_t> length);

// The bytes of a stored first line (canonical padded base64).
Result<std::string> decode_head_line(std::string_view text);

}  // namespace kavex::migrate
