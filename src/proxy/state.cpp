#include "proxy/state.hpp"

#include <openssl/rand.h>

#include "core/digest.hpp"
#include "proxy/api_format.hpp"

namespace kavex::proxy {

namespace {


bool is_official_id(std::string_view id) { return id.size() >= 9 && id.starts_with("official-"); }

}  // namespace

Result<std::string> new_access_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(refusal_error("无法生成代理访问令牌。", RefusalReason::system_unavailable));
    auto token = encode_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    OPENSSL_cleanse(bytes, sizeof bytes);
    return token;
}

Result<SecretString> ensure_local_proxy_token(const Vault& vault) {
    auto stored = TRY(vault_get(vault, kAccessTokenEntry));
    if (stored && stored->size() >= kMinAccessTokenLength) return std::move(*stored);
    auto fresh = TRY(new_access_token());
    TRY(vault_put(vault, kAccessTokenEntry, fresh));
    return SecretString(std::move(fresh));
}

Status add_official_providers(ProviderTable& providers, ProviderTable official) {
    for (auto& [id, p] : official)
        if (!providers.emplace(id, std::move(p)).second)
            return std::unexpected(refusal_error("官方账户与本地服务商标识冲突。", RefusalReason::input_invalid));
    return {};
}

Result<std::shared_ptr<ProxyState>> start_proxy_server(StartInputs in, LocalProxyConfig config) {
    ProviderTable providers = std::move(in.local_providers);
    if (in.official_providers) {
        auto official = TRY(in.official_providers());
        TRY(add_official_providers(providers, std::move(official)));
    }
    TRY(validate_local_proxy_config(config, providers));
    if (config.routes.empty()) return std::unexpected(refusal_error("请先保存至少一条客户端路由。", RefusalReason::step_first));
    if (!in.vault) return std::unexpected(internal_error("the proxy was started without a vault"));

    std::map<std::string, UpstreamEntry> upstreams;
    std::map<std::string, CircuitBreaker> breakers;
    for (const auto& [client, ids] : config.routes) {
        for (const auto& id : ids) {
            const settings::LocalProvider& record = providers.at(id);
            if (record.platform && in.validate_binding) TRY(in.validate_binding(record));
            UpstreamEntry entry{record, SecretString(), false,
                                std::make_shared<const UsageSource>(UsageSource{
                                    record.id, record.model, std::string(provider_api_format(record))})};
            if (record.vault_handle.empty() && is_official_id(id)) {
                entry.is_official = true;
            } else {
                auto key = TRY(vault_get(*in.vault, record.vault_handle));
                if (!key || key->empty()) return std::unexpected(refusal_error("路由服务商的密钥缺失。", RefusalReason::not_found));
                entry.key = std::move(*key);
                entry.urls = prepare_upstream_urls(record.base_url, provider_api_format(record));
            }
            upstreams.insert_or_assign(id, std::move(entry));
            breakers.insert_or_assign(id, CircuitBreaker(config.circuit, in.now));
        }
    }

    SecretString token = TRY(ensure_local_proxy_token(*in.vault));

    http::ClientConfig cc;
    cc.connect_timeout = in.limits.connect;
    cc.redirects = http::RedirectPolicy::none();
    cc.http1_only = true;
    auto client = http::Client::create(in.network, cc);
    if (!client) return std::unexpected(refusal_error("无法初始化代理网络客户端。", RefusalReason::system_unavailable));

    auto state = std::make_shared<ProxyState>(std::move(*client));
    state->access_token = std::move(token);
    state->usage_dir = in.usage_dir;
    state->config = std::move(config);
    state->requests = std::make_shared<RequestPermits>(in.limits.max_requests);
    if (in.session_epoch) state->session_epoch = SessionEpoch{in.session_epoch, in.session_epoch->load()};
    state->vault = in.vault;
    state->upstreams = std::move(upstreams);
    state->breakers = std::move(breakers);
    state->usage = in.usage ? in.usage : shared_usage_writer(in.usage_dir);
    state->limits = in.limits;
    state->now = in.now;
    state->official_endpoints = std::move(in.official_endpoints);
    state->official_services = std::move(in.official_services);
    state->official_network = in.network;
    state->blocking = in.blocking;
    return state;
}

}  // namespace kavex::proxy
