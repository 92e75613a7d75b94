#pragma once
// How the legacy repair reaches the Codex home: every file and folder it
// reads or writes goes through one path guard (inside the home, plain names,
// no link on the way), one run or restore at a time holds the home's repair
// lock, heads are read with a bound, and the index databases are opened
// through the shared index access, every SQLite failure reported in one
// sentence.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "migrate/contained_path.hpp"
#include "platform/file.hpp"

namespace kavex::repair {

namespace fs = std::filesystem;

inline constexpr std::string_view kLegacyOutsideHome = "修复目标不在当前 Codex 数据目录内。";
inline constexpr std::string_view kLegacyPathInvalid = "修复目标路径无效。";
inline constexpr std::string_view kLegacyThroughLink = "修复目标包含符号链接或目录连接，已停止以保护数据。";
inline constexpr std::string_view kLegacyNotBelowHome = "修复目标不在 Codex 数据目录内。";
inline constexpr std::string_view kLegacyLockBusy = "另一个旧对话修复操作正在运行，请等待完成。";
inline constexpr std::string_view kLegacyHeadTooLarge = "会话元数据过大，未修改旧对话。";
inline constexpr std::string_view kLegacyBackupMalformed = "修复备份格式无效。";
inline constexpr std::string_view kLegacyIndexError = "无法读取或更新 Codex 本地索引，请退出 Codex 后重新扫描。";
inline constexpr std::string_view kLegacySiteUnknown = "未知助手版本，无法确定修复备份归属。";
// The provider entry the moved conversations record.
inline constexpr std::string_view kLegacyTarget = "custom";
inline constexpr std::string_view kLegacyBackupsFolder = "kavex_401_backups";
// The two editions whose backups the legacy repair keeps apart.
inline constexpr std::string_view kLegacySites[] = {"morvane", "veskapi"};

inline constexpr migrate::ContainmentTexts kLegacyTexts{kLegacyOutsideHome, kLegacyPathInvalid, kLegacyThroughLink};

// The target, which must lie at or below the home, as the home joined with
// its plain names; no folder or file below the home on the way may be a link.
Result<fs::path> resolve_repair_target(const fs::path& home, const fs::path& target);
// The target's path below the home, after the same checks.
Result<fs::path> relative_repair_path(const fs::path& home, const fs::path& target);

// ".kavex-401-repair.lock" of the home, held without waiting.
Result<platform::FileLock> acquire_repair_lock(const fs::path& home);

// kavex_401_backups/<site> of the home, for the two known sites only.
Result<fs::path> legacy_backup_root(const fs::path& home, std::string_view site);

// The first line with its line end, at most 4 MiB.
Result<std::string> read_session_head(const fs::path& path);

// Canonical padded base64, or "修复备份格式无效。".
Result<std::string> decode_backup_bytes(std::string_view text);

// "openai" or "OpenAI", exactly.
bool is_legacy_provider_value(std::string_view text);

// IO with the one sentence of every index failure.
KavexError index_error();

// One index database: read-only, or attached read-write through its file URI.
// Its tables are named `schema`.table.
struct LegacyIndex {
    sqlite::Database db;
    std::string schema;
};
Result<LegacyIndex> open_codex_index(const fs::path& home, const fs::path& path, bool writable);
// The table's column names; none when there is no such table.
Result<std::set<std::string, std::less<>>> read_table_columns(LegacyIndex& index, std::string_view table);
// "schema"."table", quoted.
std::string qualified_table(const LegacyIndex& index, std::string_view table);

}  // namespace kavex::repair
