#include "commands/migration_commands.hpp"

#include "app/app.hpp"
#include "codex/provider_settings.hpp"
#include "core/paths.hpp"
#include "migrate/migration_scan.hpp"
#include "migrate/provider_migration.hpp"

namespace kavex::commands {

namespace {

using HomeFn = std::function<std::filesystem::path()>;

migrate::MigrationEnv migration_env(const MigrationCommandEnv& env) {
    migrate::MigrationEnv out;
    out.processes = env.processes;
    return out;
}

}  // namespace

void add_migration_commands(CommandBodies& bodies, MigrationCommandEnv env) {
    if (!env.codex_home) env.codex_home = [] { return codex_home(); };
    bodies.add_task_result("migrate_scan", [env](const CommandCall& call) -> async::Task<Result<migrate::MigrationScan>> {
        auto core = call.states.core;
        auto target = co_await codex::load_codex_provider_settings(*core);
        if (!target) co_return fail(std::move(target).error());
        auto work = [env, target = std::move(*target)]() -> Result<migrate::MigrationScan> {
            return migrate::scan_provider_migration(env.codex_home(), target, env.processes);
        };
        co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
    });
    bodies.add_task_result(
        "migrate_run", [env](const CommandCall& call) -> async::Task<Result<migrate::MigrationRunResult>> {
            const bool rewrite = call.args.boolean("rewriteJsonl");
            const bool dry_run = call.args.boolean("dryRun");
            // Checked before the lock is waited for: this command only previews.
            if (!dry_run) co_return fail(refusal_error(kMigrateRunNeedsPreview, RefusalReason::step_first));
            auto core = call.states.core;
            auto operation = co_await core->operation_lock.lock();
            auto target = co_await codex::load_codex_provider_settings(*core);
            if (!target) co_return fail(std::move(target).error());
            auto work = [env, target = std::move(*target), rewrite, dry_run]() -> Result<migrate::MigrationRunResult> {
                const migrate::MigrationParams params{env.codex_home(), target, rewrite, dry_run};
                return migrate::run_result(TRY(migrate::run_provider_migration(params, migration_env(env))));
            };
            co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
        });
    bodies.add_task_result("migrate_restore", [env](const CommandCall& call) -> async::Task<Result<std::uint64_t>> {
        std::string dir = call.args.string("dir");
        auto core = call.states.core;
        auto operation = co_await core->operation_lock.lock();
        auto work = [env, dir = std::move(dir)]() -> Result<std::uint64_t> {
            return migrate::restore_provider_migration(env.codex_home(), std::filesystem::path(dir), migration_env(env));
        };
        co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
    });
}

}  // namespace kavex::commands
