#pragma once
// The provider migration's backup folders in the Codex home
// (provider_migration_backups/morvane/<id>), their journal meta.json, its
// checks against the current home, and the running-Codex guard that every
// writing step of a migration and of its restore calls. Journals and database
// copies hold the user's data: files 0600 in folders 0700.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/time.hpp"
#include "migrate/codex_process.hpp"
#include "migrate/plan_records.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace fs = std::filesystem;

inline constexpr std::string_view kMigrationCodexRunning = "请保存工作并完全退出 Codex 后再迁移或恢复聊天记录。";
inline constexpr std::string_view kBackupIdInvalid = "迁移备份编号无效。";
inline constexpr std::string_view kJournalTooLarge = "迁移备份元数据过大，未自动恢复。";
inline constexpr std::string_view kJournalUnreadable = "迁移备份无法解析。";
inline constexpr std::string_view kJournalForeign = "迁移备份不属于当前助手或 Codex 数据目录。";
inline constexpr std::string_view kJournalForeignDatabase = "备份中的数据库不属于当前 Codex。";
inline constexpr std::string_view kJournalSessionPath = "备份中的会话路径无效。";
inline constexpr std::string_view kJournalHeadLength = "备份中的会话元数据长度无效。";
inline constexpr std::string_view kJournalHeadChange = "备份包含服务商以外的会话元数据变更。";
inline constexpr std::string_view kJournalScopeInvalid = "迁移备份的历史偏移范围无效。";
inline constexpr std::uint64_t kJournalMaxBytes = 134'217'728;

inline constexpr std::string_view kBackupsFolder = "provider_migration_backups";

// What a migration and its restore use of the machine; tests hand in their own.
// How a room writes the Codex home's config.toml (the file, what it held
// when read, the new text) and takes that write back (the file, the text it
// wrote, the text it found). The command layer records both where the way back of the
// connection reads them (codex/way_back.hpp); both are required, so that no
// write of the file bypasses that record.
using ConfigWrite =
    std::function<Status(const fs::path& config, const std::optional<std::string>& before, const std::string& after)>;
using ConfigPutBack =
    std::function<Status(const fs::path& config, const std::string& written, const std::optional<std::string>& before)>;
// Refuses, before anything changes, a room given no owner's write or put-back.
Status require_config_owner(const ConfigWrite& write, const ConfigPutBack& put_back);

struct MigrationEnv {
    ProcessLister processes = system_processes;
    const Clock* clock = &real_clock();
    int pid = platform::process_id();
    // The legacy repair's write of config.toml and its take-back.
    ConfigWrite write_config;
    ConfigPutBack put_back_config;
    // Called before every step that changes a file or an index.
    std::function<void(std::string_view step)> before_step;

    void step(std::string_view what) const {
        if (before_step) before_step(what);
    }
};

// Success, or the error that stops a writing step.
using Guard = std::function<Status()>;

// CODEX_RUNNING with the running processes while any Codex process runs.
Status ensure_codex_not_running(const MigrationEnv& env);
Guard codex_guard(const MigrationEnv& env);

// provider_migration_backups/morvane of the home, through the migration's path guard.
Result<fs::path> migration_backup_root(const fs::path& home);
// The folder of one backup id (1 to 100 ASCII letters, digits and "-").
Result<fs::path> migration_backup_dir(const fs::path& home, std::string_view id);
// "migration-" + the UTC time as %Y%m%dT%H%M%S and nine digits of nanoseconds + "-" + pid.
std::string new_migration_backup_id(SystemTime now, int pid);

Status write_migration_journal(const fs::path& folder, const Journal& journal);
Status validate_migration_journal(const fs::path& home, const Journal& journal);
// The backup folder and its validated journal.
Result<std::pair<fs::path, Journal>> load_migration_journal(const fs::path& home, std::string_view id);

}  // namespace kavex::migrate
