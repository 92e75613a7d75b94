#pragma once
// The application-update commands: each answers with the update status; an
// update problem is in the status, never a rejection.

#include "commands/dispatcher.hpp"

namespace kavex::commands {

void add_update_commands(CommandBodies& bodies);

}  // namespace kavex::commands
