#pragma once
// The legacy repair as the commands run it. The scan reports the plan with
// its token and the site's earlier backups. The run repairs exactly the plan
// the user saw: under the repair lock it scans again and compares tokens,
// writes a backup (journal.json with the whole plan, config.toml.before and
// a copy of every index database it changes) before anything of Codex
// changes, takes the write lock of every index it changes, applies the plan
// with a content check before every write (heads, then the rows in one
// transaction), verifies it by scanning once more, and on any failure
// restores everything from the journal. Then the repaired threads move on
// from "custom" to the verified provider, which today's Codex lists and
// resumes them under, through a provider migration of exactly those threads
// (named in the journal before it starts, with a backup of its own). An
// index that a writer killed inside a transaction left unreadable (its
// journal hot) is rolled back first, under the same guard and lock, by the
// scan too. The restore of a backup proves first that the journal can change
// nothing but what a repair may, takes the migration back, checks that
// nothing else was changed since, then puts the old heads, rows and
// config.toml back. A run or a restore a kill stopped midway is taken back by
// the next start (or the next scan or run) from its journal.
//
// Nothing is written while Codex runs: the guard is asked before the lock,
// under it, and before every writing step. Backups hold config.toml, and so
// the relay key: files 0600 in folders 0700, and never pruned.
//
// Lock order: the App's operation lock (taken by the commands), then the
// repair lock file, then an index database's immediate transaction.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "migrate/migration_journal.hpp"
#include "repair/chat_replace.hpp"
#include "repair/legacy_records.hpp"

namespace kavex::repair {

namespace fs = std::filesystem;

inline constexpr std::string_view kLegacyCodexRunning =
    "请先保存工作并完全退出 Codex，再执行旧对话修复或恢复。不会强制结束进程。";
inline constexpr std::string_view kLegacyTokenStale = "配置或旧对话在扫描后发生变化，请重新扫描后再修复。";
inline constexpr std::string_view kLegacyChangedWhileBackingUp = "配置或会话在备份时发生变化，请重新扫描。";
inline constexpr std::string_view kLegacyRowChanged = "索引在扫描后发生变化，已停止并准备恢复。";
inline constexpr std::string_view kLegacyConfigChanged = "配置在扫描后发生变化，未覆盖用户修改。";
inline constexpr std::string_view kLegacyVerifyFailed = "修复后的本地配置或索引验证失败。";
inline constexpr std::string_view kLegacyOriginsUnwritten =
    "无法写下旧对话迁移前的来源记录（.kavex-thread-origins.json），为免对话迁移后无法移回，已停止修复并恢复原状。";
inline constexpr std::string_view kLegacyJournalTooLargeToWrite =
    "需要修复的旧对话过多，修复备份会超过安全读取限制，未修改旧对话。";
inline constexpr std::string_view kLegacyBackupIdInvalid = "修复备份编号无效。";
inline constexpr std::string_view kLegacyBackupTooLarge = "修复备份过大，未自动恢复。";
inline constexpr std::string_view kLegacyBackupUnreadable = "修复备份无法解析。";
inline constexpr std::string_view kLegacyBackupForeign = "修复备份与当前助手或 Codex 数据目录不匹配。";
inline constexpr std::string_view kLegacyBackupSessionTarget = "修复备份的会话目标无效。";
inline constexpr std::string_view kLegacyBackupMarkerPlace = "修复备份的元数据位置无效。";
inline constexpr std::string_view kLegacyBackupHeadChange = "修复备份包含超出服务商标记的会话变更。";
inline constexpr std::string_view kLegacyBackupForeignIndex = "修复备份的索引文件不属于当前 Codex。";
inline constexpr std::string_view kLegacyBackupConfigEncoding = "修复配置备份编码无效。";
inline constexpr std::string_view kLegacyBackupConfigInvalid = "修复配置备份无效。";
inline constexpr std::string_view kLegacyBackupConfigChange = "修复备份包含超出兼容服务商的配置变更。";
inline constexpr std::string_view kLegacyBackupMigrationInvalid = "修复备份记录的会话迁移备份无效。";
inline constexpr std::string_view kLegacyRestoreConfigEdited =
    "Codex 的 config.toml 在修复后被修改过，为免覆盖这些修改，未恢复任何内容，备份仍保留。如需恢复，请删除 "
    "config.toml 中的 [model_providers.custom] 一节（或撤销修复后的修改），再恢复这份备份。";
inline constexpr std::string_view kLegacyRestoreRowEdited = "会话索引在修复后发生变化，未覆盖用户修改。";
inline constexpr std::string_view kLegacyRestoreRowChanged = "会话索引在恢复前发生变化，已停止。";
inline constexpr std::string_view kLegacyRestoreConfigChanged = "配置在恢复前发生变化，未覆盖用户修改。";
inline constexpr std::uint64_t kLegacyJournalMaxBytes = 67'108'864;

// What a legacy repair uses of the machine, as the provider migration does:
// the process list, the clock and process id of backup ids, and (tests) a
// hook told of every writing step as it is reached.
using LegacyRepairEnv = migrate::MigrationEnv;
// CODEX_RUNNING with "processes" while a Codex process runs.
Status ensure_codex_stopped_for_repair(const LegacyRepairEnv& env);

// The folder of one backup: 1 to 80 ASCII letters, digits and "-".
Result<fs::path> legacy_backup_dir(const fs::path& home, std::string_view site, std::string_view id);
// The UTC time as %Y%m%dT%H%M%S and nine digits of nanoseconds, "-", the process id.
std::string new_legacy_backup_id(SystemTime now, int pid);
// The journal, trusted only once it is shown harmless for this home and site.
Status validate_legacy_journal(const fs::path& home, std::string_view site, const legacy::Journal& journal);
// The backup folder and its validated journal.
Result<std::pair<fs::path, legacy::Journal>> read_legacy_backup(const fs::path& home, std::string_view site,
                                                               std::string_view id);
// The site's backups whose journal reads and validates, newest id first.
Result<std::vector<LegacyBackup>> list_legacy_backups(const fs::path& home, std::string_view site);

// Puts back what the backup's repair changed, or refuses without writing.
Result<LegacyRepairResult> restore_from_legacy_backup(const fs::path& home, std::string_view site,
                                                      std::string_view id, const Guard& guard,
                                                      const LegacyRepairEnv& env);
// Backs up, applies and verifies a freshly scanned plan; a failure is undone
// from the backup and returned with "backup_id" and "recovery_required".
Result<LegacyRepairResult> execute_legacy_repair(const fs::path& home, const LegacyRepairContext& context,
                                                 const legacy::Plan& plan, const Guard& guard,
                                                 const LegacyRepairEnv& env);

// Once a way back has taken Codex off the site, its legacy repair backups keep
// what the repair's own undo needs without the site's key: in each journal's
// two config texts and in config.toml.before, the key of the provider they
// ran with (and of its "custom" alias) is emptied, and nothing else changes.
// The undo then finds config.toml in neither of those states and leaves it
// as the way back made it. A backup whose files cannot be read stays as it
// is; under the repair lock. A home that does not exist has none.
Status forget_site_key_in_legacy_backups(const fs::path& home);

// What the settling of interrupted repairs did: the backups it took back, and
// those it could not, with why (each refused one now "rollback_failed",
// offered for the user's restore; one it could not reach tried again later).
struct LegacySettled {
    std::vector<std::string> restored;
    std::vector<std::pair<std::string, KavexError>> left;
};
// A journal left "prepared" is a repair or a restore a kill stopped midway,
// with the conversations it had reached on "custom", which today's Codex
// neither lists nor resumes. The start takes each back (newest first, under
// the repair lock and the guard), and so do the next scan and run before they
// read anything; skipped while Codex runs or the lock is held. A home that
// does not exist has none.
Result<LegacySettled> settle_legacy_repairs_at_start(const fs::path& home, const LegacyRepairEnv& env);

// The entry points of the three commands; `home` as the environment names it.
Result<LegacyScanReport> scan_legacy_repair(const fs::path& home, const LegacyRepairContext& context,
                                            const LegacyRepairEnv& env);
Result<LegacyRepairResult> run_legacy_repair(const fs::path& home, const LegacyRepairContext& context,
                                             std::string_view scan_token, const LegacyRepairEnv& env);
Result<LegacyRepairResult> restore_legacy_repair(const fs::path& home, std::string_view site, std::string_view id,
                                                 const LegacyRepairEnv& env);

}  // namespace kavex::repair
