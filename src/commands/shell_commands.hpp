#pragma once
// The bodies of the commands that the shell answers itself.

#include "account/guard.hpp"
#include "commands/dispatcher.hpp"

namespace kavex::commands {

// open_url, open_path, test_notification and the resource-link queue.
void add_shell_commands(CommandBodies& bodies);

// Every body built so far; the account commands reach the sign-in layer
// through `account`, whose empty services are the App's own session service.
CommandBodies built_command_bodies(account::AccountEnv account = {});

// The readers of the argument records built so far; a record argument whose
// reader is not registered here passes unchecked to its body.
RecordChecks built_record_checks();

}  // namespace kavex::commands
