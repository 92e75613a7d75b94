/*
 * Adds up the usage of the account's keys, fetches that sum beside the quota record, and turns
 * both into the quota view. In load_account_quota control passes through the account guard, the
 * paired fetch and a second identity check before settings are touched. A failed quota ends the
 * load, while a failed usage sum only leaves that part of the view out. The settings write lock
 * then covers the unit update, its save and the figures derived from the unit, so these agree with
 * each other.
 */
#include "account/quota.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/account.hpp"
#include "core/async/runtime.hpp"
#include "api/request.hpp"
#include "api/user_keys.hpp"
#include "settings/settings_file.hpp"

namespace kavex::account {

Result<AccountUsage> summarize_key_usage(const std::map<std::int64_t, std::int64_t>& used_by_key) {
    AccountUsage usage;
    for (const auto& [id, used] : used_by_key) {
        // A negative value has to be caught before the addition, since it would lower the sum
        // without overflowing. On overflow the builtin has already stored a wrapped total, which
        // is dropped with the local record.
        if (used < 0 || __builtin_add_overflow(usage.total_quota_used, used, &usage.total_quota_used))
            return fail(ErrorCode::API_ERROR, std::string(kKeyUsageInvalid));
    }
    usage.key_count = used_by_key.size();
    return usage;
}

async::Task<Result<AccountUsage>> sum_key_usage(const api::ApiClient& client, SecretString token) {
    auto incomplete = [] { return fail(ErrorCode::API_ERROR, std::string(kKeyPagesIncomplete)); };
    // Keyed by id, so a key that shows up on two pages because the list shifted counts once, with
    // the later page's value.
    std::map<std::int64_t, std::int64_t> used_by_key;
    std::optional<std::int64_t> total;
    for (std::int32_t page = 1; page <= kUsagePageLimit; ++page) {
        auto listed = co_await api::list_user_keys_page(client, token, page, kUsagePageSize);
        if (!listed) co_return fail(std::move(listed).error());
        if (listed->total < 0 || (total && *total != listed->total))
            co_return fail(ErrorCode::API_ERROR, std::string(kKeyListChanged));
        total = listed->total;
        for (const auto& key : listed->items) {
            if (key.id < 1) co_return incomplete();
            used_by_key.insert_or_assign(key.id, key.used_quota);
        }
        const auto seen = static_cast<std::int64_t>(used_by_key.size());
        // Tested before the empty-page check, so an account with no keys (total 0, empty first
        // page) gets a zero sum and not an error. With a total of 150, page 1 brings 100 ids and
        // page 2 the other 50, and the walk ends here.
        if (seen == *total) co_return summarize_key_usage(used_by_key);
        // A page holding only repeated ids is not empty, so the walk goes on to the next page.
        if (listed->items.empty() || seen > *total) co_return incomplete();
    }
    // Whatever total the platform reports, the walk ends here.
    co_return incomplete();
}

async::Task<QuotaAndUsage> fetch_quota_and_usage(const api::ApiClient& client, SecretString token) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto quota = api::fetch_quota(client, token);
    auto usage = sum_key_usage(client, token);
    // The joined tasks start only when awaited below. An error Result is an ordinary value to this
    // operator, so one half failing that way does not cancel the other; an exception would.
    auto both = std::move(quota) && std::move(usage);
    auto [q, u] = co_await async::on_one_strand(std::move(both));
    co_return QuotaAndUsage{std::move(q), std::move(u)};
}

std::string_view quota_band(std::int64_t quota, bool unlimited, std::int64_t threshold_raw_units) {
    if (unlimited) return "healthy";
    if (quota <= 0) return "zero";
    // Integer division: a threshold of 500 makes 1 to 99 critical and 100 to 499 warn. A threshold
    // below 5 divides to 0, so there is no critical band.
    if (quota < threshold_raw_units / 5) return "critical";
    if (quota < threshold_raw_units) return "warn";
    return "healthy";
}

double quota_usd(std::int64_t quota, std::int64_t quota_per_unit) {
    if (quota_per_unit <= 0) return 0.0;
    // Both sides become double first to keep the fraction: 250 over a unit of 500 gives 0.5, not
    // 0.
    return static_cast<double>(quota) / static_cast<double>(quota_per_unit);
}

async::Task<Result<AccountQuotaView>> load_account_quota(app::App& app, const AccountEnv& env) {
    auto guarded = co_await begin_account_request(app, env);
    if (!guarded) co_return fail(std::move(guarded).error());
    auto fetched = co_await fetch_quota_and_usage(guarded->client, guarded->token);
    if (!fetched.quota) co_return fail(std::move(fetched.quota).error());
    // The fetch suspended, and another account may have signed in meanwhile; checking here keeps
    // the old account's figures out of the settings and the event.
    auto same = co_await ensure_same_account(app, guarded->identity);
    if (!same) co_return fail(std::move(same).error());

    AccountQuotaView view;
    view.quota = *fetched.quota;
    if (fetched.usage) view.usage = std::move(*fetched.usage);
    {
        auto settings = co_await app.settings.write();
        const auto platform_unit = view.quota.quota_per_unit;
        if (platform_unit && *platform_unit > 0 && *platform_unit != settings->quota_per_unit) {
            settings->quota_per_unit = *platform_unit;
            // The save borrows the settings by reference. That holds because this coroutine keeps
            // the write lock and stays suspended until the save is done.
            const settings::Settings& to_save = *settings;
            auto save = [&to_save] { return settings::save_settings(to_save); };
            // A failed save keeps the new unit in memory; the next save writes it.
            (void)co_await on_pool(env, std::move(save));
        }
        // Read after the update, so the dollar figure uses the platform's new unit in the same
        // call that first sees it.
        const std::int64_t unit = settings->quota_per_unit;
        view.band = quota_band(view.quota.quota, view.quota.unlimited, settings->notify.threshold_raw_units);
        view.usd = quota_usd(view.quota.quota, unit);
        view.quota_per_unit = unit;
        view.fetched_at = format_rfc3339_utc(env.clock->now(), UtcStyle::numeric);
    }
    app::emit_app_event(app, app::QuotaUpdated{view.quota.quota, view.quota.unlimited, view.band, view.usd});
    co_return view;
}

}  // namespace kavex::account
