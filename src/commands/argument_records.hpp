#pragma once
// The readers of the structured arguments of the agent binding, agent
// connection, line probe, connection mode and gateway commands.

#include "commands/args.hpp"

namespace kavex::commands {

void add_argument_records(RecordChecks& checks);

}  // namespace kavex::commands
