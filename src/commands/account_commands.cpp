#include "commands/account_commands.hpp"

#include "account/announcements.hpp"
#include "account/cli_keys.hpp"
#include "account/quota.hpp"
#include "account/reads.hpp"
#include "app/app.hpp"

namespace kavex::commands {

AccountEnvFor account_env_with(account::AccountEnv base) {
    return [base = account::with_app_sign_in(std::move(base))](const CommandCall& call) {
        account::AccountEnv env = base;
        env.blocking = &call.runtime.blocking_pool();
        return env;
    };
}

void add_account_commands(CommandBodies& bodies, AccountEnvFor env_for) {
    bodies.add_task_result("fetch_account",
                           [env_for](const CommandCall& call) -> async::Task<Result<account::AccountQuotaView>> {
                               const account::AccountEnv env = env_for(call);
                               co_return co_await account::load_account_quota(*call.states.core, env);
                           });
    bodies.add_task_result("fetch_account_analytics",
                           [env_for](const CommandCall& call) -> async::Task<Result<api::AccountAnalytics>> {
                               const account::AccountEnv env = env_for(call);
                               co_return co_await account::fetch_account_analytics(
                                   *call.states.core, env, call.args.string("period"),
                                   call.args.i32("timezoneOffsetMinutes"));
                           });
    bodies.add_task_result("fetch_models",
                           [env_for](const CommandCall& call) -> async::Task<Result<api::ModelCatalog>> {
                               const account::AccountEnv env = env_for(call);
                               co_return co_await account::fetch_models(*call.states.core, env);
                           });
    bodies.add_task_result("get_announcements",
                           [env_for](const CommandCall& call) -> async::Task<Result<account::AnnouncementView>> {
                               const account::AccountEnv env = env_for(call);
                               co_return co_await account::get_announcements(*call.states.core, env);
                           });
    bodies.add_task_result("acknowledge_announcements",
                           [env_for](const CommandCall& call) -> async::Task<Result<account::AnnouncementView>> {
                               const account::AccountEnv env = env_for(call);
                               co_return co_await account::acknowledge_announcements(
                                   *call.states.core, env, call.args.string("scope"), call.args.string_list("ids"));
                           });
    bodies.add_task_result("mint_key", [env_for](const CommandCall& call) -> async::Task<Result<api::MintedKey>> {
        const account::AccountEnv env = env_for(call);
        co_return co_await account::mint_key(*call.states.core, env, call.args.string("deviceLabel"),
                                             call.args.opt_string("group"));
    });
    bodies.add_task_result("adopt_key",
                           [env_for](const CommandCall& call) -> async::Task<Result<std::vector<std::string>>> {
                               const account::AccountEnv env = env_for(call);
                               co_return co_await account::adopt_key(*call.states.core, env, call.args.string("key"));
                           });
    bodies.add_task_result("list_keys",
                           [env_for](const CommandCall& call) -> async::Task<Result<std::vector<api::MintedKey>>> {
                               const account::AccountEnv env = env_for(call);
                               co_return co_await account::list_keys(*call.states.core, env);
                           });
    bodies.add_task_result("revoke_key", [env_for](const CommandCall& call) -> async::Task<Status> {
        const account::AccountEnv env = env_for(call);
        co_return co_await account::revoke_key(*call.states.core, env, call.args.i64("keyId"));
    });
}

}  // namespace kavex::commands
