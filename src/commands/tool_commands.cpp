/*
 * Binds command names to coroutines that detect, install, launch and stop coding tools. A handler
 * copies what it needs out of the call and starts a coroutine, whose by-value shared pointers keep
 * the App and the host descriptions alive across suspensions. Blocking probes, installs and starts
 * go to the thread pool, and the coroutine awaits them before its locals go away, so the small
 * lambdas can borrow those locals by reference. install_codex, install_claude and launch_agent
 * each hold the App's operation lock to the end, so none of the three overlaps another; stopping
 * processes does not take it here.
 */
#include "commands/tool_commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agents/claude_detect.hpp"
#include "agents/connection_modes.hpp"
#include "app/app.hpp"
#include "codex/cli_detection.hpp"
#include "codex/user_path.hpp"
#include "core/paths.hpp"
#include "diagnose/launch_target.hpp"
#include "install/tool_environment.hpp"

namespace kavex::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// The sink owns a share of the App, so a progress report that arrives late still has a live App to
// emit on.
install::ProgressSink events_of(std::shared_ptr<app::App> core) {
    return [core](const install::InstallProgress& p) {
        app::emit_app_event(*core, app::InstallProgress{p.stage, p.downloaded, p.total});
    };
}

// The desktop host of one run: the command's pool and executor.
codex::DesktopHost desktop_host(const agents::AgentInstallEnv& env, asio::thread_pool& pool,
                                const asio::any_io_executor& executor) {
    // Works on a copy, because the environment is shared and const. The executor is set after the
    // network is assigned; the other way round, the assignment would overwrite it. The pool is
    // held as a raw pointer, so it must outlive the returned host.
    codex::DesktopHost host = env.desktop;
    host.pool = &pool;
    host.network = env.network;
    host.network.executor = executor;
    return host;
}

KavexError task_failed(const std::exception_ptr& e) { return internal_error(async::exception_text(e)); }

// The CLI comes first and is required: its failure ends the command. The desktop app comes second,
// and an install of it that ends without success is still returned as a value, with the outcome in
// `reply.desktop`, so a caller has to look there and not only at the Result.
async::Task<Result<install::CodexSetupResult>> install_codex(std::shared_ptr<app::App> core,
                                                            std::shared_ptr<const agents::AgentInstallEnv> env,
                                                            asio::thread_pool& pool) {
    // Held in the coroutine frame across every suspension below. Locals die in reverse order, so
    // `changes` is destroyed while the lock is still held.
    auto operation = co_await core->operation_lock.lock();
    const agents::AgentEnvironmentChange changes;
    const install::ProgressSink progress = events_of(core);
    std::string pinned;
    std::optional<std::string> site_installer_url;
    {
        // Both settings are copied inside this block so the read guard is released before the long
        // install starts; keeping it would hold the site state for the whole download.
        auto site = co_await core->site.read();
        pinned = site->codex_pinned_version;
        site_installer_url = site->codex_desktop_windows_installer_url;
    }
    auto cli = co_await agents::install_codex_cli(*env, pool, pinned, progress);
    if (!cli) co_return fail(std::move(cli.error()));

    const codex::DesktopHost desktop = desktop_host(*env, pool, co_await asio::this_coro::executor);
    // Where the desktop app cannot exist the CLI is the whole of Codex: no
    // store to hand over to, and nothing to wait for.
    const install::ToolHost* tools = &desktop.tools;
    auto look = [tools] { return codex::codex_desktop_available(*tools); };
    const bool desktop_available = co_await async::run_blocking(pool, std::move(look));
    if (!desktop_available) {
        install::CodexSetupResult cli_only;
        // Path and version are copied before `*cli` is moved from two lines down.
        // `cli_only.desktop` keeps its default here.
        cli_only.path = cli->install.path;
        cli_only.version = cli->install.version;
        cli_only.source = "Codex CLI";
        cli_only.cli = std::move(*cli);
        co_return cli_only;
    }
    install::report(progress, "desktop-checking");
    auto detected = co_await codex::detect_codex_desktop_app(desktop);
    install::CodexSetupResult reply;
    reply.cli = std::move(*cli);
    if (detected.installed) {
        // An installed app whose path or version could not be read is reported with empty text and
        // not as an error.
        reply.path = detected.path.value_or("");
        reply.version = detected.version.value_or("");
        reply.source = "existing Codex App";
        reply.desktop = install::DesktopInstallResult{true, "existing installation", false, false};
        co_return reply;
    }
    const std::string url = codex::choose_desktop_installer_url(
        install::process_env_text(env->codex_host().setup.tools, "CODEX_SETUP_CODEX_DESKTOP_MSIX_URL"),
        site_installer_url);
    auto desktop_result = co_await codex::install_codex_desktop_app(desktop, url, progress);
    if (desktop_result.installed) {
        // The app is detected again because path and version are taken from a detection, and the
        // earlier one found nothing installed. When the install did not succeed, both fields keep
        // their defaults.
        auto after = co_await codex::detect_codex_desktop_app(desktop);
        reply.path = after.path.value_or("");
        reply.version = after.version.value_or("");
    }
    // Read before the move on the next statement takes `desktop_result` apart.
    reply.source = desktop_result.source;
    reply.desktop = std::move(desktop_result);
    co_return reply;
}

// Node.js and npm probed side by side on the pool.
async::Task<std::pair<install::ToolProbe, install::ToolProbe>> probe_node_and_npm(asio::thread_pool& pool,
                                                                                 const install::ToolHost& tools) {
    // Both jobs borrow `tools`, so the caller's object has to stay alive until this task is
    // finished.
    auto node = [&tools] { return install::probe_node(tools); };
    auto npm = [&tools] { return install::probe_npm(tools); };
    auto both = async::run_blocking(pool, node) && async::run_blocking(pool, npm);
    // The results come in operand order, Node.js first and npm second; callers rely on that order
    // in the returned pair.
    auto [n, m] = co_await async::on_one_strand(std::move(both));
    co_return std::pair{std::move(n), std::move(m)};
}

// Goes from cheap to costly: an existing install is returned at once, then Node.js and npm are
// probed and installed if needed, then Claude Code is installed through npm, and last the result
// is recorded and the user PATH updated. Each step returns early on failure, so a later step can
// count on the earlier ones.
async::Task<Result<install::CodexInstallResult>> install_claude(std::shared_ptr<app::App> core,
                                                               std::shared_ptr<const agents::AgentInstallEnv> env,
                                                               asio::thread_pool& pool) {
    auto operation = co_await core->operation_lock.lock();
    const agents::AgentEnvironmentChange changes;
    const install::ProgressSink progress = events_of(core);
    install::report(progress, "checking");
    const install::ToolHost tools = env->claude.tools;
    auto detect = [&tools] { return agents::detect_claude_code(tools); };
    clients::Detection found;
    // An exception from the pool job is turned into a failed Result here, so the caller sees one
    // kind of error.
    try {
        found = co_await async::run_blocking(pool, detect);
    } catch (...) {
        co_return fail(task_failed(std::current_exception()));
    }
    // All three are required. A detection that says installed but lacks a path or a version falls
    // through to a fresh install, since the reply needs both values.
    if (found.installed && found.path && found.version) {
        install::CodexInstallResult existing{fs::path(*found.path), *found.version, "existing installation",
                                             std::nullopt};
        // The PATH is touched only for an install under bin_dir(); one found elsewhere is returned
        // as it is. If the PATH step fails, the command fails even though the tool is present.
        if (agents::lies_under(existing.path, bin_dir())) {
            auto add = []() -> Status {
                auto manifest = TRY(clients::load_manifest());
                TRY(codex::add_codex_to_user_path(manifest));
                return {};
            };
            if (auto added = co_await async::run_blocking(pool, add); !added) co_return fail(std::move(added.error()));
        }
        co_return existing;
    }

    std::pair<install::ToolProbe, install::ToolProbe> probes;
    try {
        probes = co_await probe_node_and_npm(pool, tools);
    } catch (...) {
        co_return fail(task_failed(std::current_exception()));
    }
    // `first` is Node.js and `second` is npm, and either one is enough to trigger the install: a
    // recent Node.js with an unusable npm goes through it just like a missing Node.js.
    if (!install::has_node_22_or_newer(probes.first) || !install::probe_usable(probes.second)) {
        install::report(progress, "node-install");
        auto node = co_await agents::install_node_22(*env, pool, progress);
        if (!node) co_return fail(std::move(node.error()));
        // A step that ran without error can still leave Node.js unready. With `ok` true and
        // `manual_handoff` true, for example, the user has work left, so the command stops with
        // NODE_INSTALL_REQUIRED and passes on the detail text.
        if (!node->ok || node->manual_handoff) co_return fail(ErrorCode::NODE_INSTALL_REQUIRED, node->detail);
    }
    const agents::ClaudeInstallHost claude = env->claude;
    auto npm_step = [&progress, &claude] { return agents::install_claude_code_npm(progress, claude); };
    // Result needs a value before the try block. This one does not reach the caller: the await
    // either replaces it or throws into the catch, which returns.
    Result<install::CodexInstallResult> installed = fail(ErrorCode::INTERNAL, "the install did not run");
    try {
        installed = co_await async::run_blocking(pool, npm_step);
    } catch (...) {
        co_return fail(task_failed(std::current_exception()));
    }
    if (!installed) co_return installed;
    const install::CodexInstallResult result = *installed;
    // The install path is put into the manifest before the PATH step. If that step fails, the
    // manifest is saved here so the record of the finished install is kept; the outcome of the
    // save is dropped, and the PATH error is the one returned.
    auto record = [&result]() -> Status {
        auto manifest = TRY(clients::load_manifest());
        agents::record_install_path(manifest, result, bin_dir());
        auto added = codex::add_codex_to_user_path(manifest);
        if (!added) {
            (void)clients::save_manifest(manifest);
            return fail(std::move(added.error()));
        }
        return {};
    };
    if (auto recorded = co_await async::run_blocking(pool, record); !recorded) co_return fail(std::move(recorded.error()));
    co_return result;
}

// Checks the saved connection twice, before and after detection, and holds the operation lock
// throughout so an install cannot run in between.
async::Task<Status> launch_agent(std::shared_ptr<app::App> core, std::shared_ptr<const agents::AgentInstallEnv> env,
                                 agents::LaunchHost launch, std::string agent, asio::thread_pool& pool) {
    // Parsed before the lock is taken, so an unknown name fails without waiting for a running
    // install. The parsed value serves as a check; the branch below compares the text.
    auto target = diagnose::parse_launch_target(agent);
    if (!target) co_return fail(std::move(target).error());
    auto operation = co_await core->operation_lock.lock();
    // Only a tool whose files still carry the saved connection is started:
    // a hand-edited or unconnected tool would run against something else.
    agents::ModeEnv check;
    check.blocking = &pool;
    if (auto saved = co_await agents::inspect_tool_connection_state(*core, check, agent); !saved)
        co_return fail(std::move(saved).error());
    // The files may have been changed while the detection ran.
    std::function<async::Task<Status>()> recheck = [core, check, agent]() -> async::Task<Status> {
        co_return co_await agents::inspect_tool_connection_state(*core, check, agent);
    };
    // `recheck` is moved away in this branch, which is fine because the branch returns and the
    // later use belongs to the Claude path.
    if (agent == "codex") {
        auto opened = open_codex(*env, launch, pool, std::move(recheck));
        co_return co_await std::move(opened);
    }
    const install::ToolHost tools = env->claude.tools;
    auto detect = [&tools] { return agents::detect_claude_code(tools); };
    clients::Detection detection;
    try {
        detection = co_await async::run_blocking(pool, detect);
    } catch (...) {
        // The exception text is left out on purpose of the reply's shape: the caller gets a
        // refusal marked system_unavailable, unlike a failed start below, which is an internal
        // error with the text.
        co_return fail(refusal_error("Claude Code 检测未完成", RefusalReason::system_unavailable));
    }
    if (auto saved = co_await recheck(); !saved) co_return fail(std::move(saved).error());
    // The detection is handed over without a look at its `installed` flag, so the Status of
    // launch_detected_tool is the answer for a tool that was not found.
    auto start = [&detection, &launch] { return agents::launch_detected_tool(detection, launch); };
    try {
        co_return co_await async::run_blocking(pool, start);
    } catch (...) {
        co_return fail(ErrorCode::INTERNAL, "工具启动任务未完成：" + async::exception_text(std::current_exception()));
    }
}

// The App and the hosts are kept alive by the task itself.
async::Task<Result<agents::AgentsView>> view_agents(std::shared_ptr<app::App> core,
                                                    std::shared_ptr<const agents::AgentsViewEnv> env,
                                                    asio::thread_pool& pool, bool force) {
    // The callee takes plain references, so this frame must stay suspended around it; awaiting
    // here, and not passing the callee's task on, is what keeps the shared pointers in place.
    co_return co_await agents::build_agents_view(*core, *env, pool, force);
}

async::Task<Result<std::vector<agents::ClientDetection>>> view_clients(std::shared_ptr<app::App> core,
                                                                       std::shared_ptr<const agents::ClientHosts> hosts,
                                                                       asio::thread_pool& pool, bool force) {
    co_return co_await agents::additional_clients_view(*core, *hosts, pool, force);
}

async::Task<Result<clients::Detection>> install_client(std::shared_ptr<app::App> core,
                                                       std::shared_ptr<const agents::AgentInstallEnv> install,
                                                       std::shared_ptr<const agents::ClientHosts> hosts,
                                                       asio::thread_pool& pool, std::string tool) {
    co_return co_await agents::additional_client_install(*core, *install, *hosts, pool, std::move(tool),
                                                         events_of(core));
}

async::Task<Status> launch_client(std::shared_ptr<app::App> core, std::shared_ptr<const agents::ClientHosts> hosts,
                                  std::shared_ptr<const agents::LaunchHost> launch, asio::thread_pool& pool,
                                  std::string tool) {
    co_return co_await agents::additional_client_launch(*core, *hosts, *launch, pool, std::move(tool));
}

async::Task<Result<agents::StopProcessesResult>> stop_client_processes(shell::ProcessControl control,
                                                                       std::string target, asio::thread_pool& pool) {
    // The match is exact and case-sensitive: "codex" passes, "Codex" is refused before any process
    // is looked at.
    if (target != "codex" && target != "claude")
        co_return fail(refusal_error(kUnknownProcessTarget, RefusalReason::unsupported));
    const fs::path home = home_dir();
    auto stop = [&] { return shell::stop_matching_client_processes(target, home, control); };
    shell::StopCounts counts;
    try {
        counts = co_await async::run_blocking(pool, stop);
    } catch (...) {
        co_return fail(ErrorCode::INTERNAL, "客户端进程关闭任务未完成。");
    }
    // Processes that could not be stopped do not make the command fail. With 3 stopped and 1
    // failed, the reply is a success carrying both counts.
    co_return agents::StopProcessesResult{target, counts.stopped, counts.failed};
}

}  // namespace

// Takes no operation lock; launch_agent calls it with the lock already held. `env` and `launch`
// are references, so the caller must keep both alive until the task ends.
async::Task<Status> open_codex(const agents::AgentInstallEnv& env, const agents::LaunchHost& launch,
                               asio::thread_pool& pool, std::function<async::Task<Status>()> before_start) {
    const codex::DesktopHost desktop = desktop_host(env, pool, co_await asio::this_coro::executor);
    const install::ToolHost* desktop_tools = &desktop.tools;
    auto look = [desktop_tools] { return codex::codex_desktop_available(*desktop_tools); };
    // This branch returns before `before_start` is reached; the callback belongs to the CLI path.
    if (co_await async::run_blocking(pool, std::move(look)))
        co_return co_await agents::launch_codex_desktop_app(desktop, launch);
    // Where the desktop app cannot exist, Codex is its CLI, opened in a terminal.
    const codex::CodexCliHost cli = env.codex_host().updater.cli;
    auto detect = [&cli] { return codex::detect_codex_cli(cli); };
    clients::Detection detection;
    try {
        detection = co_await async::run_blocking(pool, detect);
    } catch (...) {
        co_return fail(refusal_error("Codex CLI 检测未完成", RefusalReason::system_unavailable));
    }
    // Placed after detection, which can take a while, so the check reflects the state just before
    // the start. An empty function skips it.
    if (before_start) {
        if (auto ready = co_await before_start(); !ready) co_return fail(std::move(ready).error());
    }
    auto start = [&detection, &launch] { return agents::launch_codex_cli(detection, launch); };
    try {
        co_return co_await async::run_blocking(pool, start);
    } catch (...) {
        co_return fail(ErrorCode::INTERNAL, "工具启动任务未完成：" + async::exception_text(std::current_exception()));
    }
}

// The handlers outlive this call, so they capture shared or copied hosts and nothing that refers
// to `env`.
void add_tool_commands(CommandBodies& bodies, ToolCommandEnv env) {
    auto install = env.install;
    auto view = std::make_shared<const agents::AgentsViewEnv>(env.view);
    auto clients = std::make_shared<const agents::ClientHosts>(env.clients);
    // This copy has to be made before `env.launch` is moved into the launch_agent handler at the
    // end.
    auto launch_host = std::make_shared<const agents::LaunchHost>(env.launch);
    bodies.add_task_result("agents_view", [view](const CommandCall& call) {
        return view_agents(call.states.core, view, call.runtime.blocking_pool(),
                           call.args.opt_bool("forceRefresh").value_or(false));
    });
    bodies.add_task_result("additional_clients_view", [clients](const CommandCall& call) {
        return view_clients(call.states.core, clients, call.runtime.blocking_pool(), call.args.boolean("force"));
    });
    bodies.add_task_result("additional_client_install", [install, clients](const CommandCall& call) {
        return install_client(call.states.core, install, clients, call.runtime.blocking_pool(),
                              call.args.string("tool"));
    });
    bodies.add_task_result("additional_client_launch", [clients, launch_host](const CommandCall& call) {
        return launch_client(call.states.core, clients, launch_host, call.runtime.blocking_pool(),
                             call.args.string("tool"));
    });
    bodies.add_task_result("stop_client_processes", [control = env.processes](const CommandCall& call) {
        return stop_client_processes(control, call.args.string("target"), call.runtime.blocking_pool());
    });
    bodies.add_task_result("install_codex", [install](const CommandCall& call) {
        return install_codex(call.states.core, install, call.runtime.blocking_pool());
    });
    bodies.add_task_result("install_claude", [install](const CommandCall& call) {
        return install_claude(call.states.core, install, call.runtime.blocking_pool());
    });
    // The handler keeps its own LaunchHost and copies it into each task, so repeated launches do
    // not share one.
    bodies.add_task_result("launch_agent", [install, launch = std::move(env.launch)](const CommandCall& call) {
        return launch_agent(call.states.core, install, launch, call.args.string("agent"), call.runtime.blocking_pool());
    });
}

}  // namespace kavex::commands
