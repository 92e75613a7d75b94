#include "commands/provider_commands.hpp"

#include "account/provider_balance.hpp"
#include "agents/platform_provider.hpp"
#include "commands/provider_tray.hpp"
#include "providers/provider_ops.hpp"

namespace kavex::commands {

namespace {

// The body, then the tray's rebuild, whatever the body's outcome.
template <class F>
auto then_refresh_tray(F body) {
    return [body = std::move(body)](const CommandCall& call) -> decltype(body(call)) {
        auto outcome = co_await body(call);
        refresh_provider_tray(call.states, call.runtime);
        co_return outcome;
    };
}

const ProviderServices& services_of(const CommandCall& call) {
    static const ProviderServices defaults;
    return call.states.tray ? *call.states.tray->services : defaults;
}

}  // namespace

void add_provider_commands(CommandBodies& bodies) {
    bodies.add_task_result(
        "list_local_providers",
        [](const CommandCall& call) -> async::Task<Result<std::vector<providers::ProviderImportView>>> {
            ProviderCall p = provider_call(call.states, call.runtime);
            co_return co_await providers::list_agent_local_providers(*call.states.core, p.env.providers,
                                                                     call.args.opt_string("agent"));
        });
    bodies.add_task_result("import_local_provider", then_refresh_tray([](const CommandCall& call) -> async::Task<Status> {
                               co_return co_await providers::refuse_provider_import(*call.states.core);
                           }));
    bodies.add_task_result("save_local_provider", then_refresh_tray([](const CommandCall& call) -> async::Task<Status> {
                               co_return co_await providers::refuse_provider_save(*call.states.core);
                           }));
    bodies.add_task_result(
        "switch_local_provider",
        then_refresh_tray([](const CommandCall& call) -> async::Task<Result<providers::ProviderSwitchResult>> {
            ProviderCall p = provider_call(call.states, call.runtime);
            co_return co_await providers::switch_client_provider(*call.states.core, p.env,
                                                                 call.args.record<providers::SwitchProvider>("req"));
        }));
    bodies.add_task_result("delete_local_provider", then_refresh_tray([](const CommandCall& call) -> async::Task<Status> {
                               ProviderCall p = provider_call(call.states, call.runtime);
                               co_return co_await providers::delete_local_provider(
                                   *call.states.core, p.env.providers, call.args.string("id"),
                                   call.args.string("expectedRevision"));
                           }));
    bodies.add_task_result("restore_local_client", then_refresh_tray([](const CommandCall& call) -> async::Task<Status> {
                               ProviderCall p = provider_call(call.states, call.runtime);
                               co_return co_await providers::restore_local_client(
                                   *call.states.core, p.env.providers, call.args.record<providers::SwitchProvider>("req"));
                           }));
    bodies.add_task_result("list_provider_gateways",
                           [](const CommandCall& call) -> async::Task<Result<std::vector<providers::GatewayView>>> {
                               co_return co_await providers::list_provider_gateways(*call.states.core);
                           });
    bodies.add_task_result("save_provider_gateway", then_refresh_tray([](const CommandCall&) -> async::Task<Status> {
                               co_return providers::refuse_gateway_save();
                           }));
    bodies.add_task_result("delete_provider_gateway",
                           then_refresh_tray([](const CommandCall& call) -> async::Task<Status> {
                               ProviderCall p = provider_call(call.states, call.runtime);
                               co_return co_await providers::delete_provider_gateway(
                                   *call.states.core, p.env.providers, call.args.string("id"),
                                   call.args.string("expectedRevision"));
                           }));
    bodies.add_task_result(
        "query_provider_balance", [](const CommandCall& call) -> async::Task<Result<account::ProviderBalanceResult>> {
            const ProviderServices& services = services_of(call);
            account::BalanceEnv env;
            if (services.balance_network) env.network = services.balance_network(call.runtime);
            else env.network.executor = call.runtime.executor();
            env.blocking = &call.runtime.blocking_pool();
            co_return co_await account::query_provider_balance(*call.states.core, env, call.args.string("id"),
                                                               call.args.string("expectedRevision"));
        });
    bodies.add_task_result(
        "save_platform_provider",
        then_refresh_tray([](const CommandCall& call) -> async::Task<Result<providers::ProviderImportView>> {
            ProviderCall p = provider_call(call.states, call.runtime);
            auto core = call.states.core;
            co_return co_await agents::save_platform_provider(*core, p.env.providers, services_of(call).tokens(core),
                                                              call.args.record<providers::PlatformProviderRequest>("req"));
        }));
    bodies.add_task_result("platform_provider_models",
                           [](const CommandCall& call) -> async::Task<Result<std::vector<std::string>>> {
                               auto core = call.states.core;
                               co_return co_await agents::platform_provider_models(
                                   *core, services_of(call).tokens(core),
                                   call.args.record<settings::CredentialRef>("credential"), call.args.string("lineId"),
                                   call.args.opt_string("apiBaseUrl"), call.args.opt_string("apiFormat"));
                           });
}

}  // namespace kavex::commands
