#include "account/provider_balance.hpp"

#include <charconv>
#include <cmath>

#include "core/http/client.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kavex::account {

namespace {

struct Vendor {
    std::string_view host;
    std::string_view provider_id;
    std::string_view endpoint;
};

// The vendors' documented API hosts; StepFun answers on either domain, its
// balance on the primary one only.
constexpr Vendor kVendors[] = {
    {"api.novita.ai", "novita", "https://api.novita.ai/v3/user/balance"},
    {"openrouter.ai", "openrouter", "https://openrouter.ai/api/v1/credits"},
    {"api.siliconflow.com", "siliconflow-en", "https://api.siliconflow.com/v1/user/info"},
    {"api.siliconflow.cn", "siliconflow-cn", "https://api.siliconflow.cn/v1/user/info"},
    {"api.stepfun.com", "stepfun", "https://api.stepfun.com/v1/accounts"},
    {"api.stepfun.ai", "stepfun", "https://api.stepfun.com/v1/accounts"},
    {"api.deepseek.com", "deepseek", "https://api.deepseek.com/user/balance"},
};

std::optional<double> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text == "-") return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ProviderBalance wallet(std::string plan, std::optional<double> remaining, std::string unit) {
    ProviderBalance b;
    b.plan_name = std::move(plan);
    b.is_valid = true;
    b.remaining = remaining;
    b.unit = std::move(unit);
    return b;
}

BalanceOutcome succeeded(std::vector<ProviderBalance> data) { return BalanceOutcome{true, std::move(data), std::nullopt}; }
BalanceOutcome no_wallet() { return BalanceOutcome{false, std::nullopt, std::string(kNoWalletData)}; }

// Whichever of the three ways a failed exchange is told.
KavexError network_failure() {
    return refusal_error("余额查询网络请求失败，已保留上次结果。", RefusalReason::source_unreachable);
}
KavexError body_too_large() { return refusal_error("余额接口响应过大。", RefusalReason::remote_failed); }
KavexError body_interrupted() {
    return refusal_error("余额响应读取中断，已保留上次结果。", RefusalReason::remote_failed);
}

}  // namespace

Result<BalanceEndpoint> resolve_balance_endpoint(std::string_view base_url) {
    auto parsed = url::Url::parse(base_url);
    if (!parsed) return refuse("服务商地址无效。", RefusalReason::input_invalid);
    if (parsed->scheme() != "https" || parsed->port_or_known_default() != 443 || parsed->has_credentials())
        return refuse("余额查询只支持已识别的官方 HTTPS 服务商地址。", RefusalReason::unsupported);
    for (const Vendor& v : kVendors)
        if (parsed->host() == v.host) return BalanceEndpoint{std::string(v.provider_id), std::string(v.endpoint)};
    return refuse("该服务商没有适配余额接口，请在服务商网站查看。", RefusalReason::unsupported);
}

std::optional<double> read_finite_amount(const json::Value& object, std::string_view key) {
    const json::Value* member = object.get(key);
    if (!member) return std::nullopt;
    std::optional<double> value;
    if (member->is_number()) value = member->as_f64();
    else if (member->is_string()) value = parse_decimal(member->as_str());
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

BalanceOutcome single_amount_balance(std::string plan_name, std::optional<double> amount, std::string unit) {
    if (!amount || !std::isfinite(*amount)) return no_wallet();
    return succeeded({wallet(std::move(plan_name), amount, std::move(unit))});
}

BalanceOutcome parse_novita_balance(const json::Value& answer) {
    auto amount = read_finite_amount(answer, "availableBalance");
    if (!amount) return no_wallet();
    return single_amount_balance("Novita AI", *amount / 10000.0, "USD");
}

BalanceOutcome parse_openrouter_balance(const json::Value& answer) {
    const json::Value* data = answer.get("data");
    const json::Value& from = data ? *data : answer;
    auto credits = read_finite_amount(from, "total_credits");
    auto usage = read_finite_amount(from, "total_usage");
    if (!credits || !usage || !std::isfinite(*credits - *usage)) return no_wallet();
    ProviderBalance b = wallet("OpenRouter", *credits - *usage, "USD");
    b.total = credits;
    b.used = usage;
    return succeeded({std::move(b)});
}

BalanceOutcome parse_deepseek_balance(const json::Value& answer) {
    const json::Value* infos = answer.get("balance_infos");
    std::vector<ProviderBalance> entries;
    if (infos && infos->is_array())
        for (const json::Value& info : *infos->if_array()) {
            const json::Value* currency = info.get("currency");
            std::string unit = currency && currency->is_string() ? std::string(currency->as_str()) : "CNY";
            entries.push_back(wallet(unit, read_finite_amount(info, "total_balance"), unit));
        }
    const bool some_positive = std::any_of(entries.begin(), entries.end(),
                                           [](const ProviderBalance& b) { return b.remaining && *b.remaining > 0; });
    if (some_positive)
        std::erase_if(entries, [](const ProviderBalance& b) { return b.remaining && !(*b.remaining > 0); });
    if (entries.empty()) return BalanceOutcome{true, std::nullopt, std::nullopt};
    return succeeded(std::move(entries));
}

BalanceOutcome read_vendor_balance(std::string_view provider_id, const json::Value& answer) {
    BalanceOutcome outcome;
    if (provider_id == "novita") outcome = parse_novita_balance(answer);
    else if (provider_id == "openrouter") outcome = parse_openrouter_balance(answer);
    else if (provider_id == "deepseek") outcome = parse_deepseek_balance(answer);
    else if (provider_id == "stepfun") outcome = single_amount_balance("StepFun", read_finite_amount(answer, "balance"), "CNY");
    else if (provider_id == "siliconflow-en" || provider_id == "siliconflow-cn") {
        const json::Value* data = answer.get("data");
        outcome = single_amount_balance("SiliconFlow", data ? read_finite_amount(*data, "totalBalance") : std::nullopt,
                                        provider_id == "siliconflow-cn" ? "CNY" : "USD");
    }
    const bool usable = outcome.data && std::any_of(outcome.data->begin(), outcome.data->end(),
                                                    [](const ProviderBalance& b) { return b.remaining.has_value(); });
    return usable ? outcome : no_wallet();
}

async::Task<Result<ProviderBalanceResult>> query_provider_balance(app::App& app, const BalanceEnv& env, std::string id,
                                                                  std::string expected_revision) {
    std::optional<settings::LocalProvider> provider;
    {
        auto s = co_await app.settings.read();
        if (auto it = s->local_providers.find(id); it != s->local_providers.end()) provider = it->second;
    }
    if (!provider) co_return refuse("服务商已移除。", RefusalReason::not_found);
    if (provider->revision != expected_revision)
        co_return refuse("服务商已变化，请刷新列表后再查询。", RefusalReason::changed_meanwhile);
    auto endpoint = resolve_balance_endpoint(provider->base_url);
    if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
    auto read_key = [&] { return vault_get(*app.vault, provider->vault_handle); };
    // Not a co_await inside a conditional expression: g++ 12 mistranslates those.
    Result<std::optional<SecretString>> key = std::nullopt;
    if (env.blocking) key = co_await async::run_blocking(*env.blocking, read_key);
    else key = read_key();
    if (!key) co_return std::unexpected(std::move(key).error());
    if (!*key) co_return refuse("服务商密钥缺失。", RefusalReason::record_damaged);

    http::ClientConfig config;
    config.total_timeout = env.limit;
    config.redirects = http::RedirectPolicy::none();  // the key never follows a redirect
    config.proxy.mode = http::ProxyMode::System;
    auto client = http::Client::create(env.network, config);
    if (!client) co_return refuse("无法建立余额查询客户端。", RefusalReason::system_unavailable);
    auto request = http::Request::get(endpoint->url);
    request.header("authorization", "Bearer " + std::string((*key)->view()));
    request.header("accept", "application/json");
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail(network_failure());
    const int status = response->status();
    if (status < 200 || status > 299)
        co_return refuse("余额查询失败（HTTP " + std::to_string(status) + "），请检查服务商密钥或权限。",
                         RefusalReason::remote_failed);
    if (auto length = response->header("content-length")) {
        std::uint64_t announced = 0;
        auto text = trim_unicode_space(*length);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
        if (ec == std::errc() && end == text.data() + text.size() && announced > kBalanceBodyCap)
            co_return fail(body_too_large());
    }
    std::string body;
    while (true) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return fail(body_interrupted());
        if (chunk->empty()) break;
        if (body.size() + chunk->size() > kBalanceBodyCap) co_return fail(body_too_large());
        body += *chunk;
    }
    auto answer = json::parse_json_value(body);
    if (!answer) co_return refuse("余额接口返回格式无效。", RefusalReason::remote_failed);
    co_return ProviderBalanceResult{std::move(id), std::move(expected_revision),
                                    env.clock->rfc3339_utc_now(UtcStyle::numeric),
                                    read_vendor_balance(endpoint->provider_id, *answer)};
}

}  // namespace kavex::account
