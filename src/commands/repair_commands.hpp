#pragma once
// The repair commands of the Codex chat store. The chat repair's
// codex_chat_repair_scan, codex_chat_repair_run (scanToken) and
// codex_chat_repair_restore (backupId); the legacy repair's
// codex_legacy_repair_scan, codex_legacy_repair_run (scanToken) and
// codex_legacy_repair_restore (backupId), whose scan and run first prove that
// Codex is connected through the binding the assistant verified. Each waits
// for the App's operation lock and holds it across its work, which runs on
// the blocking pool against the Codex home the environment names now.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/vault.hpp"
#include "migrate/codex_process.hpp"
#include "repair/legacy_repair.hpp"

namespace kavex::commands {

inline constexpr std::string_view kChatRepairTaskLost = "聊天诊断任务未完成，请重新扫描。";
inline constexpr std::string_view kLegacyRepairTaskLost = "旧对话修复任务未完成，请重新扫描。";
inline constexpr std::string_view kLegacyCodexNotConnected = "请先在工具中连接 Codex。";
inline constexpr std::string_view kLegacyBindingNotVerified = "请先确认 Codex 的连接配置。";
inline constexpr std::string_view kLegacyBindingWithoutProvider = "已保存记录缺少服务商，请先重新连接 Codex。";
inline constexpr std::string_view kLegacyKeyMissing = "本地已保存凭据缺失，请先重新连接 Codex。";

struct RepairCommandEnv {
    std::function<std::filesystem::path()> codex_home;  // codex_home() when empty
    migrate::ProcessLister processes = migrate::system_processes;
};
using ChatRepairCommandEnv = RepairCommandEnv;

void add_chat_repair_commands(CommandBodies& bodies, RepairCommandEnv env = {});
void add_legacy_repair_commands(CommandBodies& bodies, RepairCommandEnv env = {});

// The legacy repair's environment as its commands run it: config.toml is
// written and put back with the connection's record.
repair::LegacyRepairEnv legacy_repair_env(const RepairCommandEnv& env, std::shared_ptr<const Vault> vault);

// A part of the start-up step that settles what a crash interrupted (blocking,
// logged): a legacy repair or restore a kill stopped is taken back, its
// config.toml write with it, as the repair's own restore records it.
void settle_interrupted_legacy_repairs(const RepairCommandEnv& env, std::shared_ptr<const Vault> vault);

}  // namespace kavex::commands
