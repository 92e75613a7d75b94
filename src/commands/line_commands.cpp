#include "commands/line_commands.hpp"

#include "account/await_try.hpp"
#include "account/credential_checks.hpp"
#include "app/events.hpp"
#include "auth/session.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "lines/lines_store.hpp"
#include "lines/probe_registry.hpp"
#include "lines/quick_check.hpp"

namespace kavex::commands {

namespace {

constexpr std::string_view kChooseKey = "请先在配置步骤选择用于线路检测的密钥";

async::Task<http::Network> line_network(app::App& app) {
    auto client = co_await app.api_client.read();
    co_return *client->network;
}

async::Task<SiteConfig> site_copy(app::App& app) {
    auto site = co_await app.site.read();
    co_return *site;
}

async::Task<lines::MeasureEnv> measure_env(app::App& app, const LineCommandEnv& env) {
    lines::MeasureEnv m;
    m.network = co_await line_network(app);
    if (env.measure) env.measure(m);
    co_return m;
}

// The "sub" of the stored sign-in record; empty whatever goes wrong.
std::string signed_in_subject(const app::App& app) {
    auto stored = vault_get(*app.vault, auth::kSessionEntry);
    if (!stored || !*stored) return {};
    auto value = json::parse_json_value((*stored)->view());
    if (!value) return {};
    auto* o = value->if_object();
    auto* sub = o ? o->find("sub") : nullptr;
    return sub && sub->is_string() ? std::string(sub->as_str()) : std::string();
}

// Forwards the active run's events to the front end; an older run's are dropped.
std::function<void(lines::LineProbeProgress)> progress_sink(std::shared_ptr<app::App> core) {
    return [core](lines::LineProbeProgress progress) {
        if (lines::apply_probe_event(*core->line_probe_state, progress))
            app::emit_app_event(*core, std::move(progress));
    };
}

async::Task<Result<lines::ProbeRunStart>> start_line_probe(const CommandCall& call, const LineCommandEnv& env) {
    auto core = call.states.core;
    app::App& app = *core;
    auto req = call.args.record<lines::StartLineProbeRequest>("req");
    CO_TRY(lines::validate_probe_duration(req.duration_seconds));
    // One copy of the site names the lines to probe and goes into the fingerprint.
    const SiteConfig site = co_await site_copy(app);
    auto selection = lines::select_probe_lines(site, req.line_ids);
    if (!selection) co_return fail(std::move(selection).error());
    if (!req.credential_ref) co_return fail(ErrorCode::API_KEY_INVALID, std::string(kChooseKey));
    KAVEX_AWAIT_TRY(key, account::resolve_credential_key(app, *req.credential_ref, env.tokens(core)));
    const std::string scope =
        lines::probe_scope_fingerprint(site.issuer, signed_in_subject(app), *req.credential_ref, site, *selection);
    if (!trim_unicode_space(req.expected_scope).empty() && req.expected_scope != scope)
        co_return fail(
            refusal_error("line-probe evidence scope changed; start again", RefusalReason::changed_meanwhile));

    auto& registry = *app.line_probe_state;
    lines::cancel_active_probe_run(registry);
    lines::prune_probe_runs(registry, true);
    lines::ProbeRunContext context;
    context.run_id = lines::new_probe_run_id();
    context.scope_fingerprint = scope;
    context.site_lines = site.lines;
    context.selected = *selection;
    context.duration_seconds = req.duration_seconds;
    context.include_catalog = req.include_catalog;
    context.key = std::move(*key);
    context.sink = progress_sink(core);
    auto first = lines::first_probe_snapshot(context.run_id, scope, req.duration_seconds, *selection,
                                             real_clock().now());
    CO_TRY(lines::register_probe_run(registry, first, context.cancel));

    lines::ProbeEnv probe;
    probe.clients = lines::http_probe_clients(co_await line_network(app));
    if (env.probe) env.probe(probe);
    auto history_failed = [core](const KavexError& e) {
        app::emit_app_event(*core, app::ErrorEvent{error_code_camel(e.code()),
                                                   "line-probe history was not saved: " + e.message()});
    };
    call.runtime.spawn(lines::probe_run_task(app.line_probe_state, std::move(context), std::move(probe),
                                             &call.runtime.blocking_pool(), std::move(history_failed)),
                       "line probe run");
    co_return lines::ProbeRunStart{first.run_id, scope, req.duration_seconds, std::move(first)};
}

Result<lines::ProbeRunCancel> cancel_line_probe(app::App& app, const std::string& run_id) {
    auto& registry = *app.line_probe_state;
    bool cancelled = false;
    {
        auto active = registry.active.lock();
        if (!active) return fail(lines::probe_lock_error());
        cancelled = **active && (**active)->run_id == run_id;
    }
    if (cancelled) lines::cancel_active_probe_run(registry);
    lines::prune_probe_runs(registry, false);
    return lines::ProbeRunCancel{run_id, cancelled, lines::find_probe_run(registry, run_id)};
}

async::Task<agents::LineSwitchEnv> switch_env(const CommandCall& call, const LineCommandEnv& env) {
    agents::LineSwitchEnv s;
    s.binding.token = env.tokens(call.states.core);
    s.binding.blocking = &call.runtime.blocking_pool();
    if (env.line_switch) env.line_switch(s);
    co_return s;
}

}  // namespace

void add_line_commands(CommandBodies& bodies, LineCommandEnv env) {
    bodies.add_task_result("measure_line_connection",
                           [env](const CommandCall& call) -> async::Task<Result<lines::LineMeasurement>> {
                               app::App& app = *call.states.core;
                               const std::string id = call.args.string("lineId");
                               std::optional<LineConfig> line;
                               {
                                   auto site = co_await app.site.read();
                                   for (const auto& l : site->lines)
                                       if (l.id == id) {
                                           line = l;
                                           break;
                                       }
                               }
                               if (!line)
                                   co_return fail(refusal_error("未知线路，请刷新后重试", RefusalReason::not_found));
                               auto m = co_await measure_env(app, env);
                               co_return co_await lines::measure_line(m, std::move(*line));
                           });
    bodies.add_task_result("measure_line_connections",
                           [env](const CommandCall& call) -> async::Task<Result<std::vector<lines::LineMeasurement>>> {
                               app::App& app = *call.states.core;
                               const SiteConfig site = co_await site_copy(app);
                               auto m = co_await measure_env(app, env);
                               co_return co_await lines::measure_lines(m, site.lines);
                           });
    bodies.add_task_result(
        "probe_lines", [env](const CommandCall& call) -> async::Task<Result<std::vector<lines::ProbeResult>>> {
            auto core = call.states.core;
            app::App& app = *core;
            auto m = co_await measure_env(app, env);
            auto client = lines::quick_check_client(m.network);
            if (!client) co_return fail(std::move(client).error());
            auto credential = call.args.opt_record<settings::CredentialRef>("credentialRef");
            if (!credential) co_return fail(ErrorCode::API_KEY_INVALID, std::string(kChooseKey));
            KAVEX_AWAIT_TRY(key, account::resolve_credential_key(app, *credential, env.tokens(core)));
            // A lines.json that cannot be read ends the call before any line is checked.
            auto loading = [] { return lines::load_lines_state(); };
            auto loaded = co_await async::run_blocking(call.runtime.blocking_pool(), loading);
            if (!loaded) co_return fail(std::move(loaded).error());
            const SiteConfig site = co_await site_copy(app);
            co_return co_await lines::quick_check_lines(m, *client, site.lines, std::move(*key),
                                                        &call.runtime.blocking_pool());
        });
    bodies.add_task_result("start_line_probe", [env](const CommandCall& call) -> async::Task<Result<lines::ProbeRunStart>> {
        co_return co_await start_line_probe(call, env);
    });
    bodies.add_task_result("get_line_probe", [](const CommandCall& call) -> async::Task<Result<lines::ProbeRunSnapshot>> {
        auto& registry = *call.states.core->line_probe_state;
        lines::prune_probe_runs(registry, false);
        auto found = lines::find_probe_run(registry, call.args.string("runId"));
        if (!found) co_return fail(refusal_error("line-probe run is no longer available", RefusalReason::not_found));
        co_return std::move(*found);
    });
    bodies.add_task_result("cancel_line_probe", [](const CommandCall& call) -> async::Task<Result<lines::ProbeRunCancel>> {
        co_return cancel_line_probe(*call.states.core, call.args.string("runId"));
    });
    bodies.add_task_result("preview_line_switch",
                           [env](const CommandCall& call) -> async::Task<Result<lines::LineSwitchPreview>> {
                               auto s = co_await switch_env(call, env);
                               co_return co_await agents::preview_line_switch(*call.states.core, s,
                                                                              call.args.string("lineId"));
                           });
    bodies.add_task_result("switch_line", [env](const CommandCall& call) -> async::Task<Result<binding::ApplyResult>> {
        auto s = co_await switch_env(call, env);
        co_return co_await agents::switch_line(*call.states.core, s, call.args.string("lineId"),
                                               call.args.string("expectedScope"));
    });
}

}  // namespace kavex::commands
