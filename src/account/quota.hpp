#pragma once
// The account's quota and usage: the quota record and the usage summed over
// the account's user keys, fetched side by side; and the quota view behind
// `fetch_account` and the low-balance watcher, which keeps the settings'
// quota unit in step with the platform, classifies the balance into a band
// and announces it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "account/guard.hpp"
#include "api/records.hpp"
#include "core/json/codec.hpp"

namespace kavex::account {

// Also called UsageSummary: the sum over the account's visible user keys.
struct AccountUsage {
    std::int64_t total_quota_used = 0;
    std::optional<std::int64_t> request_count;  // never known from the key list
    std::string scope = "api_keys";
    std::optional<std::uint64_t> key_count;

    static auto json_record() {
        using R = AccountUsage;
        return json::record<R>("AccountUsage", json::lenient, json::field("total_quota_used", &R::total_quota_used),
                               json::field("request_count", &R::request_count), json::field("scope", &R::scope),
                               json::field("key_count", &R::key_count));
    }
    friend bool operator==(const AccountUsage&, const AccountUsage&) = default;
};

inline constexpr std::int32_t kUsagePageSize = 100;
inline constexpr std::int32_t kUsagePageLimit = 1000;
inline constexpr std::string_view kKeyPagesIncomplete = "密钥列表分页不完整，暂不能确认累计用量";
inline constexpr std::string_view kKeyListChanged = "密钥列表在同步期间发生变化，请稍后刷新用量";
inline constexpr std::string_view kKeyUsageInvalid = "平台返回的密钥用量数值无效";

// Key id to its used quota: API_ERROR "平台返回的密钥用量数值无效" for a negative
// value or a sum beyond 64 bits.
Result<AccountUsage> summarize_key_usage(const std::map<std::int64_t, std::int64_t>& used_by_key);

// Pages of 100 keys from page 1 until the distinct ids reach the first page's
// total; a total that moves, a page that ends the list early or overshoots
// it, an id below 1, or 1000 pages without finishing fail the summary.
async::Task<Result<AccountUsage>> sum_key_usage(const api::ApiClient& client, SecretString token);

// Both halves at once, each with its own result (also fetch_account_quota_and_usage).
struct QuotaAndUsage {
    Result<api::Quota> quota;
    Result<AccountUsage> usage;
};
async::Task<QuotaAndUsage> fetch_quota_and_usage(const api::ApiClient& client, SecretString token);

// "healthy" for an unlimited account; else "zero" at 0 or less, "critical"
// below threshold / 5, "warn" below the threshold, "healthy" from there.
std::string_view quota_band(std::int64_t quota, bool unlimited, std::int64_t threshold_raw_units);
// quota / quota_per_unit, 0 when the unit is not positive.
double quota_usd(std::int64_t quota, std::int64_t quota_per_unit);

// The result of `fetch_account` (also AccountQuotaState).
struct AccountQuotaView {
    api::Quota quota;
    std::optional<AccountUsage> usage;
    double usd = 0;
    std::string band;
    std::int64_t quota_per_unit = 0;
    std::string fetched_at;  // UTC, "+00:00"

    static auto json_record() {
        using R = AccountQuotaView;
        return json::record<R>("AccountQuotaView", json::lenient, json::field("quota", &R::quota),
                               json::field("usage", &R::usage), json::field("usd", &R::usd),
                               json::field("band", &R::band), json::field("quota_per_unit", &R::quota_per_unit),
                               json::field("fetched_at", &R::fetched_at));
    }
};

// The quota view inside the account guard. A failed usage half leaves `usage`
// none; a positive platform quota unit that differs is saved to the settings
// (a failed save keeps it in memory); `quota_updated` is sent after the
// settings lock is released.
async::Task<Result<AccountQuotaView>> load_account_quota(app::App& app, const AccountEnv& env);

}  // namespace kavex::account
