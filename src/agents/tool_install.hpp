#pragma once
// The desktop's installations: the Codex CLI (in this process when it is
// elevated, otherwise through the install worker), Node.js for Claude Code,
// and Claude Code itself from the public npm registry into a private prefix,
// its program placed in the tools folder without ever replacing a file there.
// Progress goes to the caller's sink; the commands turn it into events.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "agents/worker_client.hpp"
#include "clients/manifest.hpp"
#include "codex/cli_install.hpp"
#include "codex/desktop_app.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/http/types.hpp"
#include "install/progress.hpp"
#include "install/results.hpp"

namespace kavex::agents {

using namespace std::chrono_literals;

// Where Claude Code comes from and how long its steps may take.
struct ClaudeInstallHost {
    install::ToolHost tools = install::ToolHost::system();  // its probe_limit bounds the version check
    std::string registry = "https://registry.npmjs.org";
    std::chrono::nanoseconds npm_limit = 600s;
};

// Everything the install commands reach; the real machine by default, fakes
// and short limits in tests.
struct AgentInstallEnv {
    WorkerLaunch launch;
    std::function<codex::CodexInstallHost()> codex_host = [] { return codex::CodexInstallHost::system(); };
    http::Network network;  // its executor is set by each run
    std::chrono::nanoseconds codex_worker_limit = 3600s;
    std::chrono::nanoseconds node_worker_limit = 1800s;
    codex::DesktopHost desktop;  // its pool is set by each run
    ClaudeInstallHost claude;
    // Whether a program belongs to the system, so that changing what it
    // installs needs the administrator (where there is no Windows Installer):
    // one nobody but root can change, while this process is not root's.
    std::function<bool(const std::filesystem::path&)> system_program = default_system_program;

    static bool default_system_program(const std::filesystem::path& program);
};

// The Codex CLI, through the worker unless this process is elevated or (with
// no Windows Installer) nothing of the system's is to change; then the
// installed program recorded and the tools folders put on the user's Path.
async::Task<Result<install::CodexCliInstallResult>> install_codex_cli(const AgentInstallEnv& env,
                                                                    boost::asio::thread_pool& pool,
                                                                    std::string pinned,
                                                                    install::ProgressSink progress);

// Node.js 22 or newer for Claude Code and Gemini CLI. The MSI package
// installs for the whole machine: in this process when elevated, else
// through the worker (at most env.node_worker_limit). Without the Windows
// Installer it goes into the user's tools folder, in this process, and the
// folder's bin joins the user's Path. `unbuildable_client`, when given, replaces
// the error of a client that cannot be built for the run in this process.
async::Task<Result<install::NodeInstallResult>> install_node_22(const AgentInstallEnv& env,
                                                               boost::asio::thread_pool& pool,
                                                               install::ProgressSink progress,
                                                               std::optional<KavexError> unbuildable_client = {});

using kavex::lies_under;

// The tools folder's bin on the user's Path (recorded in the manifest) when
// it holds the Node.js the system installed there.
Status put_user_tools_on_path(const std::filesystem::path& tools);

// Records a program the system placed under `root` (not an existing one): its
// path once in binaries, its digest in binary_sha256. Never fails.
void record_install_path(clients::Manifest& manifest, const install::CodexInstallResult& result,
                         const std::filesystem::path& root);

// Copies `source` to `target` through a staging file beside it and renames it
// into place only when nothing is there.
Status place_new_binary(const std::filesystem::path& source, const std::filesystem::path& target);

// Claude Code from the public registry into a throw-away prefix, checked, and
// placed at the tools folder's claude program (blocking).
Result<install::CodexInstallResult> install_claude_code_npm(const install::ProgressSink& progress,
                                                            const ClaudeInstallHost& host);

}  // namespace kavex::agents
