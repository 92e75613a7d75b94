#include "proxy/config.hpp"

#include <cmath>
#include <set>
#include <system_error>

#include <algorithm>
#include "core/atomic.hpp"
#include "core/paths.hpp"
#include "core/url.hpp"

namespace kavex::proxy {

namespace {

constexpr std::uintmax_t kMaxConfigBytes = 1'048'576;


std::optional<unsigned> parse_octet(std::string_view s) {
    if (s.empty() || s.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 255 ? std::optional<unsigned>(v) : std::nullopt;
}

// "a.b.c.d" with a first octet of 127, or 0.0.0.0.
bool loopback_ipv4(std::string_view host) {
    unsigned parts[4];
    for (int i = 0; i < 4; ++i) {
        auto dot = host.find('.');
        auto octet = parse_octet(i < 3 ? host.substr(0, dot) : host);
        if (!octet || (i < 3 && dot == std::string_view::npos)) return false;
        parts[i] = *octet;
        if (i < 3) host.remove_prefix(dot + 1);
    }
    return parts[0] == 127 || (parts[0] == 0 && parts[1] == 0 && parts[2] == 0 && parts[3] == 0);
}

}  // namespace

json::Expected<LocalProxyConfig> parse_local_proxy_config_json(std::string_view bytes) {
    return json::parse_text<LocalProxyConfig>(bytes);
}

LocalProxyConfig default_local_proxy_config() {
    LocalProxyConfig c;
    c.port = kDefaultProxyPort;
    return c;
}

std::filesystem::path local_proxy_dir() { return data_dir() / "local-proxy"; }
std::filesystem::path local_proxy_config_path() { return local_proxy_dir() / "config.json"; }

Result<LocalProxyConfig> load_local_proxy_config() { return load_local_proxy_config_from(local_proxy_config_path()); }

Result<LocalProxyConfig> load_local_proxy_config_from(const std::filesystem::path& file) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(file, ec);
    if (st.type() == std::filesystem::file_type::not_found) return default_local_proxy_config();
    if (ec) return std::unexpected(KavexError(io_failure_from_code(ec)));
    auto size = st.type() == std::filesystem::file_type::regular ? std::filesystem::file_size(file, ec) : 0;
    if (ec) return std::unexpected(KavexError(io_failure_from_code(ec)));
    if (st.type() != std::filesystem::file_type::regular || size > kMaxConfigBytes)
        return std::unexpected(proxy_refusal("代理配置不是大小受限的普通文件。"));
    auto text = TRY(read_optional_file(file));
    if (!text) return default_local_proxy_config();
    if (text->size() > kMaxConfigBytes) return std::unexpected(proxy_refusal("代理配置不是大小受限的普通文件。"));
    auto parsed = parse_local_proxy_config_json(*text);
    if (!parsed) return std::unexpected(proxy_refusal("代理配置格式无效。"));
    return std::move(*parsed);
}

Status save_local_proxy_config(const std::filesystem::path& file, const LocalProxyConfig& config) {
    auto text = json::to_pretty(config);
    if (!text) return std::unexpected(internal_error(text.error().display()));
    return atomic_write(file, *text, false);
}

bool is_loopback_host(std::string_view host) noexcept {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    if (host.starts_with('[') && host.ends_with(']')) {
        std::string_view v6 = host.substr(1, host.size() - 2);
        if (v6 == "::1" || v6 == "::") return true;
        // IPv4-mapped addresses as the URL parser writes them: ::ffff:7f00:1
        if (v6.starts_with("::ffff:")) {
            std::string_view rest = v6.substr(7);
            if (rest.starts_with("7f")) return rest.find(':') == 4;
            if (rest == "0:0") return true;
            return loopback_ipv4(rest);
        }
        return false;
    }
    return loopback_ipv4(host);
}

bool route_may_name(std::string_view client, std::string_view provider_id) noexcept {
    return !provider_id.starts_with("official-codex-") || client == "codex" || client == "opencode";
}

Status validate_local_proxy_config(const LocalProxyConfig& config, const ProviderTable& providers) {
    const auto& c = config.circuit;
    if (config.port < 1024 || config.routes.size() > 4 || config.prices.size() > 2000 || c.failure_threshold == 0 ||
        c.success_threshold == 0 || c.min_requests == 0 || c.timeout_seconds < 1 || c.timeout_seconds > 3600 ||
        !std::isfinite(c.error_rate_threshold) || c.error_rate_threshold < 0.01 || c.error_rate_threshold > 1.0)
        return std::unexpected(refusal_error("代理端口或熔断参数无效。", RefusalReason::input_invalid));

    for (const auto& [client, ids] : config.routes) {
        std::set<std::string_view> seen(ids.begin(), ids.end());
        bool known = client == "codex" || client == "claude" || client == "gemini" || client == "opencode";
        if (!known || ids.empty() || ids.size() > 6 || seen.size() != ids.size())
            return std::unexpected(refusal_error("每个客户端请选择 1 至 6 个不同服务商。", RefusalReason::input_invalid));
        for (const auto& id : ids) {
            if (!route_may_name(client, id)) return std::unexpected(refusal_error(std::string(kChatGptRouteRefusal), RefusalReason::unsupported));
            auto p = providers.find(id);
            if (p == providers.end()) return std::unexpected(refusal_error("路由服务商已被移除，请重新选择。", RefusalReason::not_found));
            auto u = url::Url::parse(p->second.base_url);
            if (!u) return std::unexpected(refusal_error("服务商地址无效。", RefusalReason::input_invalid));
            if ((u->scheme() != "http" && u->scheme() != "https") || u->query() || u->fragment() ||
                u->has_credentials() || !u->has_host() || u->host().empty())
                return std::unexpected(refusal_error("服务商地址不支持代理转发。", RefusalReason::unsupported));
            if (is_loopback_host(u->host()) && u->port_or_known_default() == config.port)
                return std::unexpected(refusal_error("路由不能指向本地代理自身。", RefusalReason::input_invalid));
        }
    }

    for (const auto& [client, table] : config.stacks) {
        if ((client != "codex" && client != "claude") || table.empty() || table.size() > 1200)
            return std::unexpected(refusal_error("聚合模型目录无效。", RefusalReason::record_damaged));
        auto route = config.routes.find(client);
        for (const auto& [model_id, target] : table) {
            bool ok = (model_id.starts_with("kavex/") || model_id.starts_with("kavex-claude-")) &&
                      route != config.routes.end() &&
                      std::find(route->second.begin(), route->second.end(), target.provider) != route->second.end();
            if (ok) {
                auto p = providers.find(target.provider);
                ok = p != providers.end() && p->second.platform.has_value();
                if (ok) {
                    const auto& models = p->second.platform->models;
                    ok = std::find(models.begin(), models.end(), target.model) != models.end();
                }
            }
            if (!ok) return std::unexpected(refusal_error("聚合模型没有有效的平台绑定。", RefusalReason::connect_first));
        }
    }

    constexpr std::uint64_t kMaxPrice = 1'000'000'000;
    for (const auto& [key, p] : config.prices)
        if (p.input_micro_usd_per_million > kMaxPrice || p.output_micro_usd_per_million > kMaxPrice ||
            p.cache_read_micro_usd_per_million > kMaxPrice || p.cache_write_micro_usd_per_million > kMaxPrice)
            return std::unexpected(refusal_error("单价不能超过每百万 Token 1000 美元。", RefusalReason::input_invalid));
    return {};
}

}  // namespace kavex::proxy
