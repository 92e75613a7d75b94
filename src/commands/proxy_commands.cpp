#include "commands/proxy_commands.hpp"

namespace kavex::commands {

namespace {

async::Task<proxy::ProviderTable> saved_providers(app::App& core) {
    auto settings = co_await core.settings.read();
    co_return proxy::ProviderTable(settings->local_providers.begin(), settings->local_providers.end());
}

}  // namespace

proxy::PrepareState prepare_proxy_state(std::shared_ptr<app::App> core, http::Network network,
                                        async::asio::thread_pool& blocking, proxy::ProxyLimits limits) {
    return [core, network, &blocking, limits](proxy::LocalProxyConfig config)
               -> async::Task<Result<std::shared_ptr<proxy::ProxyState>>> {
        proxy::StartInputs in;
        in.local_providers = co_await saved_providers(*core);
        in.vault = core->vault;
        in.session_epoch = core->login_generation;
        in.network = network;
        in.usage_dir = proxy::local_proxy_dir();
        in.limits = limits;
        // Vault reads (and the first token's write) are file or keychain work.
        co_return co_await async::run_blocking(blocking, [&] {
            return proxy::start_proxy_server(std::move(in), std::move(config));
        });
    };
}

async::Task<Status> start_local_proxy(std::shared_ptr<app::App> core, proxy::Manager& manager,
                                      async::Runtime& runtime) {
    auto operation = co_await core->operation_lock.lock();
    auto config = co_await async::run_blocking(runtime.blocking_pool(), [] { return proxy::load_local_proxy_config(); });
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto prepare = prepare_proxy_state(core, http::Network{runtime.executor()}, runtime.blocking_pool());
    co_return co_await proxy::reconfigure_proxy(manager, {runtime.executor(), &runtime.blocking_pool()}, prepare,
                                                std::move(*config));
}

async::Task<Status> save_local_proxy(app::App& core, proxy::Manager& manager, proxy::LocalProxyConfig config,
                                     async::asio::thread_pool& blocking) {
    auto operation = co_await core.operation_lock.lock();
    auto running = co_await manager.running.lock();
    if (*running && (*running)->runs())
        co_return std::unexpected(proxy::proxy_refusal("请先停止代理，再修改路由或定价。"));
    auto providers = co_await saved_providers(core);
    if (auto valid = proxy::validate_local_proxy_config(config, providers); !valid) co_return valid;
    co_return co_await async::run_blocking(blocking, [&] {
        return proxy::save_local_proxy_config(proxy::local_proxy_config_path(), config);
    });
}

void add_proxy_commands(CommandBodies& bodies) {
    bodies.add_task_result("start_local_proxy", [](const CommandCall& call) -> async::Task<Status> {
        co_return co_await start_local_proxy(call.states.core, *call.states.proxy, call.runtime);
    });
    bodies.add_task_result("stop_local_proxy", [](const CommandCall& call) -> async::Task<Status> {
        co_await proxy::stop_local_proxy(*call.states.proxy);
        co_return Status{};
    });
    bodies.add_task_result("local_proxy_status", [](const CommandCall& call) -> async::Task<Result<proxy::ProxyStatus>> {
        co_return co_await proxy::read_proxy_status_snapshot(
            *call.states.proxy, {call.runtime.executor(), &call.runtime.blocking_pool()}, proxy::local_proxy_dir(),
            [] { return proxy::load_local_proxy_config(); });
    });
    bodies.add_task_result("save_local_proxy", [](const CommandCall& call) -> async::Task<Status> {
        co_return co_await save_local_proxy(*call.states.core, *call.states.proxy,
                                            call.args.record<proxy::LocalProxyConfig>("config"),
                                            call.runtime.blocking_pool());
    });
}

}  // namespace kavex::commands
