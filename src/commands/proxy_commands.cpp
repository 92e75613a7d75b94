#include "commands/proxy_commands.hpp"

#include "account/platform_binding.hpp"
#include "commands/user_key_commands.hpp"
#include "commands/official_commands.hpp"
#include "providers/local_providers.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

namespace {

async::Task<proxy::ProviderTable> saved_providers(app::App& core) {
    auto settings = co_await core.settings.read();
    co_return proxy::ProviderTable(settings->local_providers.begin(), settings->local_providers.end());
}

}  // namespace

async::Task<Status> check_provider_binding(std::shared_ptr<app::App> core, const settings::LocalProvider& provider) {
    co_return co_await account::validate_platform_binding(*core, provider, session_access_token(core));
}

proxy::PrepareState prepare_proxy_state(std::shared_ptr<app::App> core, http::Network network,
                                        async::asio::thread_pool& blocking, proxy::ProxyLimits limits,
                                        BindingCheck check, official::OfficialReach official) {
    // The official services are reached as the sign-in reaches them.
    if (!official.ca_bundle_pem.empty()) network.ca_bundle_pem = official.ca_bundle_pem;
    network.host_overrides.insert(network.host_overrides.end(), official.host_overrides.begin(),
                                  official.host_overrides.end());
    network.system_proxy_allowed = network.system_proxy_allowed && official.system_proxy_allowed;
    return [core, network, &blocking, limits, check, official](proxy::LocalProxyConfig config)
               -> async::Task<Result<std::shared_ptr<proxy::ProxyState>>> {
        proxy::StartInputs in;
        in.local_providers = co_await saved_providers(*core);
        in.official_endpoints = official.endpoints;
        in.official_services.clock = official.clock;
        // Only the accounts with a chosen model, by the same rule as local_proxy_providers.
        auto official_entries = co_await official_proxy_entries(*core, blocking, in.official_endpoints);
        if (!official_entries) co_return std::unexpected(std::move(official_entries.error()));
        in.official_providers = [presets = std::move(*official_entries)] {
            return Result<proxy::ProviderTable>(presets);
        };
        // The platform check may ask the platform, so it runs here, awaited,
        // before the state is built on the blocking pool; the build meets
        // each checked provider again and takes it as it is.
        for (const auto& [client, ids] : config.routes)
            for (const auto& id : ids)
                if (auto p = in.local_providers.find(id); p != in.local_providers.end() && p->second.platform && check)
                    if (auto checked = co_await check(core, p->second); !checked)
                        co_return std::unexpected(std::move(checked.error()));
        in.vault = core->vault;
        in.session_epoch = core->login_generation;
        in.network = network;
        in.usage_dir = proxy::local_proxy_dir();
        in.limits = limits;
        in.blocking = &blocking;
        // Vault reads (and the first token's write) are file or keychain work.
        co_return co_await async::run_blocking(blocking, [&] {
            return proxy::start_proxy_server(std::move(in), std::move(config));
        });
    };
}

async::Task<Status> start_local_proxy(std::shared_ptr<app::App> core, proxy::Manager& manager,
                                      async::Runtime& runtime, official::OfficialReach official) {
    auto operation = co_await core->operation_lock.lock();
    auto config = co_await async::run_blocking(runtime.blocking_pool(), [] { return proxy::load_local_proxy_config(); });
    if (!config) co_return std::unexpected(std::move(config.error()));
    const proxy::ProxyServing serving = proxy::proxy_serving_of(runtime);
    auto prepare = prepare_proxy_state(core, serving.network, runtime.blocking_pool(), {}, check_provider_binding,
                                       std::move(official));
    co_return co_await proxy::reconfigure_proxy(manager, serving.runtime, prepare, std::move(*config));
}

async::Task<Status> save_local_proxy(app::App& core, proxy::Manager& manager, proxy::LocalProxyConfig config,
                                     async::asio::thread_pool& blocking, official::OfficialEndpoints endpoints) {
    auto operation = co_await core.operation_lock.lock();
    auto running = co_await manager.running.lock();
    if (*running && (*running)->runs())
        co_return std::unexpected(refusal_error("请先停止代理，再修改路由或定价。", RefusalReason::step_first));
    // Routes may name the signed-in official accounts as well as the saved providers.
    auto providers = co_await list_official_proxy_providers(core, blocking, endpoints);
    if (!providers) co_return std::unexpected(std::move(providers.error()));
    if (auto valid = proxy::validate_local_proxy_config(config, *providers); !valid) co_return valid;
    co_return co_await async::run_blocking(blocking, [&] {
        return proxy::save_local_proxy_config(proxy::local_proxy_config_path(), config);
    });
}

async::Task<Status> provision_local_proxy(app::App& core, proxy::Manager& manager, std::string client,
                                          async::asio::thread_pool& blocking) {
    auto operation = co_await core.operation_lock.lock();
    if (client == "codex" || client == "claude")
        co_return fail(refusal_error("请在接入配置中预览并应用路由模式。", RefusalReason::step_first));
    auto running = co_await manager.running.lock();
    if (!*running || !(*running)->runs()) co_return fail(refusal_error("请先启动代理。", RefusalReason::step_first));
    const auto state = (*running)->state->in_force();
    auto route = state->config.routes.find(client);
    if (route == state->config.routes.end() || route->second.empty())
        co_return fail(refusal_error("该客户端尚未配置代理路由。", RefusalReason::step_first));
    const settings::LocalProvider& first = state->upstreams.at(route->second.front()).provider;

    std::string format;
    if (client == "gemini") format = "gemini_native";
    else if (!first.api_format.empty()) format = first.api_format;
    else if (first.agent == "claude") format = "anthropic";
    else if (first.agent == "gemini") format = "gemini_native";
    else if (first.agent == "codex") format = "openai_responses";
    else format = "openai_chat";
    std::string endpoint = "http://127.0.0.1:" + std::to_string(state->config.port) + "/" + client;
    if (format == "openai_responses" || format == "openai_chat") endpoint += "/v1";
    const std::string name = "Kavex 本地代理 / " + client;

    providers::SaveProvider form;
    {
        auto settings = co_await core.settings.read();
        for (const auto& [id, p] : settings->local_providers)
            if (p.agent == client && p.base_url == endpoint && p.name == name) {
                form.id = p.id;
                form.expected_revision = p.revision;
                break;
            }
    }
    form.agent = client;
    form.name = name;
    form.base_url = endpoint;
    form.model = first.model;
    form.api_format = format;
    form.api_key = state->access_token;
    // Only the saved record matters here, not its view: no client family is asked.
    const providers::ProviderEnv env{nullptr, &blocking};
    auto saved = co_await providers::upsert_local_provider(core, env, std::move(form), std::nullopt);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return Status{};
}

void add_proxy_commands(CommandBodies& bodies) {
    bodies.add_task_result("provision_local_proxy", [](const CommandCall& call) -> async::Task<Status> {
        auto done = co_await provision_local_proxy(*call.states.core, *call.states.proxy,
                                                   call.args.string("client"), call.runtime.blocking_pool());
        // The event tells the provider pages to reload; a host that cannot take it changes nothing.
        if (done && call.states.app && call.states.app->host)
            call.states.app->host->emit("local-providers-changed", json::Value());
        co_return done;
    });
    bodies.add_task_result("start_local_proxy", [](const CommandCall& call) -> async::Task<Status> {
        co_return co_await start_local_proxy(call.states.core, *call.states.proxy, call.runtime,
                                             official_reach(call.states));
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
                                            call.runtime.blocking_pool(), official_reach(call.states).endpoints);
    });
}

}  // namespace kavex::commands
