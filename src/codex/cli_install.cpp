/*
 * Gets a supported Codex CLI onto the machine through npm and then checks whether it is up to
 * date. codex_cli_precheck looks for an existing CLI and, without one, probes Node.js and npm; its
 * CliPrecheck goes to codex_cli_install_after, which installs Node.js if needed, runs npm and ends
 * in check_cli_freshness on both routes. codex_cli_install_flow chains the two, and
 * cli_install_needs_administrator can judge the same precheck between them. The flows are
 * coroutines that hand their child-process work to blocking_section. They hold client and host by
 * reference, so both must outlive the task.
 */
#include "codex/cli_install.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/http/types.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/writer_mark.hpp"
#include "install/node_archive.hpp"
#include "install/node_install.hpp"
#include "install/npm_failure.hpp"
#include "install/tool_environment.hpp"
#include "install/node_release.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"

namespace kavex::codex {

using install::CodexCliInstallResult;
using install::CodexInstallResult;
using install::InstallSetup;
using install::ProgressSink;
using install::ToolProbe;

namespace {

// An error wins over anything else the probe found. A path without a version reads as "not found"
// too, since the tool did not prove that it runs.
std::string probe_state(const ToolProbe& p) {
    if (p.error) return *p.error;
    if (p.path && p.version) return "OK";
    return "not found";
}

// Compares the whole string, so the public address with a slash added or removed is reported as
// custom.
std::string stage_for(const std::string& registry, const install::InstallEndpoints& e) {
    if (registry == e.npm_public) return "npm-install-npmjs";
    if (registry == e.npm_mirror) return "npm-install-npmmirror";
    return "npm-install-custom";
}

// Drops a pin that is not a full semantic version instead of refusing it: "latest" becomes none,
// and the install goes ahead unpinned. The freshness check filters the pin the same way, so both
// steps act on the same value.
std::optional<std::string> strict_pin(const std::optional<std::string>& pinned) {
    if (!pinned || !parse_semver(*pinned)) return std::nullopt;
    return pinned;
}

// Node.js, then npm, each reported before it is asked.
std::pair<ToolProbe, ToolProbe> probe_node_and_npm(const install::ToolHost& tools, const ProgressSink& progress) {
    install::report(progress, "checking-node");
    ToolProbe node = install::probe_node(tools);
    install::report(progress, "checking-npm");
    ToolProbe npm = install::probe_npm(tools);
    return {std::move(node), std::move(npm)};
}

}  // namespace

std::vector<std::string> npm_registry_candidates(const InstallSetup& setup) {
    // The order returned here is the order of the attempts, and the first registry that leaves a
    // working CLI ends them. The mirror is listed ahead of the public registry.
    return install::mirror_chain(install::process_env_text(setup.tools, "CODEX_SETUP_NPM_REGISTRY"),
                                 {setup.endpoints.npm_mirror, setup.endpoints.npm_public});
}

std::vector<std::string> codex_npm_install_args(const std::string& registry, const std::optional<std::string>& pinned) {
    auto pin = strict_pin(pinned);
    // With pin "0.50.0" the package argument ends in "@0.50.0"; without a usable pin nothing is
    // appended and npm picks the version.
    return {"install", "-g", std::string(kCodexPackage) + (pin ? "@" + *pin : std::string()), "--registry=" + registry};
}

// Tries one registry after another and returns the first install that leaves a supported codex
// where detection looks. A failed attempt is noted and the next registry gets its turn; only when
// none is left do the notes become one error. It blocks for as long as npm runs, so the coroutines
// call it through blocking_section.
Result<CodexInstallResult> install_codex_cli_npm(const ProgressSink& progress, const CodexInstallHost& host,
                                                 const std::optional<std::string>& pinned) {
    const auto& tools = host.setup.tools;
    // Where the Windows Installer is, npm -g writes for all users; elsewhere the
    // caller chose this process because the npm it finds can write where it installs.
    if (install::windows_installer_available(tools)) TRY(install::require_elevation(host.setup));
    // npm is probed afresh here instead of being passed in, so a Node.js installed a moment ago is
    // picked up and the function also works without a precheck.
    ToolProbe npm = install::probe_npm(tools);
    if (!install::probe_usable(npm)) return fail(ErrorCode::NODE_INSTALL_REQUIRED, npm.error ? *npm.error : "npm was not found");
    // The npm of the user's tools folder installs there, beside it.
    const bool own_npm = lies_under(*npm.path, host.setup.tools_folder);

    // When installing for another user, npm gets an empty user configuration and a cache folder of
    // its own, so it neither obeys nor fills those of the account this process runs under. The
    // folder is declared outside the loop because every attempt uses it.
    std::optional<platform::PrivateDir> cache;
    if (host.setup.for_another_user) {
        auto made = make_work_folder(platform::temp_folder(), "kavex-npm-cache-");
        if (!made) return fail(io_error(made.error()));
        cache.emplace(std::move(*made));
    }
    // npm trusts what this program's own downloads trust, beside its built-in
    // roots: behind a proxy that replaces certificates, both reach the registry.
    std::optional<platform::PrivateDir> ca_folder;
    // Ends up as the program's own bundle written to a file, else the system's CA file if it
    // exists, else empty. The folder object above has to live as long as npm may read the file.
    std::string ca_file;
    if (!host.setup.ca_bundle_pem.empty()) {
        auto made = make_work_folder(platform::temp_folder(), "kavex-npm-ca-");
        if (!made) return fail(io_error(made.error()));
        ca_folder.emplace(std::move(*made));
        ca_file = (ca_folder->path() / "ca.pem").string();
        auto out = platform::create_new(ca_file, 0600);
        if (!out) return fail(io_error(out.error()));
        if (auto ec = platform::write_all(*out, host.setup.ca_bundle_pem)) return fail(io_error(ec));
        // Closed before npm starts, with the result checked, so a write error that surfaces only
        // at closing stops the install instead of leaving npm a cut-off bundle.
        if (auto ec = out->close()) return fail(io_error(ec));
    } else if (auto system = http::default_ca_file(); system && platform::stat_follow(*system)) {
        ca_file = *system;
    }
    // Holds one entry for each registry that failed, in the order tried; the final message is
    // built from it.
    std::vector<install::NpmAttempt> attempts;
    for (const auto& registry : npm_registry_candidates(host.setup)) {
        install::report(progress, stage_for(registry, host.setup.endpoints));
        platform::ChildCommand c = platform::new_hidden_command(*npm.path);
        for (auto& a : codex_npm_install_args(registry, pinned)) c.arg(std::move(a));
        if (cache) c.arg("--userconfig=/dev/null").arg("--cache=" + cache->path().string());
        // A prefix on the command line outranks one from npm's configuration files or environment,
        // so the package lands in the tools folder whatever the user has set.
        if (own_npm) c.arg("--prefix=" + host.setup.tools_folder.string());
        c.standard_input.kind = platform::StdioKind::null_device;
        const std::string npm_folder = install::path_folder(*npm.path, tools.style);
        auto env = install::npm_tool_environment(install::environment_snapshot(tools),
                                                 npm_folder.empty() ? std::nullopt : std::optional<std::string>(npm_folder),
                                                 std::nullopt, tools);
        // Replaces a value already in the environment. With no CA file the variable is left as it
        // was.
        if (!ca_file.empty()) env.insert_or_assign("NODE_EXTRA_CA_CERTS", ca_file);
        c.replace_env(std::move(env));
        auto run = platform::run_command_with_limits(c, host.setup.npm_limit);
        // No exit status exists in this case, so the attempt carries the system's error text. The
        // next registry is still tried.
        if (!run) {
            install::report(progress, "npm-fallback");
            attempts.push_back({registry, run.error().message()});
            continue;
        }
        if (run->status != 0) {
            install::report(progress, "npm-fallback");
            // npm writes its errors to standard error; standard output stands in only when that is
            // completely empty. The text is redacted before it is stored because it ends up in the
            // error message, and npm output can quote credentials. If nothing but blanks came out,
            // the exit status becomes the detail.
            const std::string& chosen = run->stderr_bytes.empty() ? run->stdout_bytes : run->stderr_bytes;
            std::string detail = redact_secrets(std::string(trim_unicode_space(utf8_lossy(chosen))));
            if (detail.empty()) detail = "exit " + install::exit_status_text(run->status);
            attempts.push_back({registry, std::move(detail)});
            continue;
        }
        // Exit status 0 is not enough: the install counts once detection finds a codex of at least
        // the minimum version. A pinned version below that minimum therefore does not satisfy this
        // check. The search takes the first supported candidate in its usual order, which may be
        // an installation other than the one npm just wrote.
        auto found = find_supported_codex(find_codex_executables(host.updater.cli), host.updater.cli);
        if (!found) {
            attempts.push_back({registry, std::string(install::kNpmLeftNoProgram)});
            install::report(progress, "npm-fallback");
            continue;
        }
        // Asked again because the search returns only the path. Silence at this point ends the
        // whole install instead of moving on to another registry.
        auto version = read_codex_version(*found, host.updater.cli);
        if (!version) return fail(ErrorCode::DOWNLOAD_FAILED, "Codex version verification failed");
        return CodexInstallResult{*found, *version, registry, std::nullopt};
    }
    // Two failures read as "Codex CLI npm install failed: A: exit 1; B: timed out", with A and B
    // the registries.
    std::string log = "Codex CLI npm install failed: ";
    for (std::size_t i = 0; i < attempts.size(); ++i)
        log += (i ? "; " : "") + attempts[i].registry + ": " + attempts[i].detail;
    return fail(ErrorCode::DOWNLOAD_FAILED,
                install::npm_install_failure_message("Codex CLI", kCodexPackage, attempts, log));
}

Result<CodexCliInstallResult> check_cli_freshness(const CodexInstallResult& installed, const ProgressSink& progress,
                                                  const CodexInstallHost& host,
                                                  const std::optional<std::string>& pinned) {
    install::report(progress, "cli-checking-update");
    // The updater is chosen by where the CLI lies. One inside the user's tools folder is updated
    // by the Node.js there; any other needs an elevated process. A missing or failing elevation
    // check counts as not elevated and leaves this empty.
    std::optional<TrustedNpmUpdater> updater;
    if (lies_under(installed.path, host.setup.tools_folder)) {
        // The CLI of the user's tools folder: its own Node.js updates it there.
        updater = find_own_npm_updater(host.setup.tools_folder, host.updater.system_shell);
    } else if (auto elevated = host.setup.is_elevated ? host.setup.is_elevated() : Result<bool>(false);
               elevated && *elevated) {
        // The all-users Node.js writes where only the administrator may.
        updater = find_trusted_npm_updater(host.updater);
    }
    // Having no updater is a success with status CheckSkipped, because the installed CLI works
    // without one. Turning this into an error would make a finished install look failed.
    if (!updater) {
        install::report(progress, "cli-update-skipped");
        return CodexCliInstallResult{
            installed,
            install::UpdateResult{install::CliUpdateStatus::CheckSkipped, installed.version, std::nullopt,
                                  "No trusted Node.js/npm updater was found. The installed CLI remains usable; its "
                                  "freshness was not checked."}};
    }
    return update_codex_cli_if_outdated(installed, *updater, progress, host.updater, strict_pin(pinned));
}

Status check_codex_home_is_directory() { return check_codex_home_is_directory(codex_home()); }

Status check_codex_home_is_directory(const std::filesystem::path& home) {
    auto info = platform::stat_follow(home);
    // A home that does not exist passes, and so does one whose state cannot be read; only
    // something present that is not a directory is refused.
    if (!info || info->kind == platform::FileKind::directory) return {};
    return refuse("Codex home exists but is not a directory: " + home.string(), RefusalReason::codex_home_invalid);
}

// The home is checked before anything is searched or started, so a file in its place stops the
// flow with nothing changed. When a supported CLI exists, node and npm in the result keep their
// defaults, which means "not asked", not "absent"; readers must look at `existing` first.
async::Task<Result<CliPrecheck>> codex_cli_precheck(const install::InstallClient& client, const CodexInstallHost& host,
                                                     ProgressSink progress) {
    if (auto home = check_codex_home_is_directory(host.codex_home.value_or(codex_home())); !home)
        co_return fail(std::move(home.error()));
    install::report(progress, "checking");
    const CodexCliHost& cli = host.updater.cli;
    auto existing_step = [&cli, &host]() -> std::optional<CodexInstallResult> {
        // A Node.js install killed at its last links is finished before anyone looks.
        if (!host.setup.for_another_user) install::mend_unpacked_node(host.setup.tools_folder);
        auto found = find_supported_codex(find_codex_executables(cli), cli);
        if (!found) return std::nullopt;
        // The path alone decides that an installation exists. If it answered during the search but
        // not this second time, the version is left empty and the result still stands. The text
        // "existing installation" takes the place where an npm install names its registry.
        return CodexInstallResult{*found, read_codex_version(*found, cli).value_or(""), "existing installation",
                                  std::nullopt};
    };
    CliPrecheck found;
    found.existing = co_await install::blocking_section(client, existing_step);
    if (found.existing) co_return found;
    auto probes = [&host, &progress] { return probe_node_and_npm(host.setup.tools, progress); };
    std::tie(found.node, found.npm) = co_await install::blocking_section(client, probes);
    co_return found;
}

async::Task<Result<CodexCliInstallResult>> codex_cli_install_after(const install::InstallClient& client,
                                                                 const CodexInstallHost& host,
                                                                 std::optional<std::string> pinned,
                                                                 ProgressSink progress, CliPrecheck found) {
    // An existing CLI skips Node.js and npm entirely and goes straight to the freshness check.
    std::optional<CodexInstallResult> installed = std::move(found.existing);
    if (!installed) {
        auto probes = [&host, &progress] { return probe_node_and_npm(host.setup.tools, progress); };
        // Both must be usable, so a working Node.js with a broken npm also leads to a Node.js
        // install.
        if (!install::probe_usable(found.node) || !install::probe_usable(found.npm)) {
            install::report(progress, "node-install");
            auto node_result = co_await install::install_node_lts(std::nullopt, client, host.setup, progress);
            if (!node_result) co_return fail(std::move(node_result.error()));
            install::report(progress, "recheck");
            // A finished Node.js install does not prove that the tools can be found and run, so
            // both are probed again. If either still fails, the error states the result of each,
            // for example "Node.js: OK; npm: not found".
            std::tie(found.node, found.npm) = co_await install::blocking_section(client, probes);
            if (!install::probe_usable(found.node) || !install::probe_usable(found.npm))
                co_return fail(ErrorCode::NODE_INSTALL_REQUIRED,
                               "Node.js/npm remain unavailable after installation. Node.js: " + probe_state(found.node) +
                                   "; npm: " + probe_state(found.npm));
        }
        auto npm_step = [&progress, &host, &pinned] { return install_codex_cli_npm(progress, host, pinned); };
        auto npm_installed = co_await install::blocking_section(client, npm_step);
        if (!npm_installed) {
            // The registries' failure says itself what was being installed.
            const std::string& said = npm_installed.error().message();
            if (said.starts_with(install::kNpmFailureLead)) co_return fail(npm_installed.error().code(), said);
            // Both branches keep the original error code, so callers can still tell a missing npm
            // from a failed download; only the text gets a lead.
            co_return fail(npm_installed.error().code(), "Codex CLI install failed: " + said);
        }
        installed = std::move(*npm_installed);
    }
    // Runs after a new npm install as well, so both routes return the same kind of result with an
    // update status in it.
    auto freshness = [&installed, &progress, &host, &pinned] {
        return check_cli_freshness(*installed, progress, host, pinned);
    };
    co_return co_await install::blocking_section(client, freshness);
}

async::Task<Result<CodexCliInstallResult>> codex_cli_install_flow(const install::InstallClient& client,
                                                                const CodexInstallHost& host,
                                                                std::optional<std::string> pinned,
                                                                ProgressSink progress) {
    // The precheck gets a copy of the progress sink because the second stage needs it too; that
    // stage then takes the original by move.
    auto found = co_await codex_cli_precheck(client, host, progress);
    if (!found) co_return fail(std::move(found.error()));
    co_return co_await codex_cli_install_after(client, host, std::move(pinned), std::move(progress), std::move(*found));
}

// Answers from the precheck alone and starts no process itself. It is true when the write would go
// to a system program outside the user's tools folder: the existing CLI, which an update would
// replace, or else the npm that would install one. `system_program` is asked only about paths
// outside that folder.
bool cli_install_needs_administrator(const CliPrecheck& found, const CodexInstallHost& host,
                                     const std::function<bool(const std::filesystem::path&)>& system_program) {
    const std::filesystem::path& tools = host.setup.tools_folder;
    if (found.existing) return !lies_under(found.existing->path, tools) && system_program(found.existing->path);
    // Without a usable npm the user's own Node.js comes first, and its npm installs beside it.
    if (!install::probe_usable(found.node) || !install::probe_usable(found.npm)) return false;
    // Reached only with a usable npm, which is what allows its path to be read here. Moving the
    // check above below this line could read an empty optional.
    return !lies_under(*found.npm.path, tools) && system_program(*found.npm.path);
}

async::Task<Result<install::NodeInstallResult>> node_only_install_flow(const install::InstallClient& client,
                                                                     const InstallSetup& setup, ProgressSink progress) {
    // Asks for a fixed 22, whereas the CLI install passes no number and leaves the choice to
    // install_node_lts. Nothing of Codex is looked for or changed.
    co_return co_await install::install_node_lts(22, client, setup, progress);
}

}  // namespace kavex::codex
