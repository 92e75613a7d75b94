#pragma once
// The diagnostics view's commands: the Codex connection check (the diagnosis
// of the recovery Codex home with its strict TLS and WebSocket verdicts), the
// redacted support report, and its export through the save dialog.

#include <string_view>

#include "agents/agents_view.hpp"
#include "commands/dispatcher.hpp"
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
};

void add_diagnose_commands(CommandBodies& bodies, DiagnoseCommandEnv env = {});

}  // namespace kavex::commands
