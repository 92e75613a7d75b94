#pragma once
// The sign-in commands: `login` (opens the browser and answers at once; the
// outcome arrives as auth_changed or login_failed), `cancel_login` and `logout`.

#include "commands/dispatcher.hpp"

namespace kavex::commands {

void add_sign_in_commands(CommandBodies& bodies);

}  // namespace kavex::commands
