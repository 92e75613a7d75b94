#include "commands/diagnose_commands.hpp"

#include <memory>

#include "app/app.hpp"
#include "app/snapshot.hpp"
#include "commands/save_export.hpp"
#include "core/json/codec.hpp"
#include "core/paths.hpp"
#include "diagnose/connection_report.hpp"
#include "diagnose/support_report.hpp"

namespace kavex::commands {

namespace {

// The report as of now: one snapshot, the agents view (left out when it
// cannot be built) and the Codex processes running at this moment.
async::Task<Result<std::string>> support_report(std::shared_ptr<app::App> core,
                                                std::shared_ptr<const DiagnoseCommandEnv> env,
                                                async::asio::thread_pool& pool) {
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
