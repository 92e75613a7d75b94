#include "commands/repair_commands.hpp"

#include "agents/connection_modes.hpp"
#include "agents/tool_config.hpp"
#include "app/app.hpp"
#include "codex/way_back.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "repair/chat_repair.hpp"
#include "repair/legacy_repair.hpp"

#include <spdlog/spdlog.h>

namespace kavex::commands {

namespace {

using repair::ChatRepairEnv;
using repair::LegacyRepairContext;
using repair::LegacyRepairEnv;
namespace asio = boost::asio;

std::filesystem::path home_of(const RepairCommandEnv& env) { return env.codex_home ? env.codex_home() : codex_home(); }

// Runs the work under the operation lock on the pool; a task that ended
// without a result becomes the lost-task error, and its effects stay.
template <class T, class Work>
async::Task<Result<T>> under_operation_lock(std::shared_ptr<app::App> core,
                                            std::shared_ptr<const RepairCommandEnv> env,
                                            async::asio::thread_pool& pool, Work work) {
    auto operation = co_await core->operation_lock.lock();
    std::string site;
    {
        auto config = co_await core->site.read();
        site = config->site_id;
    }
    auto body = [env, site, work = std::move(work)]() -> Result<T> {
        ChatRepairEnv repair_env;
        repair_env.codex_home = home_of(*env);
        repair_env.site_id = site;
        repair_env.processes = env->processes;
        return work(repair_env);
    };
    try {
        co_return co_await async::run_blocking(pool, std::move(body));
    } catch (...) {
        co_return fail(ErrorCode::INTERNAL, std::string(kChatRepairTaskLost));
    }
}

// The Codex binding the assistant verified, as the legacy repair writes with
// it; refused before anything of the Codex home is read.
async::Task<Result<LegacyRepairContext>> resolve_legacy_repair_target(app::App& app, asio::thread_pool& pool) {
    agents::ModeEnv check;
    check.blocking = &pool;
    if (auto saved = co_await agents::inspect_tool_connection_state(app, check, "codex"); !saved)
        co_return fail(std::move(saved).error());
    // The settings again: they may have changed since the check read them.
    settings::AppliedBinding binding;
    {
        auto s = co_await app.settings.read();
        auto it = s->agents.find("codex");
        if (it == s->agents.end() || !it->second.connected)
            co_return fail(refusal_error(kLegacyCodexNotConnected, RefusalReason::connect_first));
        if (!it->second.applied_binding || !agents::require_saved_connection("codex", it->second))
            co_return fail(refusal_error(kLegacyBindingNotVerified, RefusalReason::connect_first));
        binding = *it->second.applied_binding;
    }
    if (!binding.codex_provider_id)
        co_return fail(refusal_error(kLegacyBindingWithoutProvider, RefusalReason::connect_first));
    auto read_key = [vault = app.vault, handle = binding.vault_handle] { return vault_get(*vault, handle); };
    auto stored = co_await async::run_blocking(pool, std::move(read_key));
    if (!stored) co_return fail(std::move(stored).error());
    const std::string_view key = *stored ? trim_unicode_space((*stored)->view()) : std::string_view();
    if (key.empty()) co_return fail(refusal_error(kLegacyKeyMissing, RefusalReason::connect_first));
    std::string site;
    {
        auto config = co_await app.site.read();
        site = config->site_id;
    }
    co_return LegacyRepairContext{std::move(site), *binding.codex_provider_id, binding.relay_base_url, SecretString(key)};
}

// The legacy repair's work on the pool; a task that ended without a result
// becomes the lost-task error.
template <class T, class Work>
async::Task<Result<T>> legacy_on_pool(asio::thread_pool& pool, Work work) {
    try {
        co_return co_await async::run_blocking(pool, std::move(work));
    } catch (...) {
        co_return fail(ErrorCode::INTERNAL, std::string(kLegacyRepairTaskLost));
    }
}

// Scan and run: under the operation lock, with the verified binding.
template <class T, class Work>
async::Task<Result<T>> with_legacy_target(std::shared_ptr<app::App> core, std::shared_ptr<const RepairCommandEnv> env,
                                          asio::thread_pool& pool, Work work) {
    auto operation = co_await core->operation_lock.lock();
    auto context = co_await resolve_legacy_repair_target(*core, pool);
    if (!context) co_return fail(std::move(context).error());
    auto body = [env, vault = core->vault, context = std::move(*context), work = std::move(work)]() -> Result<T> {
        return work(home_of(*env), context, legacy_repair_env(*env, vault));
    };
    co_return co_await legacy_on_pool<T>(pool, std::move(body));
}

async::Task<Result<repair::LegacyRepairResult>> restore_legacy(std::shared_ptr<app::App> core,
                                                               std::shared_ptr<const RepairCommandEnv> env,
                                                               asio::thread_pool& pool, std::string id) {
    auto operation = co_await core->operation_lock.lock();
    std::string site;
    {
        auto config = co_await core->site.read();
        site = config->site_id;
    }
    // A restore needs neither a connected Codex nor a key.
    auto body = [env, vault = core->vault, site = std::move(site),
                 id = std::move(id)]() -> Result<repair::LegacyRepairResult> {
        return repair::restore_legacy_repair(home_of(*env), site, id, legacy_repair_env(*env, vault));
    };
    co_return co_await legacy_on_pool<repair::LegacyRepairResult>(pool, std::move(body));
}

}  // namespace

void add_chat_repair_commands(CommandBodies& bodies, RepairCommandEnv env) {
    auto shared = std::make_shared<const RepairCommandEnv>(std::move(env));
    bodies.add_task_result("codex_chat_repair_scan", [shared](const CommandCall& call) {
        return under_operation_lock<repair::ChatRepairScan>(
            call.states.core, shared, call.runtime.blocking_pool(),
            [](const ChatRepairEnv& e) { return repair::scan_chat_repair(e); });
    });
    bodies.add_task_result("codex_chat_repair_run", [shared](const CommandCall& call) {
        std::string token = call.args.string("scanToken");
        return under_operation_lock<repair::ChatRepairResult>(
            call.states.core, shared, call.runtime.blocking_pool(),
            [token](const ChatRepairEnv& e) { return repair::run_chat_repair(e, token); });
    });
    bodies.add_task_result("codex_chat_repair_restore", [shared](const CommandCall& call) {
        std::string id = call.args.string("backupId");
        return under_operation_lock<repair::ChatRepairResult>(
            call.states.core, shared, call.runtime.blocking_pool(),
            [id](const ChatRepairEnv& e) { return repair::restore_chat_repair(e, id); });
    });
}

void add_legacy_repair_commands(CommandBodies& bodies, RepairCommandEnv env) {
    auto shared = std::make_shared<const RepairCommandEnv>(std::move(env));
    bodies.add_task_result("codex_legacy_repair_scan", [shared](const CommandCall& call) {
        return with_legacy_target<repair::LegacyScanReport>(
            call.states.core, shared, call.runtime.blocking_pool(),
            [](const std::filesystem::path& home, const LegacyRepairContext& context, const LegacyRepairEnv& e) {
                return repair::scan_legacy_repair(home, context, e);
            });
    });
    bodies.add_task_result("codex_legacy_repair_run", [shared](const CommandCall& call) {
        std::string token = call.args.string("scanToken");
        return with_legacy_target<repair::LegacyRepairResult>(
            call.states.core, shared, call.runtime.blocking_pool(),
            [token](const std::filesystem::path& home, const LegacyRepairContext& context, const LegacyRepairEnv& e) {
                return repair::run_legacy_repair(home, context, token, e);
            });
    });
    bodies.add_task_result("codex_legacy_repair_restore", [shared](const CommandCall& call) {
        return restore_legacy(call.states.core, shared, call.runtime.blocking_pool(), call.args.string("backupId"));
    });
}

// The repair's config.toml write, and its take-back, are recorded with the
// connection's, so that a way back after the repair knows its alias of the
// provider as the program's.
LegacyRepairEnv legacy_repair_env(const RepairCommandEnv& env, std::shared_ptr<const Vault> vault) {
    LegacyRepairEnv out;
    out.processes = env.processes;
    // The repair runs on the Codex home of the environment: the owner's file.
    out.write_config = [vault](const std::filesystem::path&, const std::optional<std::string>& before,
                               const std::string& after) {
        return codex::write_codex_config_recorded(before, after, *vault);
    };
    out.put_back_config = [vault](const std::filesystem::path&, const std::string& written,
                                  const std::optional<std::string>& before) {
        return codex::put_back_codex_config(written, before, *vault);
    };
    return out;
}

void settle_interrupted_legacy_repairs(const RepairCommandEnv& env, std::shared_ptr<const Vault> vault) {
    auto settled = repair::settle_legacy_repairs_at_start(home_of(env), legacy_repair_env(env, std::move(vault)));
    if (!settled) {
        spdlog::warn("an interrupted legacy repair was not settled: {}", settled.error().message());
        return;
    }
    for (const std::string& id : settled->restored)
        spdlog::info("an interrupted legacy repair was taken back (backup {})", id);
    for (const auto& [id, error] : settled->left)
        spdlog::warn("an interrupted legacy repair could not be taken back (backup {}), left for its restore: {}", id,
                     error.message());
}

}  // namespace kavex::commands
