#pragma once
// The diagnostics view's and the Codex repair dialog's commands: the one-click
// recovery (codex_recovery_scan, codex_recovery_run with scanToken,
// codex_recovery_restore with backupId, codex_recovery_reopen), each under the
// App's operation lock for its whole length; the final diagnostics of Codex's
// applied relay line (codex_final_diagnostics, which takes no lock) and its
// retry on the recommended line (codex_final_diagnostics_retry with
// expectedLineId and expectedBinding, under the operation lock); the redacted
// support report and its export through the save dialog.

#include <functional>
#include <memory>
#include <string_view>

#include "agents/agents_view.hpp"
#include "agents/line_switch.hpp"
#include "agents/tool_install.hpp"
#include "agents/tool_launch.hpp"
#include "clients/detection.hpp"
#include "commands/dispatcher.hpp"
#include "commands/user_key_commands.hpp"
#include "diagnose/chain_check.hpp"
#include "diagnose/strict_probe.hpp"
#include "migrate/codex_process.hpp"

namespace kavex::commands {

// What the commands reach; the real machine by default.
struct DiagnoseCommandEnv {
    diagnose::StrictTlsEnv tls;
    diagnose::ChainCheckEnv chain;
    agents::AgentsViewEnv view;
    migrate::ProcessLister processes = migrate::system_processes;
    // Stands in for the announcement of a changed user environment (none: the platform's).
    std::function<bool()> broadcast;
    // How the reopen starts Codex: as the tools page opens it.
    std::shared_ptr<const agents::AgentInstallEnv> install = std::make_shared<agents::AgentInstallEnv>();
    agents::LaunchHost launch;
    // Codex as the final diagnostics find it (blocking); none: the desktop app
    // where it can exist, else the Codex CLI, which is then the whole of Codex.
    std::function<clients::Detection()> detect_codex;
    // The retry's line switch: the access token of its key checks, and what tests replace.
    AccessTokens tokens = session_access_token;
    std::function<void(agents::LineSwitchEnv&)> line_switch;
};

inline constexpr std::string_view kNoDiagnosticsKey = "尚未选择密钥";
inline constexpr std::string_view kLocalProviderNotDiagnosed = "本地服务商不参与平台线路诊断，请在对应客户端中测试 API。";
inline constexpr std::string_view kNoRecommendation = "当前已无可用推荐线路，请重新检测";

void add_diagnose_commands(CommandBodies& bodies, DiagnoseCommandEnv env = {});

}  // namespace kavex::commands
