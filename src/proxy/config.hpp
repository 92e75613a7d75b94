#pragma once
// The local proxy's configuration as kept in local-proxy/config.json and
// received by the save command: the records and their JSON form.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "settings/settings_records.hpp"

namespace kavex::proxy {

// One target of a client's model table: which provider serves a model, under which name.
struct StackTarget {
    std::string provider;
    std::string model;

    static auto json_record() {
        return json::record<StackTarget>("StackTarget", json::strict, json::field("provider", &StackTarget::provider),
                                         json::field("model", &StackTarget::model));
    }
    friend bool operator==(const StackTarget&, const StackTarget&) = default;
};

struct CircuitBreakerConfig {
    std::uint32_t failure_threshold = 4;
    std::uint32_t success_threshold = 2;
    std::uint64_t timeout_seconds = 60;
    double error_rate_threshold = 0.6;
    std::uint32_t min_requests = 10;

    // The keys are camelCase, unlike every other key of the configuration.
    static auto json_record() {
        using C = CircuitBreakerConfig;
        return json::record<C>("CircuitBreakerConfig", json::lenient,
                               json::field("failureThreshold", &C::failure_threshold),
                               json::field("successThreshold", &C::success_threshold),
                               json::field("timeoutSeconds", &C::timeout_seconds),
                               json::field("errorRateThreshold", &C::error_rate_threshold),
                               json::field("minRequests", &C::min_requests));
    }
    friend bool operator==(const CircuitBreakerConfig&, const CircuitBreakerConfig&) = default;
};

// Micro-US-dollars per million tokens.
struct Pricing {
    std::uint64_t input_micro_usd_per_million = 0;
    std::uint64_t output_micro_usd_per_million = 0;
    std::uint64_t cache_read_micro_usd_per_million = 0;
    std::uint64_t cache_write_micro_usd_per_million = 0;

    static auto json_record() {
        return json::record<Pricing>(
            "Pricing", json::strict, json::field("input_micro_usd_per_million", &Pricing::input_micro_usd_per_million),
            json::field("output_micro_usd_per_million", &Pricing::output_micro_usd_per_million),
            json::field("cache_read_micro_usd_per_million", &Pricing::cache_read_micro_usd_per_million),
            json::field("cache_write_micro_usd_per_million", &Pricing::cache_write_micro_usd_per_million));
    }
    friend bool operator==(const Pricing&, const Pricing&) = default;
};

struct LocalProxyConfig {
    std::map<std::string, std::map<std::string, StackTarget>> stacks;  // client route key -> model -> target
    std::uint16_t port = 0;
    std::map<std::string, std::vector<std::string>> routes;  // client route key -> provider ids in order
    bool fallback_on_http_error = false;
    std::map<std::string, Pricing> prices;
    CircuitBreakerConfig circuit;

    static auto json_record() {
        using C = LocalProxyConfig;
        return json::record<C>("Config", json::strict, json::field("stacks", &C::stacks).defaulted(),
                               json::field("port", &C::port), json::field("routes", &C::routes),
                               json::field("fallback_on_http_error", &C::fallback_on_http_error).defaulted(),
                               json::field("prices", &C::prices).defaulted(),
                               json::field("circuit", &C::circuit).defaulted());
    }
    friend bool operator==(const LocalProxyConfig&, const LocalProxyConfig&) = default;
};

// The whole text of local-proxy/config.json.
json::Expected<LocalProxyConfig> parse_local_proxy_config_json(std::string_view bytes);

// The proxy's refusal of a configuration it cannot read safely: CONFIG_AMBIGUOUS
// with a sentence that says what to do. Its other refusals name their reason.
inline KavexError proxy_refusal(std::string message) {
    return KavexError(ErrorCode::CONFIG_AMBIGUOUS, std::move(message));
}

inline constexpr std::uint16_t kDefaultProxyPort = 15721;
// The built-in configuration used while no file exists.
LocalProxyConfig default_local_proxy_config();

// The folder "local-proxy" in the data folder (config.json, usage.sqlite) and the file.
std::filesystem::path local_proxy_dir();
std::filesystem::path local_proxy_config_path();

// The stored configuration (not validated); the defaults when there is no file.
Result<LocalProxyConfig> load_local_proxy_config();
Result<LocalProxyConfig> load_local_proxy_config_from(const std::filesystem::path& file);
// Pretty JSON, two-space indent, no final line feed, through the atomic writer.
Status save_local_proxy_config(const std::filesystem::path& file, const LocalProxyConfig& config);

// Provider id to provider: the saved local providers plus the official accounts offered as providers.
using ProviderTable = std::map<std::string, settings::LocalProvider>;

// Whether a route of `client` may name the provider: a ChatGPT account
// ("official-codex-…") serves only the native Responses streams of Codex and
// OpenCode; the refusal says so.
bool route_may_name(std::string_view client, std::string_view provider_id) noexcept;
inline constexpr std::string_view kChatGptRouteRefusal =
    "ChatGPT 会员当前只支持 Codex 或 OpenCode 的原生 Responses 流式请求。";

// The first failed check, in the fixed order: figures, routes, stacks, prices.
Status validate_local_proxy_config(const LocalProxyConfig& config, const ProviderTable& providers);

// True when a URL host names this machine's loopback (any spelling: localhost
// and its subdomains, 127.0.0.0/8, ::1, the unspecified addresses, IPv4-mapped forms).
bool is_loopback_host(std::string_view host) noexcept;

}  // namespace kavex::proxy
