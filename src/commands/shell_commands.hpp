#pragma once
// The bodies of the commands that the shell answers itself.

#include "commands/dispatcher.hpp"

namespace kavex::commands {

// open_url, open_path and test_notification.
void add_shell_commands(CommandBodies& bodies);

// Every body built so far.
CommandBodies built_command_bodies();

}  // namespace kavex::commands
