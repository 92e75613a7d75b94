#pragma once
// The agents page's binding commands: preview_agent_config,
// apply_agent_config, configure_agent, connect_agent, save_credential_selection,
// default_credential_ref, disconnect_agent, restore_agent_original,
// uninstall_revert, additional_client_configure and the further clients'
// restores (restore_claude_desktop, restore_antigravity, restore_workbuddy). They reach the platform with the signed-in session's
// access token, which `tokens` gives for the App.

#include "commands/dispatcher.hpp"
#include "commands/user_key_commands.hpp"

namespace kavex::commands {

void add_agent_commands(CommandBodies& bodies, AccessTokens tokens = session_access_token);

}  // namespace kavex::commands
