#pragma once
// Which running processes are Codex (the CLI, the desktop app and its
// helpers), and the guard every write to Codex's chat store goes through:
// while Codex runs it writes the same files and indexes, so nothing is written
// then, and the user is told which processes to close. No process is ever ended.

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/process_table.hpp"

namespace kavex::migrate {

bool is_codex_process(const platform::ProcessEntry& process);
// "<name> (PID <id>)", the name with invalid UTF-8 replaced.
std::string describe_codex_process(const platform::ProcessEntry& process);

// Where the snapshot of processes comes from (tests hand in their own table).
using ProcessLister = std::function<std::vector<platform::ProcessEntry>()>;
// The system's processes now; empty when they cannot be listed.
std::vector<platform::ProcessEntry> system_processes();

// The descriptions of the running Codex processes, sorted bytewise.
std::vector<std::string> running_codex_processes(const ProcessLister& lister);

// Passes when no Codex process runs; otherwise CODEX_RUNNING with `message`
// and the parameter "processes" (the descriptions).
Status ensure_codex_not_running(const ProcessLister& lister, std::string_view message);

}  // namespace kavex::migrate
