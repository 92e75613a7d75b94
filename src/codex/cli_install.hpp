#pragma once
// Installing the Codex CLI: kept when a supported one is there, otherwise
// Node.js and npm made usable (installing Node.js when needed) and the
// package installed globally through npm from one registry after another,
// then the freshness step. The version the site pins is the one npm installs
// when it is known.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codex/cli_update.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "install/https_fetch.hpp"
#include "install/install_setup.hpp"
#include "install/progress.hpp"
#include "install/results.hpp"
#include "install/tool_environment.hpp"

namespace kavex::codex {

// What a Codex CLI installation reads of the machine.
struct CodexInstallHost {
    install::InstallSetup setup = install::InstallSetup::system();
    UpdaterHost updater;  // updater.cli: where the CLI is detected
    // The Codex home the installation serves; none: this process's own. The
    // install worker serves the desktop's user, whose home it only checks.
    std::optional<std::filesystem::path> codex_home;

    static CodexInstallHost system() { return {}; }
};

// CODEX_SETUP_NPM_REGISTRY's entries by the mirror address rule, then the
// mirror in China and the public registry unless already listed.
std::vector<std::string> npm_registry_candidates(const install::InstallSetup& setup);
// "install", "-g", the package ("@openai/codex@<pinned>" when `pinned` is a
// version, else "@openai/codex"), "--registry=" + registry.
std::vector<std::string> codex_npm_install_args(const std::string& registry, const std::optional<std::string>& pinned);

// The npm step: elevation, npm usable, then each registry until a supported
// CLI is left behind.
Result<install::CodexInstallResult> install_codex_cli_npm(const install::ProgressSink& progress,
                                                          const CodexInstallHost& host,
                                                          const std::optional<std::string>& pinned);

// The freshness step: skipped (a success) without a trusted updater.
Result<install::CodexCliInstallResult> check_cli_freshness(const install::CodexInstallResult& installed,
                                                           const install::ProgressSink& progress,
                                                           const CodexInstallHost& host,
                                                           const std::optional<std::string>& pinned);

// CONFIG_AMBIGUOUS "Codex home exists but is not a directory: " when the Codex
// home (this process's own by default) is something other than a folder;
// nothing is created.
Status check_codex_home_is_directory(const std::filesystem::path& home);
Status check_codex_home_is_directory();

// What the installation finds before it installs anything: a supported CLI
// ("checking"), else Node.js and npm ("checking-node", "checking-npm").
struct CliPrecheck {
    std::optional<install::CodexInstallResult> existing;
    install::ToolProbe node;
    install::ToolProbe npm;
};
async::Task<Result<CliPrecheck>> codex_cli_precheck(const install::InstallClient& client, const CodexInstallHost& host,
                                                     install::ProgressSink progress);
// The rest of the installation from what the precheck found: Node.js when
// needed, the npm step, the freshness step.
async::Task<Result<install::CodexCliInstallResult>> codex_cli_install_after(const install::InstallClient& client,
                                                                          const CodexInstallHost& host,
                                                                          std::optional<std::string> pinned,
                                                                          install::ProgressSink progress,
                                                                          CliPrecheck found);
// Whether what the installation would change belongs to the system
// (`system_program` tells of a program): a CLI there, or the npm that would
// install it. The user's tools folder, and a Node.js still to install into
// it, need no administrator.
bool cli_install_needs_administrator(const CliPrecheck& found, const CodexInstallHost& host,
                                     const std::function<bool(const std::filesystem::path&)>& system_program);

// The whole Codex CLI installation: the precheck, then the rest.
async::Task<Result<install::CodexCliInstallResult>> codex_cli_install_flow(const install::InstallClient& client,
                                                                         const CodexInstallHost& host,
                                                                         std::optional<std::string> pinned,
                                                                         install::ProgressSink progress);
// Node.js only, at least major version 22.
async::Task<Result<install::NodeInstallResult>> node_only_install_flow(const install::InstallClient& client,
                                                                     const install::InstallSetup& setup,
                                                                     install::ProgressSink progress);

}  // namespace kavex::codex
