#pragma once
// The tools' install and launch commands: install_codex (the Codex CLI, then
// the Codex desktop app), install_claude (Node.js when needed, then Claude
// Code) and launch_agent. Their progress reaches the front end as
// install_progress events.

#include <memory>

#include "agents/tool_install.hpp"
#include "agents/tool_launch.hpp"
#include "commands/dispatcher.hpp"

namespace kavex::commands {

inline constexpr std::string_view kUnknownAgent = "仅支持启动 Codex App 或 Claude Code";

// The machine the commands reach; the real one by default.
struct ToolCommandEnv {
    std::shared_ptr<const agents::AgentInstallEnv> install = std::make_shared<agents::AgentInstallEnv>();
    agents::LaunchHost launch;
};

void add_tool_commands(CommandBodies& bodies, ToolCommandEnv env = {});

}  // namespace kavex::commands
