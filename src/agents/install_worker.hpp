#pragma once
// The install worker: the program started elevated with the worker switch.
// It proves it is elevated, joins a kill-on-close job, connects back to the
// desktop that started it (only to a listener of that process), greets it
// with the nonce, takes one install request, runs the Node.js-only
// installation or the Codex CLI install flow, reports progress and its
// outcome as lines, and ends. It ends at once when the desktop process ends
// or closes the connection.
//
// It runs with rights the desktop's user does not have, so nothing that user
// can change decides what it runs: programs are looked for on a fixed system
// PATH (the request's PATH is not used), only programs in folders nobody but
// root can change are started, npm reads none of the user's settings and
// installs only from the registries the site configured, and the Node.js
// installer runs from a copy of its own, verified where the user cannot
// reach it.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "codex/cli_install.hpp"
#include "core/error.hpp"
#include "core/http/types.hpp"

namespace kavex::agents {

using namespace std::chrono_literals;

// What the worker reads of the machine; the real one by default. Test
// programs that act as the worker hand in their own.
struct WorkerEnv {
    std::function<Result<bool>()> is_elevated;  // none: the operating system decides
    // The installation's host, built once the environment holds the request's values.
    std::function<codex::CodexInstallHost()> host = [] { return codex::CodexInstallHost::system(); };
    std::string ca_bundle_pem;                  // empty: the system's trust roots
    std::vector<http::PinnedHost> host_overrides;
    std::chrono::milliseconds connect_limit = 60s;
    std::chrono::milliseconds write_limit = 5s;
    std::chrono::milliseconds read_limit = 60s;
    // The only folders the worker looks for programs in, in place of the
    // desktop's PATH, which its user can change.
    std::string system_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
};

// The worker with the arguments after the switch; returns only its failure
// (success ends the process with exit code 0).
KavexError run_install_worker(std::span<const std::string> args, const WorkerEnv& env);

// When args[1] is exactly the worker switch: runs the worker and ends the
// process (a failure writes "CodeName: message" to standard error and ends it
// with 1). Otherwise returns.
void maybe_run_install_worker(std::span<const std::string> args, const WorkerEnv& env = {});

}  // namespace kavex::agents
