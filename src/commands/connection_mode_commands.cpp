#include "commands/connection_mode_commands.hpp"

#include "account/platform_binding.hpp"
#include "commands/official_commands.hpp"
#include "commands/provider_tray.hpp"
#include "commands/proxy_commands.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

agents::ModeEnv mode_env(std::shared_ptr<app::App> core, async::Runtime& runtime, AccessTokens tokens,
                         official::OfficialReach official) {
    BindingCheck check = [tokens](std::shared_ptr<app::App> app, const settings::LocalProvider& provider) {
        return account::validate_platform_binding(*app, provider, tokens(app));
    };
    agents::ModeEnv env;
    env.blocking = &runtime.blocking_pool();
    proxy::ProxyServing serving = proxy::proxy_serving_of(runtime);
    env.proxy_runtime = serving.runtime;
    env.official_providers = [core, &blocking = runtime.blocking_pool(), endpoints = official.endpoints] {
        return official_proxy_entries(*core, blocking, endpoints);
    };
    env.prepare =
        prepare_proxy_state(core, std::move(serving.network), runtime.blocking_pool(), {}, check, std::move(official));
    env.validate_binding = [core, check](const settings::LocalProvider& provider) { return check(core, provider); };
    return env;
}

namespace {

// The provider pages reload on it; a host that cannot take it changes nothing.
void tell_providers_changed(const CommandCall& call) {
    if (call.states.app && call.states.app->host)
        call.states.app->host->emit("local-providers-changed", json::Value());
}

AccessTokens tokens_of(const ManagedStates& states) {
    return states.tray ? states.tray->services->tokens : AccessTokens(session_access_token);
}

agents::ModeEnv call_mode_env(const CommandCall& call) {
    return mode_env(call.states.core, call.runtime, tokens_of(call.states), official_reach(call.states));
}

}  // namespace

providers::ConnectionModes connection_modes_of(const ManagedStates& states, async::Runtime& runtime) {
    providers::ConnectionModes modes;
    auto env = std::make_shared<const agents::ModeEnv>(
        mode_env(states.core, runtime, tokens_of(states), official_reach(states)));
    modes.view = [core = states.core, proxy = states.proxy,
                  env](std::string client) -> async::Task<Result<providers::ClientModeStatus>> {
        auto view = co_await agents::build_connection_mode_view(*core, *proxy, *env, client);
        if (!view) co_return std::unexpected(std::move(view).error());
        co_return providers::ClientModeStatus{view->mode, view->status, view->default_provider.value_or(""),
                                              view->members, view->config_fingerprint, view->state_fingerprint};
    };
    modes.apply = [core = states.core, proxy = states.proxy,
                   env](binding::ConnectionModeRequest request) -> async::Task<Status> {
        auto applied = co_await agents::ensure_route_mode_proxy(*core, *proxy, *env, std::move(request));
        if (!applied) co_return std::unexpected(std::move(applied).error());
        co_return Status{};
    };
    return modes;
}

void add_connection_mode_commands(CommandBodies& bodies) {
    bodies.add_task_result("connection_mode_view",
                           [](const CommandCall& call) -> async::Task<Result<binding::ConnectionModeStatus>> {
                               const auto env = call_mode_env(call);
                               co_return co_await agents::build_connection_mode_view(
                                   *call.states.core, *call.states.proxy, env, call.args.string("client"));
                           });
    bodies.add_task_result("preview_connection_mode",
                           [](const CommandCall& call) -> async::Task<Result<binding::ConnectionModePreview>> {
                               const auto env = call_mode_env(call);
                               co_return co_await agents::preview_connection_mode(
                                   *call.states.core, env, call.args.record<binding::ConnectionModeRequest>("req"));
                           });
    // Both tell the provider pages to reload whether they succeeded or not:
    // a failure may have changed what the pages show (a stopped proxy).
    bodies.add_task_result("apply_connection_mode",
                           [](const CommandCall& call) -> async::Task<Result<binding::ConnectionModeStatus>> {
                               const auto env = call_mode_env(call);
                               auto status = co_await agents::ensure_route_mode_proxy(
                                   *call.states.core, *call.states.proxy, env,
                                   call.args.record<binding::ConnectionModeRequest>("req"));
                               tell_providers_changed(call);
                               co_return status;
                           });
    bodies.add_task_result("restore_connection_mode",
                           [](const CommandCall& call) -> async::Task<Result<binding::ConnectionModeStatus>> {
                               const auto env = call_mode_env(call);
                               auto status = co_await agents::restore_from_mode_backup(
                                   *call.states.core, *call.states.proxy, env,
                                   call.args.record<binding::ConnectionModeRequest>("req"));
                               tell_providers_changed(call);
                               co_return status;
                           });
}

}  // namespace kavex::commands
