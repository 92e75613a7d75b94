#pragma once
// The readers of the structured command arguments: the agent binding, agent
// connection, line probe, connection mode, provider and gateway requests,
// credentials, bindings, the proxy configuration, prompts, MCP servers,
// projects, remote skill sources and the backup remote and its version.

#include "commands/args.hpp"

namespace kavex::commands {

void add_argument_records(RecordChecks& checks);

}  // namespace kavex::commands
