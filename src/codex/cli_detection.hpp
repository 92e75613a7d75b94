#pragma once
// Finding the Codex command-line client: every place it may be installed, in
// a fixed order (the system's tool folder, the user's tools folder, the tool
// PATH, npm prefixes, the client's own installer folders), the version each
// candidate reports, and which one is effective and recent enough.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/detection.hpp"
#include "core/error.hpp"
#include "install/tool_environment.hpp"
#include "platform/process.hpp"

namespace kavex::codex {

inline constexpr std::string_view kMinimumCodexVersion = "0.48.0";

// Where detection looks and how long children may take; tests shorten the limits.
struct CodexCliHost {
    install::ToolHost tools = install::ToolHost::system();  // its probe_limit bounds "--version"
    std::chrono::nanoseconds npm_prefix_limit = std::chrono::seconds(2);

    static CodexCliHost system() { return {}; }
};

// The executable names looked for in each folder.
std::vector<std::string> codex_executable_names(install::PathStyle style);

// Ordered candidates, each path once; whether they exist is not checked.
std::vector<std::string> find_codex_executables(const CodexCliHost& host = CodexCliHost::system());

// Runs a Node.js-based tool hidden, with its tool environment and no input.
Result<platform::CommandOutput> run_hidden_tool(const std::string& executable, const std::vector<std::string>& arguments,
                                                std::chrono::nanoseconds limit,
                                                const install::ToolHost& host = install::ToolHost::system());

// The version a candidate reports for "--version": standard output first,
// then standard error; none when it fails, hangs or prints none.
std::optional<std::string> read_codex_version(const std::string& executable,
                                              const CodexCliHost& host = CodexCliHost::system());
// The last word of the output that reads as a semantic version (one leading
// "v" dropped, punctuation around it trimmed), in its canonical form.
std::optional<std::string> parse_cli_version(std::string_view output);
bool is_supported_codex_version(std::string_view version);

// The first existing file among the candidates that reports a supported version.
std::optional<std::string> find_supported_codex(const std::vector<std::string>& candidates,
                                                const CodexCliHost& host = CodexCliHost::system());
// The effective CLI: the first existing candidate that reports a version.
// Candidates come in find_codex_executables' order, but npm is only asked for
// its prefix once nothing on the search path has answered.
clients::Detection detect_codex_cli(const CodexCliHost& host = CodexCliHost::system());

}  // namespace kavex::codex
