#pragma once
// The connection-mode commands of Codex and Claude Code: connection_mode_view,
// preview_connection_mode, apply_connection_mode and restore_connection_mode.

#include "agents/connection_modes.hpp"
#include "commands/dispatcher.hpp"
#include "commands/states.hpp"
#include "commands/user_key_commands.hpp"
#include "official/device_flow.hpp"
#include "providers/switch.hpp"

namespace kavex::commands {

// The modes' neighbours from a command: the runtime's blocking pool, a proxy
// state built as start_local_proxy builds it, and the platform's check of
// platform-bound providers, asked with the access token of `tokens`; the
// official accounts' services reached as `official` says.
agents::ModeEnv mode_env(std::shared_ptr<app::App> core, async::Runtime& runtime,
                         AccessTokens tokens = session_access_token, official::OfficialReach official = {});

// The modes as the provider switch and the tray's menu use them, with the
// provider services' access token.
providers::ConnectionModes connection_modes_of(const ManagedStates& states, async::Runtime& runtime);

void add_connection_mode_commands(CommandBodies& bodies);

}  // namespace kavex::commands
