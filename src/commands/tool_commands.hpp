#pragma once
// The tools' commands: the agents view; install_codex (the Codex CLI, then
// the Codex desktop app), install_claude (Node.js when needed, then Claude
// Code) and launch_agent; the further clients' view, install and launch; and
// the stop of a client's processes. Install progress reaches the front end as
// install_progress events.

#include <memory>

#include "agents/agents_view.hpp"
#include "agents/client_views.hpp"
#include "agents/tool_install.hpp"
#include "agents/tool_launch.hpp"
#include "commands/dispatcher.hpp"
#include "diagnose/launch_target.hpp"
#include "shell/client_process.hpp"

namespace kavex::commands {

inline constexpr std::string_view kUnknownAgent = diagnose::kUnknownLaunchTarget;
inline constexpr std::string_view kUnknownProcessTarget = "不支持的客户端进程目标。";

// The machine the commands reach; the real one by default.
struct ToolCommandEnv {
    std::shared_ptr<const agents::AgentInstallEnv> install = std::make_shared<agents::AgentInstallEnv>();
    agents::LaunchHost launch;
    agents::AgentsViewEnv view;
    agents::ClientHosts clients;
    shell::ProcessControl processes = shell::ProcessControl::system();
};

void add_tool_commands(CommandBodies& bodies, ToolCommandEnv env = {});

// Opens Codex for the user: the desktop app where it can exist, else its CLI
// in a terminal, either with the user's Codex home and CA bundle.
// `before_start` (when given) runs right before the CLI starts; its refusal stops the start.
async::Task<Status> open_codex(const agents::AgentInstallEnv& env, const agents::LaunchHost& launch,
                               boost::asio::thread_pool& pool, std::function<async::Task<Status>()> before_start = {});

}  // namespace kavex::commands
