#pragma once
// The balance a provider's vendor reports for the provider's key: which
// provider addresses belong to a vendor with a balance endpoint, the request
// to that endpoint (no redirect is followed while the key rides along), and
// each vendor's answer read into wallet entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/async/runtime.hpp"
#include "core/http/types.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"

namespace kavex::account {

struct BalanceEndpoint {
    std::string provider_id;  // "novita", "openrouter", "siliconflow-en", "siliconflow-cn", "stepfun", "deepseek"
    std::string url;
};

// One wallet; every member is left out when absent.
struct ProviderBalance {
    std::optional<std::string> plan_name;
    std::optional<std::string> extra;
    std::optional<bool> is_valid;
    std::optional<std::string> invalid_message;
    std::optional<double> total;
    std::optional<double> used;
    std::optional<double> remaining;
    std::optional<std::string> unit;

    static auto json_record() {
        using R = ProviderBalance;
        return json::record<R>("ProviderBalance", json::lenient, json::field("planName", &R::plan_name).omit_when_none(),
                               json::field("extra", &R::extra).omit_when_none(),
                               json::field("isValid", &R::is_valid).omit_when_none(),
                               json::field("invalidMessage", &R::invalid_message).omit_when_none(),
                               json::field("total", &R::total).omit_when_none(),
                               json::field("used", &R::used).omit_when_none(),
                               json::field("remaining", &R::remaining).omit_when_none(),
                               json::field("unit", &R::unit).omit_when_none());
    }
    friend bool operator==(const ProviderBalance&, const ProviderBalance&) = default;
};

struct BalanceOutcome {
    bool success = false;
    std::optional<std::vector<ProviderBalance>> data;
    std::optional<std::string> error;

    static auto json_record() {
        using R = BalanceOutcome;
        return json::record<R>("BalanceOutcome", json::lenient, json::field("success", &R::success),
                               json::field("data", &R::data).omit_when_none(),
                               json::field("error", &R::error).omit_when_none());
    }
    friend bool operator==(const BalanceOutcome&, const BalanceOutcome&) = default;
};

// The reply of query_provider_balance.
struct ProviderBalanceResult {
    std::string provider_id;
    std::string provider_revision;
    std::string checked_at;  // RFC 3339 in UTC with "+00:00"
    BalanceOutcome result;

    static auto json_record() {
        using R = ProviderBalanceResult;
        return json::record<R>("ProviderBalanceResult", json::lenient, json::field("provider_id", &R::provider_id),
                               json::field("provider_revision", &R::provider_revision),
                               json::field("checked_at", &R::checked_at), json::field("result", &R::result));
    }
    friend bool operator==(const ProviderBalanceResult&, const ProviderBalanceResult&) = default;
};

inline constexpr std::string_view kNoWalletData = "余额接口未返回可识别的钱包数据。";
inline constexpr std::uint64_t kBalanceBodyCap = 1'048'576;

// The vendor's fixed balance endpoint for a provider address on its official HTTPS host.
Result<BalanceEndpoint> resolve_balance_endpoint(std::string_view base_url);

// A JSON number, or a string that reads completely as a decimal number; finite only.
std::optional<double> read_finite_amount(const json::Value& object, std::string_view key);
BalanceOutcome parse_novita_balance(const json::Value& answer);
BalanceOutcome parse_openrouter_balance(const json::Value& answer);
BalanceOutcome parse_deepseek_balance(const json::Value& answer);
BalanceOutcome single_amount_balance(std::string plan_name, std::optional<double> amount, std::string unit);
// The vendor's reader, then the one no-wallet failure for anything without a remaining amount.
BalanceOutcome read_vendor_balance(std::string_view provider_id, const json::Value& answer);

struct BalanceEnv {
    http::Network network;  // its executor drives the request
    async::asio::thread_pool* blocking = nullptr;  // the vault read
    const Clock* clock = &real_clock();
    std::chrono::milliseconds limit{20'000};  // the whole request
};

async::Task<Result<ProviderBalanceResult>> query_provider_balance(app::App& app, const BalanceEnv& env, std::string id,
                                                                  std::string expected_revision);

}  // namespace kavex::account
