#include "providers/provider_ops.hpp"

#include "settings/settings_file.hpp"

namespace kavex::providers {

async::Task<Status> refuse_provider_import(app::App& app) {
    auto operation = co_await app.operation_lock.lock();
    co_return refuse("不再导入新的第三方服务商，请选择平台个人密钥。", RefusalReason::unsupported);
}

async::Task<Status> refuse_provider_save(app::App& app) {
    auto operation = co_await app.operation_lock.lock();
    co_return refuse("新建接入必须绑定 Kavex 平台个人密钥，请使用平台服务商表单。", RefusalReason::unsupported);
}

Status refuse_gateway_save() {
    return refuse("历史统一网关连接字段只读，请在接入配置中新增平台服务商。", RefusalReason::unsupported);
}

async::Task<Status> delete_local_provider(app::App& app, const ProviderEnv& env, std::string id,
                                          std::string expected_revision) {
    auto operation = co_await app.operation_lock.lock();
    settings::Settings working = *co_await app.settings.read();
    if (gateway_using_provider(working, id))
        co_return refuse("此服务商属于统一网关，请删除整个网关或在网关中移除此客户端。", RefusalReason::unsupported);
    auto it = working.local_providers.find(id);
    if (it == working.local_providers.end()) co_return refuse("服务商已删除，请刷新。", RefusalReason::not_found);
    const settings::LocalProvider record = it->second;
    if (record.revision != expected_revision)
        co_return refuse("服务商已变化，请刷新。", RefusalReason::changed_meanwhile);
    for (const auto& [client, mode] : working.connection_modes)
        if (mode.mode != "direct" &&
            std::find(mode.members.begin(), mode.members.end(), record.id) != mode.members.end())
            co_return refuse("服务商仍属于路由或聚合，请先移除成员。", RefusalReason::still_enabled);
    auto in_use = co_await on_pool(env, [&] { return is_provider_in_use(app, env.clients(), working, record); });
    if (!in_use) co_return std::unexpected(std::move(in_use).error());
    if (*in_use)
        co_return refuse("此服务商仍被客户端使用，请先切换到其他服务商或断开连接。", RefusalReason::still_enabled);
    // The local proxy's routes name providers by id: deleting one they name
    // would take the key out from under the proxy.
    if (env.routed) {
        auto routed = co_await on_pool(env, [&] { return env.routed(record.id); });
        if (!routed) co_return std::unexpected(std::move(routed).error());
        if (*routed)
            co_return refuse("服务商仍被本地代理路由使用，请先在代理路由中移除。", RefusalReason::still_enabled);
    }

    working.local_providers.erase(record.id);
    auto saved = co_await on_pool(env, [&] { return settings::save_settings(working); });
    if (!saved) co_return std::unexpected(std::move(saved).error());
    settings::Settings rollback = *co_await app.settings.read();
    Status deleted = co_await on_pool(env, [&]() -> Status {
        if (auto gone = vault_delete(*app.vault, record.vault_handle); !gone) {
            // settings.json holds the provider again, so it is never listed without its key's record.
            TRY(settings::save_settings(rollback));
            return gone;
        }
        return {};
    });
    if (!deleted) co_return deleted;
    *co_await app.settings.write() = std::move(working);
    co_return Status{};
}

async::Task<std::vector<GatewayView>> list_provider_gateways(app::App& app) {
    auto s = co_await app.settings.read();
    std::vector<GatewayView> views;
    for (const auto& [id, gateway] : s->provider_gateways) {
        GatewayView view{gateway.id, gateway.revision, gateway.name, {}, gateway.profiles};
        for (const auto& [client, provider_id] : gateway.profiles) {
            auto member = s->local_providers.find(provider_id);
            if (member == s->local_providers.end()) continue;
            const settings::LocalProvider& p = member->second;
            view.clients.emplace(client, ClientConfig{p.base_url, p.model, p.api_format});
        }
        views.push_back(std::move(view));
    }
    co_return views;
}

async::Task<Status> delete_provider_gateway(app::App& app, const ProviderEnv& env, std::string id,
                                            std::string expected_revision) {
    auto operation = co_await app.operation_lock.lock();
    settings::Settings working = *co_await app.settings.read();
    auto it = working.provider_gateways.find(id);
    if (it == working.provider_gateways.end()) co_return refuse("统一网关已移除，请刷新。", RefusalReason::not_found);
    const settings::ProviderGateway gateway = it->second;
    if (gateway.revision != expected_revision)
        co_return refuse("统一网关已变化，请刷新。", RefusalReason::changed_meanwhile);
    for (const auto& [client, provider_id] : gateway.profiles) {
        auto member = working.local_providers.find(provider_id);
        if (member == working.local_providers.end())
            co_return refuse("统一网关记录不完整。", RefusalReason::record_damaged);
        const settings::LocalProvider record = member->second;
        auto in_use = co_await on_pool(env, [&] { return is_provider_in_use(app, env.clients(), working, record); });
        if (!in_use) co_return std::unexpected(std::move(in_use).error());
        if (*in_use) co_return refuse("网关仍有客户端在使用，请先切换或恢复原配置。", RefusalReason::still_enabled);
    }
    for (const auto& [client, provider_id] : gateway.profiles) {
        auto member = working.local_providers.find(provider_id);
        if (member == working.local_providers.end()) continue;  // named by two profiles: removed once
        working.pending_local_credential_cleanup.push_back(member->second.vault_handle);
        working.local_providers.erase(member);
    }
    working.provider_gateways.erase(gateway.id);
    auto saved = co_await on_pool(env, [&] { return settings::save_settings(working); });
    if (!saved) co_return std::unexpected(std::move(saved).error());
    *co_await app.settings.write() = std::move(working);
    (void)co_await cleanup_pending_local_credentials(app, *env.blocking);
    co_return Status{};
}

async::Task<Status> restore_local_client(app::App& app, const ProviderEnv& env, SwitchProvider request) {
    auto operation = co_await app.operation_lock.lock();
    std::optional<settings::LocalProvider> record;
    {
        auto s = co_await app.settings.read();
        auto it = s->local_providers.find(request.id);
        if (it != s->local_providers.end()) record = it->second;
    }
    if (!record) co_return refuse("服务商已删除，请刷新。", RefusalReason::not_found);
    const ClientFamily family = client_family(record->agent);
    const bool supported = family == ClientFamily::Bound || family == ClientFamily::LocalProviderClient;
    if (record->revision != request.expected_revision || !supported)
        co_return refuse("服务商已变化或客户端不支持此恢复入口。", RefusalReason::changed_meanwhile);
    const ClientAdapter& adapter = env.clients().of(record->agent);
    if (!adapter.restore) co_return refuse(kClientNotSupported, RefusalReason::unsupported);
    // The task is made before it is awaited: no temporary of the call lives across the suspension.
    auto task = adapter.restore(app, std::move(*record), std::move(request.expected_config), request.force);
    co_return co_await std::move(task);
}

}  // namespace kavex::providers
