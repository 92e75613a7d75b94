#include "commands/connection_mode_commands.hpp"

#include "commands/proxy_commands.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

agents::ModeEnv mode_env(std::shared_ptr<app::App> core, async::Runtime& runtime) {
    agents::ModeEnv env;
    env.blocking = &runtime.blocking_pool();
    env.proxy_runtime = proxy::ProxyRuntime{runtime.executor(), &runtime.blocking_pool()};
    env.prepare = prepare_proxy_state(core, http::Network{runtime.executor()}, runtime.blocking_pool());
    env.validate_binding = [core](const settings::LocalProvider& provider) -> async::Task<Status> {
        co_return co_await check_provider_binding(core, provider);
    };
    return env;
}

namespace {

// The provider pages reload on it; a host that cannot take it changes nothing.
void tell_providers_changed(const CommandCall& call) {
    if (call.states.app && call.states.app->host)
        call.states.app->host->emit("local-providers-changed", json::Value());
}

}  // namespace

void add_connection_mode_commands(CommandBodies& bodies) {
    bodies.add_task_result("connection_mode_view",
                           [](const CommandCall& call) -> async::Task<Result<binding::ConnectionModeStatus>> {
                               const auto env = mode_env(call.states.core, call.runtime);
                               co_return co_await agents::build_connection_mode_view(
                                   *call.states.core, *call.states.proxy, env, call.args.string("client"));
                           });
    bodies.add_task_result("preview_connection_mode",
                           [](const CommandCall& call) -> async::Task<Result<binding::ConnectionModePreview>> {
                               const auto env = mode_env(call.states.core, call.runtime);
                               co_return co_await agents::preview_connection_mode(
                                   *call.states.core, env, call.args.record<binding::ConnectionModeRequest>("req"));
                           });
    // Both tell the provider pages to reload whether they succeeded or not:
    // a failure may have changed what the pages show (a stopped proxy).
    bodies.add_task_result("apply_connection_mode",
                           [](const CommandCall& call) -> async::Task<Result<binding::ConnectionModeStatus>> {
                               const auto env = mode_env(call.states.core, call.runtime);
                               auto status = co_await agents::ensure_route_mode_proxy(
                                   *call.states.core, *call.states.proxy, env,
                                   call.args.record<binding::ConnectionModeRequest>("req"));
                               tell_providers_changed(call);
                               co_return status;
                           });
    bodies.add_task_result("restore_connection_mode",
                           [](const CommandCall& call) -> async::Task<Result<binding::ConnectionModeStatus>> {
                               const auto env = mode_env(call.states.core, call.runtime);
                               auto status = co_await agents::restore_from_mode_backup(
                                   *call.states.core, *call.states.proxy, env,
                                   call.args.record<binding::ConnectionModeRequest>("req"));
                               tell_providers_changed(call);
                               co_return status;
                           });
}

}  // namespace kavex::commands
