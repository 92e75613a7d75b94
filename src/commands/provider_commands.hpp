#pragma once
// The commands of local providers, legacy gateways, platform providers and
// provider balances. Every command that changes, or refuses to change, the
// providers, the gateways or a client's provider rebuilds the tray's provider
// menu once its body is done, and does not wait for it.

#include "commands/dispatcher.hpp"

namespace kavex::commands {

void add_provider_commands(CommandBodies& bodies);

}  // namespace kavex::commands
