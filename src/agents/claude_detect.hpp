#pragma once
// Where Claude Code is installed and which version it reports.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/detection.hpp"
#include "install/tool_environment.hpp"

namespace kavex::agents {

// Candidate programs in order, duplicates kept: the program's own bin folder,
// each folder of the tool PATH, ~/.local/bin and ~/.claude/local.
std::vector<std::string> find_claude_code_executables(const install::ToolHost& host = install::ToolHost::system());

// The first white-space separated word that, without its leading "v"s, is a
// semantic version: "2.1.349 (Claude Code)" gives "2.1.349".
std::optional<std::string> parse_version_output(std::string_view output);

// Runs the program with "--version" (Node.js tool environment, the host's
// time limit); none when it cannot run, times out, fails or prints no version.
std::optional<std::string> probe_claude_code_version(const std::string& executable,
                                                     const install::ToolHost& host = install::ToolHost::system());

// The first existing candidate that reports a version; the others on the way
// are listed under warnings, every existing one under evidence.
clients::Detection detect_claude_code(const install::ToolHost& host = install::ToolHost::system());

}  // namespace kavex::agents
