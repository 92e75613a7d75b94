#pragma once
// The readers of the structured command arguments whose records are built:
// the agent binding, agent connection, line probe, connection mode and
// gateway requests, credentials, bindings, the proxy configuration, prompts
// and remote skill sources.

#include "commands/args.hpp"

namespace kavex::commands {

void add_argument_records(RecordChecks& checks);

}  // namespace kavex::commands
