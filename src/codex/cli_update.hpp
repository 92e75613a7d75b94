#pragma once
// Keeping the effective Codex CLI fresh: only an all-users Node.js and npm
// that nobody but the administrator can change may run the update, with a
// fixed list of npm options, a cache of its own and an environment reduced to
// a few variables. The target is the site's pinned version when one is known,
// otherwise the newest release the official registry names.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/cli_detection.hpp"
#include "core/error.hpp"
#include "core/semver.hpp"
#include "install/install_setup.hpp"
#include "install/progress.hpp"
#include "install/results.hpp"
#include "platform/process.hpp"

namespace kavex::codex {

using namespace std::chrono_literals;

inline constexpr std::string_view kCodexPackage = "@openai/codex";

// How npm is started for the check and the update.
struct TrustedNpmUpdater {
    std::filesystem::path node_exe;
    std::vector<std::string> npm_args;  // the npm script, before the verb
    std::filesystem::path node_dir;     // working folder and first PATH entry
    std::filesystem::path system_shell;
    std::optional<std::filesystem::path> npm_prefix;
};

// Where the updater is looked for and whom it must belong to.
struct UpdaterHost {
    // Installation prefixes: <prefix>/bin/node with
    // <prefix>/lib/node_modules/npm/bin/npm-cli.js.
    std::vector<std::filesystem::path> prefixes{"/usr/local", "/usr"};
    unsigned owner_uid = 0;  // every file and folder on the way belongs to this user (or root)
    std::filesystem::path system_shell = "/bin/sh";
    std::string registry = "https://registry.npmjs.org";  // the official npm registry
    std::chrono::nanoseconds view_limit = 30s;
    std::chrono::nanoseconds install_limit = 600s;
    CodexCliHost cli = CodexCliHost::system();  // where the effective CLI is detected
};

// The first prefix whose node and npm script exist as files and whose every
// ancestor (no link among them) belongs to the owner or root and is writable
// by nobody else (a sticky folder excepted); none otherwise.
std::optional<TrustedNpmUpdater> find_trusted_npm_updater(const UpdaterHost& host);

// The Node.js of the user's tools folder (the version its "node" link names,
// its files this process's user's alone), whose npm installs into the tools
// folder; none otherwise.
std::optional<TrustedNpmUpdater> find_own_npm_updater(const std::filesystem::path& tools,
                                                      const std::filesystem::path& system_shell);

// verb "view" (version unused) or "install".
platform::ChildCommand build_npm_update_command(const TrustedNpmUpdater& updater, std::string_view verb,
                                                const std::optional<SemVer>& version, const UpdaterHost& host);

// The failure text of a finished npm run: "exit code: N: " and its output
// (standard error, else standard output), secrets redacted first, then cut to
// 3,000 characters and trimmed.
std::string npm_failure_detail(const platform::CommandOutput& output);

// The effective CLI as a record {path, version, "existing installation"}.
std::optional<install::CodexInstallResult> redetect_effective_codex_cli(const CodexCliHost& host);

// The freshness check and update; `pinned` (a strict version) replaces the
// registry's newest release as the target. Stages: "cli-update-skipped",
// "cli-up-to-date", or "cli-updating", "cli-verifying" and "cli-updated".
Result<install::CodexCliInstallResult> update_codex_cli_if_outdated(const install::CodexInstallResult& record,
                                                                     const TrustedNpmUpdater& updater,
                                                                     const install::ProgressSink& progress,
                                                                     const UpdaterHost& host,
                                                                     const std::optional<std::string>& pinned);

}  // namespace kavex::codex
