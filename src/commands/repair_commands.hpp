#pragma once
// The chat repair's commands: codex_chat_repair_scan, codex_chat_repair_run
// (scanToken) and codex_chat_repair_restore (backupId). Each waits for the
// App's operation lock and holds it across its work, which runs on the
// blocking pool against the Codex home the environment names now.

#include <filesystem>
#include <functional>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "migrate/codex_process.hpp"

namespace kavex::commands {

inline constexpr std::string_view kChatRepairTaskLost = "聊天诊断任务未完成，请重新扫描。";

struct ChatRepairCommandEnv {
    std::function<std::filesystem::path()> codex_home;  // codex_home() when empty
    migrate::ProcessLister processes = migrate::system_processes;
};

void add_chat_repair_commands(CommandBodies& bodies, ChatRepairCommandEnv env = {});

}  // namespace kavex::commands
