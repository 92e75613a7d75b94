#pragma once
// The provider migration carried out: its preview, the run that plans again
// under the repair lock and refuses when anything differs from the preview,
// the apply from a backup folder with a journal (index copies first, then the
// rollout heads, then each index in its own transaction), the automatic
// restore when the apply fails, and the restore of a backup folder. Nothing
// is written while Codex runs: every step asks first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "migrate/migration_journal.hpp"
#include "migrate/plan_builder.hpp"

namespace kavex::migrate {

inline constexpr std::string_view kPreviewIsNoRun = "预览模式不会执行迁移，请确认后再提交迁移。";
inline constexpr std::string_view kPlanChangedSincePreview = "聊天记录或迁移选项在预览后发生变化，请重新预览再迁移。";
inline constexpr std::string_view kRestoreNotOurs = "请选择当前助手创建的新版迁移备份；旧版备份不会自动恢复。";
inline constexpr std::string_view kRestorePathInvalid = "迁移备份路径无效。";

struct MigrationRunOutcome {
    std::vector<std::string> warnings;
    std::optional<fs::path> backup_dir;  // none when nothing was changed
    std::optional<std::string> backup_id;
    // Taken from the plan before anything runs.
    std::uint64_t provider_cells = 0;
    std::uint64_t file_changes = 0;
    std::uint64_t skipped = 0;
    std::uint64_t offset_cells = 0;
};

struct MigrationBackupSummary {
    std::string id;
    std::string created_at;
    std::string status;  // a journal's status, or "legacy"
    std::uint32_t format = 0;
    bool restorable = false;
};

struct MigrationPreview {
    std::string digest;
    fs::path home;
    std::string target;
    MigrationRunOutcome outcome;
    std::vector<std::string> processes;
    std::vector<MigrationBackupSummary> backups;  // greatest created_at first
    bool rewrite_jsonl = false;
};

MigrationRunOutcome plan_outcome(const Plan& plan);

// The journal folders of the home and the folders earlier versions left, greatest created_at first.
Result<std::vector<MigrationBackupSummary>> list_migration_backups(const fs::path& home);

Result<MigrationPreview> build_migration_preview(const MigrationParams& params, const MigrationEnv& env);
Result<MigrationRunOutcome> run_migration(const MigrationParams& params, std::string_view digest,
                                          const MigrationEnv& env);
// With the repair lock held.
Result<MigrationRunOutcome> execute_migration(const Plan& plan, const MigrationEnv& env);
Status apply_migration_journal(Journal& journal, const Guard& guard, const fs::path& folder, const MigrationEnv& env);

// The number of rollouts whose head was written back.
Result<std::uint64_t> restore_migration_backup(const fs::path& home, std::string_view id, const MigrationEnv& env);
// With the repair lock held.
Result<std::uint64_t> restore_migration(const fs::path& home, std::string_view id, const Guard& guard,
                                        const MigrationEnv& env);

// The bodies of the migration commands: a preview, or (not for a dry run) the
// run behind it; and the restore of a folder the user chose, which must lie
// directly in provider_migration_backups/morvane of the home.
Result<MigrationRunOutcome> run_provider_migration(const MigrationParams& params, const MigrationEnv& env);
Result<std::uint64_t> restore_provider_migration(const fs::path& home, const fs::path& dir, const MigrationEnv& env);

}  // namespace kavex::migrate
