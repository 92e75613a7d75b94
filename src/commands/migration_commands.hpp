#pragma once
// The provider migration's commands: migrate_scan (the inventory), migrate_run
// (a preview: the command never applies a migration and refuses a call
// without dryRun) and migrate_restore (a backup folder of this program). The
// target provider is the Codex provider the system manages; the bodies run on
// the blocking pool, the run and the restore under the App's operation lock.

#include <filesystem>
#include <functional>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "migrate/codex_process.hpp"

namespace kavex::commands {

inline constexpr std::string_view kMigrateRunNeedsPreview = "请在聊天记录迁移窗口重新预览并确认后执行";

// What the commands reach of the machine; the real ones by default.
struct MigrationCommandEnv {
    migrate::ProcessLister processes = migrate::system_processes;
    std::function<std::filesystem::path()> codex_home;  // default: the Codex home of the environment
};

void add_migration_commands(CommandBodies& bodies, MigrationCommandEnv env = {});

}  // namespace kavex::commands
