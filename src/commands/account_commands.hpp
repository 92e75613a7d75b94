#pragma once
// The account page's commands: quota view, analytics, model catalog,
// announcements and the CLI key.

#include <functional>

#include "account/guard.hpp"
#include "commands/dispatcher.hpp"

namespace kavex::commands {

// The account area's services for one call; the blocking pool is the call's runtime's.
using AccountEnvFor = std::function<account::AccountEnv(const CommandCall& call)>;

// The env of a command call over the given sign-in services (the App's own where none is given).
AccountEnvFor account_env_with(account::AccountEnv base);

void add_account_commands(CommandBodies& bodies, AccountEnvFor env);

}  // namespace kavex::commands
