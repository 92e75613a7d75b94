#include "commands/diagnose_commands.hpp"

#include <memory>

#include "account/await_try.hpp"
#include "api/relay.hpp"
#include "app/app.hpp"
#include "app/desktop_config_refresh.hpp"
#include "app/snapshot.hpp"
#include "codex/cli_detection.hpp"
#include "codex/desktop_app.hpp"
#include "commands/save_export.hpp"
#include "commands/tool_commands.hpp"
#include "core/json/codec.hpp"
#include "core/paths.hpp"
#include "diagnose/connection_report.hpp"
#include "diagnose/final_diagnostics.hpp"
#include "diagnose/read_guards.hpp"
#include "diagnose/recovery.hpp"
#include "diagnose/support_report.hpp"
#include "diagnose/user_environment.hpp"

namespace kavex::commands {

namespace {

namespace asio = boost::asio;
using Env = std::shared_ptr<const DiagnoseCommandEnv>;

// The report as of now: one snapshot, the agents view (left out when it
// cannot be built) and the Codex processes running at this moment.
async::Task<Result<std::string>> support_report(std::shared_ptr<app::App> core, Env env, asio::thread_pool& pool) {
    app::Snapshot snapshot = co_await app::build_snapshot(*core, pool);
    diagnose::SupportReportInputs in;
    in.generated_at = real_clock().now();
    in.app_version = snapshot.version;
    in.signed_in = snapshot.signed_in;
    in.vault_backend = snapshot.vault_backend;
    in.settings = std::move(snapshot.settings);
    in.desktop_config = std::move(snapshot.desktop_config);
    auto view = co_await agents::build_agents_view(*core, env->view, pool, false);
    if (view) {
        if (auto value = json::to_value(*view)) in.agents = std::move(*value);
    }
    auto list = [&env] { return migrate::running_codex_processes(env->processes); };
    in.codex_processes = co_await async::run_blocking(pool, list);
    co_return diagnose::build_support_report(in);
}

// ---------------------------------------------------------------------------
// The one-click recovery

async::Task<diagnose::CodexRecoveryEnv> recovery_env(app::App& app, const DiagnoseCommandEnv& env,
                                                     asio::thread_pool& pool) {
    diagnose::CodexRecoveryEnv out;
    out.recovery.data_dir = data_dir();
    out.recovery.tls = env.tls;
    out.recovery.chain = env.chain;
    out.recovery.blocking = &pool;
    out.recovery.broadcast = env.broadcast;
    out.processes = env.processes;
    {
        auto site = co_await app.site.read();
        out.site_id = site->site_id;
    }
    co_return out;
}

async::Task<Result<diagnose::CodexRecoveryState>> recovery_scan(std::shared_ptr<app::App> core, Env env,
                                                                asio::thread_pool& pool) {
    auto operation = co_await core->operation_lock.lock();
    auto recovery = co_await recovery_env(*core, *env, pool);
    auto resolve = [] { return diagnose::resolve_recovery_codex_home(); };
    auto home = co_await async::run_blocking(pool, resolve);
    if (!home) co_return fail(std::move(home).error());
    auto scanned = co_await diagnose::scan_codex_recovery(std::move(*home), std::move(recovery));
    if (!scanned) co_return fail(std::move(scanned).error());
    co_return std::move(scanned->state);
}

async::Task<Result<diagnose::CodexRecoveryState>> recovery_run(std::shared_ptr<app::App> core, Env env,
                                                               asio::thread_pool& pool, std::string token) {
    auto operation = co_await core->operation_lock.lock();
    auto recovery = co_await recovery_env(*core, *env, pool);
    co_return co_await diagnose::run_codex_recovery(std::move(token), std::move(recovery));
}

async::Task<Result<diagnose::CodexRecoveryState>> recovery_restore(std::shared_ptr<app::App> core, Env env,
                                                                   asio::thread_pool& pool, std::string id) {
    auto operation = co_await core->operation_lock.lock();
    auto recovery = co_await recovery_env(*core, *env, pool);
    co_return co_await diagnose::restore_codex_recovery(std::move(id), std::move(recovery));
}

async::Task<Result<diagnose::RecoveryReopenResult>> recovery_reopen(std::shared_ptr<app::App> core, Env env,
                                                                    asio::thread_pool& pool) {
    auto operation = co_await core->operation_lock.lock();
    diagnose::CodexRecoveryEnv recovery;
    recovery.recovery.data_dir = data_dir();
    recovery.recovery.blocking = &pool;
    recovery.processes = env->processes;
    std::function<async::Task<Status>()> launch = [env, &pool]() -> async::Task<Status> {
        co_return co_await open_codex(*env->install, env->launch, pool);
    };
    co_return co_await diagnose::reopen_codex(std::move(recovery), std::move(launch));
}

// ---------------------------------------------------------------------------
// The final diagnostics

// Codex as its user has it: the desktop app where it can exist, else the CLI.
async::Task<clients::Detection> detect_codex(const DiagnoseCommandEnv& env, asio::thread_pool& pool) {
    if (env.detect_codex) co_return co_await async::run_blocking(pool, env.detect_codex);
    const install::ToolHost tools = env.view.tools;
    auto look = [&tools] { return codex::codex_desktop_available(tools); };
    if (co_await async::run_blocking(pool, look)) {
        codex::DesktopHost desktop;
        desktop.tools = tools;
        desktop.pool = &pool;
        desktop.network.executor = co_await asio::this_coro::executor;
        desktop.query_limit = env.view.desktop_query_limit;
        co_return co_await codex::detect_codex_desktop_app(desktop);
    }
    codex::CodexCliHost cli;
    cli.tools = tools;
    auto detect = [&cli] { return codex::detect_codex_cli(cli); };
    co_return co_await async::run_blocking(pool, detect);
}

// The key the lines are checked with: the one Codex's binding saved, or
// without a Codex entry the program's own CLI key.
async::Task<Result<SecretString>> diagnostics_key(app::App& app, asio::thread_pool& pool) {
    std::optional<settings::AgentState> entry;
    {
        auto s = co_await app.settings.read();
        if (auto it = s->agents.find("codex"); it != s->agents.end()) entry = it->second;
    }
    if (!entry) {
        auto read = [&app] { return app::read_cli_key(app); };
        auto key = co_await async::run_blocking(pool, read);
        if (!key) co_return fail(ErrorCode::API_KEY_INVALID, std::string(kNoDiagnosticsKey));
        co_return std::move(*key);
    }
    if (entry->applied_binding && entry->applied_binding->credential_ref.source == "local_provider")
        co_return fail(refusal_error(kLocalProviderNotDiagnosed, RefusalReason::unsupported));
    auto load = [&app, &entry] { return diagnose::load_tool_credential(*app.vault, entry->applied_binding); };
    co_return co_await async::run_blocking(pool, load);
}

// The line's client: the App's platform client rebased on the line, copied under its read lock.
async::Task<api::ApiClient> line_client(app::App& app, const std::string& base_url) {
    auto held = co_await app.api_client.read();
    co_return api::with_relay_base_url(*held, base_url);
}

struct Diagnosed {
    diagnose::FinalDiagnostics result;
    SecretString key;
};

async::Task<Result<Diagnosed>> run_codex_final_diagnostics(std::shared_ptr<app::App> core, Env env,
                                                           asio::thread_pool& pool) {
    app::App& app = *core;
    KAVEX_AWAIT_TRY(key, diagnostics_key(app, pool));
    settings::Settings settings;
    {
        auto s = co_await app.settings.read();
        settings = *s;
    }
    SiteConfig site;
    {
        auto held = co_await app.site.read();
        site = *held;
    }
    diagnose::FinalDiagnosticsInputs in;
    if (auto it = settings.agents.find("codex"); it != settings.agents.end()) in.binding = it->second.applied_binding;
    in.site_lines = site.lines;
    KAVEX_AWAIT_TRY(provider, app::inspect_codex_provider_config(app, pool));
    in.provider_id = std::move(*provider);
    in.model = diagnose::resolve_diagnostic_model(std::nullopt, settings, site);
    auto read_files = [&in, &settings]() -> Status {
        in.config = TRY(codex::inspect_codex_connection(in.provider_id, settings.relay_base_url));
        in.auth = TRY(codex::read_codex_auth_json());
        return {};
    };
    if (auto read = co_await async::run_blocking(pool, read_files); !read) co_return fail(std::move(read).error());
    in.codex = co_await detect_codex(*env, pool);

    diagnose::LineRequests requests;
    requests.models = [core](std::string base, SecretString k) -> async::Task<Result<std::vector<std::string>>> {
        api::ApiClient client = co_await line_client(*core, base);
        co_return co_await api::fetch_relay_model_list(client, std::move(k));
    };
    requests.responses = [core](std::string base, SecretString k, std::string model) -> async::Task<Status> {
        api::ApiClient client = co_await line_client(*core, base);
        co_return co_await api::verify_relay_responses(client, std::move(k), std::move(model));
    };
    Diagnosed out;
    out.key = *key;
    out.result = co_await diagnose::run_final_diagnostics(std::move(in), std::move(requests), std::move(*key));
    co_return out;
}

async::Task<Result<diagnose::FinalDiagnostics>> final_diagnostics(std::shared_ptr<app::App> core, Env env,
                                                                  asio::thread_pool& pool) {
    auto run = co_await run_codex_final_diagnostics(std::move(core), std::move(env), pool);
    if (!run) co_return fail(std::move(run).error());
    co_return std::move(run->result);
}

async::Task<Result<diagnose::FinalDiagnostics>> final_diagnostics_retry(std::shared_ptr<app::App> core, Env env,
                                                                        asio::thread_pool& pool,
                                                                        std::string expected_line_id,
                                                                        settings::AppliedBinding expected_binding) {
    app::App& app = *core;
    auto operation = co_await app.operation_lock.lock();
    KAVEX_AWAIT_TRY(refreshed, app::refresh_published_desktop_config(app, false, &pool));
    std::optional<settings::AppliedBinding> current;
    {
        auto s = co_await app.settings.read();
        if (auto it = s->agents.find("codex"); it != s->agents.end()) current = it->second.applied_binding;
    }
    CO_TRY(diagnose::ensure_binding_unchanged(current, expected_binding));
    KAVEX_AWAIT_TRY(first, run_codex_final_diagnostics(core, env, pool));
    const diagnose::FinalDiagnostics& seen = first->result;
    if (seen.ok || !seen.codex.installed || (!seen.auth.has_api_key && !seen.config.provider_has_bearer))
        co_return std::move(first->result);
    if (!seen.recommendation) co_return fail(refusal_error(kNoRecommendation, RefusalReason::changed_meanwhile));
    CO_TRY(diagnose::ensure_recommendation_unchanged(seen.recommendation->line_id, expected_line_id));
    std::optional<LineConfig> line;
    {
        auto site = co_await app.site.read();
        for (const auto& l : site->lines)
            if (l.id == seen.recommendation->line_id &&
                diagnose::normalize_line_base_url(l.base_url) == seen.recommendation->base_url)
                line = l;
    }
    if (!line) co_return fail(internal_error("diagnostic recommendation is not a configured line"));

    agents::LineSwitchEnv switching;
    switching.binding.token = env->tokens(core);
    switching.binding.blocking = &pool;
    if (env->line_switch) env->line_switch(switching);
    KAVEX_AWAIT_TRY(switched, agents::switch_tools_to_line(app, switching, "codex", line->id));
    if (switched->status != "success") {
        if (switched->error) co_return fail(std::move(*switched->error));
        co_return fail(ErrorCode::API_ERROR, "线路重试未完成");
    }
    KAVEX_AWAIT_TRY(second, run_codex_final_diagnostics(core, env, pool));
    second->result.recommended_retry_applied = true;
    second->result.report = diagnose::build_final_diagnostics_report(second->result, second->key.view());
    co_return std::move(second->result);
}

}  // namespace

void add_diagnose_commands(CommandBodies& bodies, DiagnoseCommandEnv env) {
    auto shared = std::make_shared<const DiagnoseCommandEnv>(std::move(env));
    bodies.add_task_result("codex_connection_check",
                           [shared](const CommandCall& call) -> async::Task<Result<diagnose::CodexConnectionReport>> {
                               diagnose::RecoveryEnv recovery;
                               recovery.data_dir = data_dir();
                               recovery.tls = shared->tls;
                               recovery.chain = shared->chain;
                               recovery.blocking = &call.runtime.blocking_pool();
                               co_return co_await diagnose::codex_connection_report(std::move(recovery));
                           });
    bodies.add_task_result("codex_recovery_scan", [shared](const CommandCall& call) {
        return recovery_scan(call.states.core, shared, call.runtime.blocking_pool());
    });
    bodies.add_task_result("codex_recovery_run", [shared](const CommandCall& call) {
        return recovery_run(call.states.core, shared, call.runtime.blocking_pool(), call.args.string("scanToken"));
    });
    bodies.add_task_result("codex_recovery_restore", [shared](const CommandCall& call) {
        return recovery_restore(call.states.core, shared, call.runtime.blocking_pool(), call.args.string("backupId"));
    });
    bodies.add_task_result("codex_recovery_reopen", [shared](const CommandCall& call) {
        return recovery_reopen(call.states.core, shared, call.runtime.blocking_pool());
    });
    bodies.add_task_result("codex_final_diagnostics", [shared](const CommandCall& call) {
        return final_diagnostics(call.states.core, shared, call.runtime.blocking_pool());
    });
    bodies.add_task_result("codex_final_diagnostics_retry", [shared](const CommandCall& call) {
        return final_diagnostics_retry(call.states.core, shared, call.runtime.blocking_pool(),
                                       call.args.string("expectedLineId"),
                                       call.args.record<settings::AppliedBinding>("expectedBinding"));
    });
    bodies.add_task_result("support_report", [shared](const CommandCall& call) {
        return support_report(call.states.core, shared, call.runtime.blocking_pool());
    });
    bodies.add_task_result(
        "export_support_report",
        [shared](const CommandCall& call) -> async::Task<Result<std::optional<std::string>>> {
            auto report = co_await support_report(call.states.core, shared, call.runtime.blocking_pool());
            if (!report) co_return std::unexpected(std::move(report).error());
            const shell::AppHandle* app = call.states.app;
            // The report is complete before the dialog opens; the wait for the
            // user holds a pool thread, never the runtime.
            auto save = [app, text = std::move(*report)] {
                return save_through_dialog(app, {"导出脱敏诊断报告", "Kavex-diagnostics.txt", "文本报告", {"txt"}}, text);
            };
            co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(save));
        });
}

}  // namespace kavex::commands
