/*
 * Brings the effective Codex CLI up to a target version by running npm under a Node.js whose files
 * pass an ownership check. A finder yields the node binary and npm script,
 * build_npm_update_command turns them into a child process, and update_codex_cli_if_outdated runs
 * that once to ask for the newest version, unless a valid pin is given, and once to install. The
 * CLI is detected again before the comparison and after the install, so decisions rest on what is
 * effective then and not on the record passed in. Failing to learn the target is a success marked
 * as skipped; later failures are errors.
 */
#include "codex/cli_update.hpp"

#include "core/json/codec.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "install/https_fetch.hpp"
#include "install/node_archive.hpp"
#include "install/tool_environment.hpp"
#include "platform/file.hpp"
#include "platform/user.hpp"

namespace kavex::codex {

namespace fs = std::filesystem;
using install::CliUpdateStatus;
using install::CodexCliInstallResult;
using install::CodexInstallResult;
using install::UpdateResult;

namespace {

std::optional<SemVer> strict_version(std::string_view text) { return parse_semver(text); }

// The record goes back unchanged and the latest version stays empty, because no target was
// learned.
CodexCliInstallResult skipped(const CodexInstallResult& record, std::string detail) {
    return CodexCliInstallResult{record, UpdateResult{CliUpdateStatus::CheckSkipped, record.version, std::nullopt,
                                                      std::move(detail)}};
}

// The prefix's node and npm script when both are files that nobody but
// `owner` (and root) can change.
std::optional<TrustedNpmUpdater> updater_in(const fs::path& prefix, unsigned owner, const fs::path& system_shell,
                                            const fs::path& install_prefix) {
    // A folder holding the PATH separator could not be written into npm's PATH.
    if (prefix.string().find(':') != std::string::npos) return std::nullopt;
    const fs::path node = prefix / "bin" / "node";
    const fs::path script = prefix / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
    auto node_info = platform::stat_follow(node);
    auto script_info = platform::stat_follow(script);
    if (!node_info || node_info->kind != platform::FileKind::regular || !script_info ||
        script_info->kind != platform::FileKind::regular)
        return std::nullopt;
    // Both files count, since node executes whatever the script contains. A failed check gives
    // none, which lets a search over several prefixes go on to the next one.
    if (!platform::changeable_only_by(node, owner) || !platform::changeable_only_by(script, owner)) return std::nullopt;
    // The script is node's first argument, so it sits in npm_args ahead of the verb. For the
    // prefix /usr/local the program is /usr/local/bin/node and the working folder /usr/local.
    return TrustedNpmUpdater{node, {script.string()}, prefix, system_shell, install_prefix};
}

}  // namespace

// Here the two folders differ: node runs from its version's own folder, while global packages and
// the cache go to the tools folder above it.
std::optional<TrustedNpmUpdater> find_own_npm_updater(const fs::path& tools, const fs::path& system_shell) {
    auto folder = install::current_node_folder(tools);
    if (!folder) return std::nullopt;
    return updater_in(*folder, platform::current_user_id(), system_shell, tools);
}

std::optional<TrustedNpmUpdater> find_trusted_npm_updater(const UpdaterHost& host) {
    // The order of the prefixes decides, as the first match wins: by default /usr/local comes
    // before /usr. The prefix is passed twice because packages are installed beside the npm that
    // installs them.
    for (const auto& prefix : host.prefixes) {
        if (auto found = updater_in(prefix, host.owner_uid, host.system_shell, prefix)) return found;
    }
    return std::nullopt;
}

platform::ChildCommand build_npm_update_command(const TrustedNpmUpdater& updater, std::string_view verb,
                                                const std::optional<SemVer>& version, const UpdaterHost& host) {
    platform::ChildCommand c = platform::new_hidden_command(updater.node_exe);
    for (const auto& a : updater.npm_args) c.arg(a);
    if (verb == "view") {
        // With --json npm prints the version as a quoted JSON string, the form the caller parses.
        c.arg("view").arg(std::string(kCodexPackage) + "@latest").arg("version").arg("--json");
    } else {
        c.arg("install").arg("-g").arg(std::string(kCodexPackage) + "@" + (version ? semver_text(*version) : "latest"));
        if (updater.npm_prefix) c.arg("--prefix=" + updater.npm_prefix->string());
    }
    const fs::path cache_base = updater.npm_prefix ? *updater.npm_prefix : updater.node_dir;
    // Options on the command line outrank npm's environment and configuration files. The @openai
    // registry is set as well, because npm prefers a scope's own registry to the general one, and
    // /dev/null stands in for the user's npmrc.
    c.arg("--registry=" + host.registry)
        .arg("--@openai:registry=" + host.registry)
        .arg("--strict-ssl=true")
        .arg("--userconfig=/dev/null")
        .arg("--script-shell=" + updater.system_shell.string())
        .arg("--cache=" + (cache_base / ".kavex-update-cache").string())
        .arg("--prefer-online=true")
        .arg("--offline=false");
    c.working_folder = updater.node_dir;
    install::EnvMap env;
    // PATH is assigned after this read, so it replaces one the read may have brought in.
    install::read_allowed_process_environment(env);
    // Three folders: Node.js's own, the shell's, and the system's programs.
    env["PATH"] = updater.node_exe.parent_path().string() + ":" + updater.system_shell.parent_path().string() +
                  ":/usr/bin";
    c.replace_env(env);
    // A prompt from npm meets the end of input instead of waiting for an answer until the time
    // limit.
    c.standard_input.kind = platform::StdioKind::null_device;
    return c;
}

std::string npm_failure_detail(const platform::CommandOutput& output) {
    const std::string& chosen = output.stderr_bytes.empty() ? output.stdout_bytes : output.stderr_bytes;
    // Redacted before it is cut: a secret cut in half would no longer be recognised.
    const std::string redacted = redact_secrets(utf8_lossy(chosen));
    // The limit counts characters of the output alone; the exit status is put in front afterwards,
    // and trimming can shorten the text further.
    const std::string cut = take_chars(redacted, 3000);
    return install::exit_status_text(output.status) + ": " + std::string(trim_unicode_space(cut));
}

// A CLI that is detected without a path or a version counts as none, so callers can use both
// fields unchecked.
std::optional<CodexInstallResult> redetect_effective_codex_cli(const CodexCliHost& host) {
    auto d = detect_codex_cli(host);
    if (!d.installed || !d.path || !d.version) return std::nullopt;
    return CodexInstallResult{*d.path, *d.version, "existing installation", std::nullopt};
}

Result<CodexCliInstallResult> update_codex_cli_if_outdated(const CodexInstallResult& record,
                                                           const TrustedNpmUpdater& updater,
                                                           const install::ProgressSink& progress,
                                                           const UpdaterHost& host,
                                                           const std::optional<std::string>& pinned) {
    // A pin that does not parse is treated like no pin: the registry is asked instead.
    std::optional<SemVer> target = pinned ? strict_version(*pinned) : std::nullopt;
    if (!target) {
        auto view = platform::run_command_with_limits(build_npm_update_command(updater, "view", std::nullopt, host),
                                                      host.view_limit);
        // Stays empty only when the last condition below has assigned the target, so the target
        // holds a value once this block is passed.
        std::optional<std::string> skip;
        if (!view) {
            skip = view.error().message();
        } else if (view->status != 0) {
            skip = npm_failure_detail(*view);
        } else if (auto text = json::parse_text<std::string>(view->stdout_bytes); !text) {
            skip = "Official npm returned an invalid version response";
        } else if (target = strict_version(*text); !target) {
            skip = "Official npm returned an invalid semantic version";
        }
        if (skip) {
            install::report(progress, "cli-update-skipped");
            return skipped(record, std::move(*skip));
        }
    }
    const std::string latest = semver_text(*target);

    // The registry query can take as long as view_limit, and the CLI may have changed meanwhile,
    // so the comparison uses a fresh detection.
    auto current = redetect_effective_codex_cli(host.cli);
    if (!current) return fail(install::download_failed("Codex CLI changed during the version check. Recheck and retry."));
    auto installed = strict_version(current->version);
    if (!installed) return fail(install::download_failed("Current Codex CLI version is invalid"));
    // Only an older CLI is updated. With 1.3.0 installed and a target of 1.2.0 the result is
    // NewerInstalled, so a pin never causes a downgrade.
    if (auto order = semver_order_with_build(*installed, *target); order != std::strong_ordering::less) {
        install::report(progress, "cli-up-to-date");
        return CodexCliInstallResult{
            CodexInstallResult{current->path, current->version, record.source, std::nullopt},
            UpdateResult{order == 0 ? CliUpdateStatus::UpToDate : CliUpdateStatus::NewerInstalled, current->version,
                         latest, ""}};
    }

    // The install names the version just compared, not "latest", so a release published in between
    // cannot change what is installed.
    install::report(progress, "cli-updating");
    auto ran = platform::run_command_with_limits(build_npm_update_command(updater, "install", target, host),
                                                 host.install_limit);
    if (!ran) return fail(install::download_failed("Codex CLI update failed: " + ran.error().message()));
    if (ran->status != 0) return fail(install::download_failed("Codex CLI update failed: " + npm_failure_detail(*ran)));

    install::report(progress, "cli-verifying");
    // A zero exit status tells only that npm finished; another copy may still be the one PATH
    // finds. If the target is 1.3.0 and 1.2.0 is still detected, the update fails.
    auto after = redetect_effective_codex_cli(host.cli);
    if (!after)
        return fail(install::download_failed(
            "npm completed, but the effective Codex CLI could not be verified. Check PATH and npm global locations."));
    auto updated = strict_version(after->version);
    if (!updated) return fail(install::download_failed("Updated Codex CLI version is invalid"));
    if (semver_order_with_build(*updated, *target) == std::strong_ordering::less)
        return fail(install::download_failed("npm completed, but the effective Codex CLI is still " + after->version +
                                    " (expected at least " + latest + "). Check PATH and npm global locations."));
    install::report(progress, "cli-updated");
    // The registry becomes the source, and the version found before the install is reported as the
    // previous one.
    return CodexCliInstallResult{CodexInstallResult{after->path, after->version, host.registry, std::nullopt},
                                 UpdateResult{CliUpdateStatus::Updated, current->version, latest, ""}};
}

}  // namespace kavex::codex
