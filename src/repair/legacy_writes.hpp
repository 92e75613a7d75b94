#pragma once
// The two ways the legacy repair changes Codex data besides config.toml:
// the six provider bytes of a rollout's first line, overwritten in place (so
// no byte offset moves), and the model_provider of identified index rows.
// Forward (the apply) and backward (the restore) go through the same
// compare-and-set operations: a head is read again right before its six
// bytes are written, and each row update names the value it expects.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "repair/legacy_access.hpp"
#include "repair/legacy_records.hpp"

namespace kavex::repair {

inline constexpr std::string_view kLegacyHeadChanged = "会话在扫描或修复后发生变化，未覆盖会话内容。";
inline constexpr std::string_view kLegacyHeadChangedBeforeWrite = "会话在写入前发生变化，已停止。";
inline constexpr std::string_view kLegacyTableInvalid = "修复备份的索引表无效。";
inline constexpr std::string_view kLegacyKeysInvalid = "修复备份的索引主键无效。";

// With `restoring` (the restore), a head holding either the old or the new
// line passes; otherwise it must hold the old line and the file its scanned size.
Status check_session_head(const fs::path& home, const legacy::FileChange& change, bool restoring);
// Writes the six bytes of the new line (or, restoring, of the old one) at the
// change's offset and flushes the file; nothing else of it is written.
Status rewrite_session_head(const fs::path& home, const legacy::FileChange& change, bool restoring);

// The rows of each database, in plan order, the databases in ascending order of their text.
std::map<std::string, std::vector<const legacy::RowChange*>> group_rows_by_database(
    const std::vector<legacy::RowChange>& rows);

// `"thread_id"=?1 AND "host_id"=?2`: the row's keys, after the table, the key
// columns and the old value are proven to be of the fixed set.
Result<std::string> row_key_predicate(const legacy::RowChange& row);
// Sets model_provider to `value` where it is `expected`; the rows changed.
Result<std::int64_t> update_row_provider(LegacyIndex& index, const legacy::RowChange& row, std::string_view value,
                                         std::string_view expected);
// Every model_provider of the rows that the keys select (none for NULL).
Result<std::vector<std::optional<std::string>>> read_row_providers(LegacyIndex& index, const legacy::RowChange& row);
// COMMIT; a failed one rolls back what is still open.
Status commit_or_rollback(LegacyIndex& index);

// journal.json of the backup folder, atomically, 0600.
Status write_legacy_journal(const fs::path& folder, const legacy::Journal& journal);

}  // namespace kavex::repair
