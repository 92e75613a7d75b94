#include "commands/repair_commands.hpp"

#include "app/app.hpp"
#include "core/paths.hpp"
#include "repair/chat_repair.hpp"

namespace kavex::commands {

namespace {

using repair::ChatRepairEnv;

// Runs the work under the operation lock on the pool; a task that ended
// without a result becomes the lost-task error, and its effects stay.
template <class T, class Work>
async::Task<Result<T>> under_operation_lock(std::shared_ptr<app::App> core,
                                            std::shared_ptr<const ChatRepairCommandEnv> env,
                                            async::asio::thread_pool& pool, Work work) {
    auto operation = co_await core->operation_lock.lock();
    std::string site;
    {
        auto config = co_await core->site.read();
        site = config->site_id;
    }
    auto body = [env, site, work = std::move(work)]() -> Result<T> {
        ChatRepairEnv repair_env;
        repair_env.codex_home = env->codex_home ? env->codex_home() : codex_home();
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

}  // namespace

void add_chat_repair_commands(CommandBodies& bodies, ChatRepairCommandEnv env) {
    auto shared = std::make_shared<const ChatRepairCommandEnv>(std::move(env));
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

}  // namespace kavex::commands
