/*
 * Makes the account calls to the platform: quota, models, command-line keys, announcements and
 * usage statistics. Simple reads go through send_platform_request; calls that need the status, the
 * raw body or their own limits use platform_exchange and then decode_envelope. Key calls remove
 * the token from error texts and wipe replies that may hold a full key. Announcements and
 * statistics are checked as a whole after decoding, and one bad value refuses the entire reply.
 */
#include "api/account.hpp"

#include <cmath>

#include "api/request.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kavex::api {

awaitable<Result<Quota>> fetch_quota(const ApiClient& client, SecretString token) {
    co_return co_await send_platform_request<Quota>(client, Method::Get, "/api/app-account/quota", token);
}

awaitable<Result<ModelCatalog>> fetch_model_catalog(const ApiClient& client, SecretString token) {
    co_return co_await send_platform_request<ModelCatalog>(client, Method::Get, "/api/app-account/models", token);
}

// Accepts both shapes of the list: a bare array, or an object with the array under "keys". An
// object without "keys" counts as an empty list, not as an error.
Result<std::vector<MintedKey>> cli_keys_from_data(const json::Value& data, std::string_view token) {
    const json::Value* list = &data;
    static const json::Value empty_list = json::Value::array();
    if (!data.is_array()) {
        const json::Value* keys = data.get("keys");
        list = keys ? keys : &empty_list;
    }
    auto keys = json::from_value<std::vector<MintedKey>>(*list);
    // The reader quotes strings it found, which may be key-shaped.
    if (!keys) return fail(ErrorCode::API_ERROR, redact_text(keys.error().display(), token));
    return std::move(*keys);
}

awaitable<Result<std::vector<MintedKey>>> list_cli_keys(const ApiClient& client, SecretString token) {
    auto data = co_await send_platform_request<json::Value>(client, Method::Get, "/api/app-account/cli-keys", token);
    if (!data) co_return fail(std::move(data).error());
    // The list may hold keys in full: the tree is wiped once they are masked.
    auto keys = cli_keys_from_data(*data, token.view());
    // This runs whether or not the conversion succeeded, and has to stay after it, because the
    // conversion reads the tree.
    json::wipe_value(*data);
    co_return keys;
}

awaitable<Result<MintedKey>> mint_cli_key(const ApiClient& client, SecretString token, std::string device_label,
                                          std::optional<std::string> group) {
    MintCliKeyRequest request{std::move(device_label), std::move(group), false};
    auto body = json::to_compact(request);
    // Nothing has been sent at this point, so a failure here cannot have created a key.
    if (!body) co_return fail(ErrorCode::INTERNAL, body.error().display());
    auto reply = co_await platform_exchange(client, Method::Post, "/api/app-account/cli-key", token, std::move(*body));
    // A request that got no answer may still have been carried out, so this error goes through
    // name_unanswered instead of being passed on as it is.
    if (!reply) co_return fail(name_unanswered(std::move(reply).error(), kMintUnanswered));
    // Tested before decoding, so a 404 gives this error whatever its body says.
    if (reply->status == 404)
        co_return fail(ErrorCode::SCOPE_RECONSENT_REQUIRED, "key minting is not available on this deployment yet");
    auto minted = decode_envelope<MintedKey>(reply->status, reply->body);
    // The reply holds the new key in full: its text does not outlive the
    // decoding, and an error built from it keeps neither the token nor the raw body.
    wipe_string(reply->body);
    if (!minted) co_return fail(redact_api_error(std::move(minted).error(), token.view()));
    co_return std::move(*minted);
}

awaitable<Status> revoke_cli_key(const ApiClient& client, SecretString token, std::int64_t key_id) {
    auto reply = co_await platform_exchange(client, Method::Delete, "/api/app-account/cli-keys/" + std::to_string(key_id),
                                            token, std::nullopt);
    if (!reply) co_return fail(std::move(reply).error());
    // Decoded only to learn whether the platform reported success; the data itself is dropped.
    auto decoded = decode_envelope<std::optional<json::Value>>(reply->status, reply->body);
    if (!decoded) co_return fail(redact_api_error(std::move(decoded).error(), token.view()));
    co_return Status{};
}

// ---------------------------------------------------------------------------
// Announcements

awaitable<Result<std::vector<Announcement>>> fetch_published_announcements(const ApiClient& client,
                                                                           SecretString token,
                                                                           http::Milliseconds timeout) {
    // A failed exchange and an undecodable reply give this same error, and the underlying cause is
    // not passed on. Only the content checks at the end report a different code.
    auto unavailable = [] { return fail(ErrorCode::NETWORK_UNREACHABLE, "平台公告暂时无法读取"); };
    ExchangeOptions options{kAnnouncementsBodyLimit, timeout};
    auto reply = co_await platform_exchange(client, Method::Get, "/api/app-account/announcements", token,
                                            std::nullopt, options);
    if (!reply) co_return unavailable();
    auto decoded = decode_envelope<PublishedAnnouncements>(reply->status, reply->body);
    if (!decoded) co_return unavailable();
    co_return validate_announcements(std::move(*decoded));
}

bool is_rfc3339_date_time(std::string_view text) { return parse_rfc3339(text).has_value(); }

namespace {

bool has_control_character(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Works on code points, not bytes: "À" is stored as C3 80, and a byte test would take its
        // second byte for a control character. The ranges refused are U+0000 to U+001F and U+007F
        // to U+009F.
        char32_t c = utf8_next(text, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

}  // namespace

// Takes the list by value and hands the same items back unchanged if all of them pass. Sizes are
// counted in bytes, so a text outside ASCII reaches its limit with fewer characters.
Result<std::vector<Announcement>> validate_announcements(PublishedAnnouncements announcements) {
    auto invalid = [] { return fail(ErrorCode::API_ERROR, "平台公告格式无效"); };
    auto& items = announcements.items;
    if (items.size() > 100) return invalid();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Announcement& a = items[i];
        if (a.id.empty() || a.id.size() > 128 || has_control_character(a.id)) return invalid();
        // Each id is compared with those before it, which finds every duplicate pair once. The
        // limit of 100 items keeps this to at most 4950 comparisons.
        for (std::size_t j = 0; j < i; ++j)
            if (items[j].id == a.id) return invalid();
        if (a.title.size() > 512) return invalid();
        // Content of nothing but white space is refused, while the size limit applies to the
        // untrimmed text. A title, by contrast, may be empty.
        if (trim_unicode_space(a.content).empty() || a.content.size() > 65536) return invalid();
        if (a.published_at && !is_rfc3339_date_time(*a.published_at)) return invalid();
    }
    // `items` is a reference into the parameter, so without the move the whole list would be
    // copied.
    return std::move(items);
}

// ---------------------------------------------------------------------------
// Usage analytics

Status validate_analytics_request(std::string_view period, std::int32_t tz_offset_minutes) {
    bool period_ok = period == "7d" || period == "30d" || period == "today";
    // Both ends are allowed: -720 minutes is UTC-12:00 and 840 is UTC+14:00.
    if (!period_ok || tz_offset_minutes < -720 || tz_offset_minutes > 840)
        return fail(ErrorCode::API_ERROR, "统计时间范围无效");
    return {};
}

awaitable<Result<AccountAnalytics>> fetch_analytics(const ApiClient& client, SecretString token, std::string period,
                                                    std::int32_t tz_offset_minutes, http::Milliseconds timeout) {
    // Checked before the request is built, so an unsupported range costs no network call.
    CO_TRY(validate_analytics_request(period, tz_offset_minutes));
    std::string path = "/api/app-account/analytics?" +
                       url::form_urlencode_pairs({{"period", period}, {"tz_offset_minutes", std::to_string(tz_offset_minutes)}});
    ExchangeOptions options{kAnalyticsBodyLimit, timeout};
    auto reply = co_await platform_exchange(client, Method::Get, path, token, std::nullopt, options);
    if (!reply) co_return fail(ErrorCode::NETWORK_UNREACHABLE, "账户统计暂时无法读取，请稍后刷新");
    auto decoded = decode_envelope<AccountAnalytics>(reply->status, reply->body);
    // The status chooses only the text shown to the user; the error code stays the one from
    // decoding. A 401, for example, asks for a new login.
    if (!decoded) {
        std::string message;
        switch (reply->status) {
            case 401: message = "账户登录已失效，请重新登录后查看统计"; break;
            case 403: message = "当前应用暂未获准读取账户统计"; break;
            case 404: message = "当前平台暂未开放账户统计"; break;
            default: message = "账户统计暂时无法读取，请稍后刷新"; break;
        }
        co_return fail(decoded.error().code(), std::move(message));
    }
    // Compared with the values that were asked for, so a well-formed report for another period or
    // offset is refused too.
    CO_TRY(validate_analytics_report(*decoded, period, tz_offset_minutes));
    co_return std::move(*decoded);
}

namespace {

// `whole` must not be zero; the caller makes sure of that. The tolerance leaves room for a rate
// cut or rounded to two decimals: for 2 of 3 the exact rate is 66.667, so 66.66 and 66.67 pass,
// while 66.6 is off by 0.067 and fails.
bool rate_close(double reported, std::int64_t part, std::int64_t whole) {
    double expected = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    return std::fabs(reported - expected) <= 0.011;
}

// An absent rate is out of range, so callers use this only where a rate is required.
bool rate_in_range(const std::optional<double>& rate) {
    return rate && std::isfinite(*rate) && *rate >= 0.0 && *rate <= 100.0;
}

}  // namespace

// The order of the checks matters: signs come before sums and differences, and the presence of a
// rate is settled before its value is compared.
Status validate_analytics_report(const AccountAnalytics& r, std::string_view period, std::int32_t tz_offset_minutes) {
    auto invalid = [] { return fail(ErrorCode::API_ERROR, "平台统计数据暂时无效，请稍后刷新"); };
    if (r.scope != "account" || r.period != period || r.timezone_offset_minutes != tz_offset_minutes) return invalid();
    if (r.start_timestamp < 0 || r.end_timestamp < r.start_timestamp) return invalid();
    // start is not negative and end is not below it: the difference cannot overflow.
    if (r.end_timestamp - r.start_timestamp >= 2678401) return invalid();
    if (!is_rfc3339_date_time(r.generated_at)) return invalid();
    for (std::int64_t count : {r.input_tokens, r.output_tokens, r.total_tokens, r.cached_input_tokens,
                               r.cache_write_tokens, r.cache_rate_denominator, r.successful_requests,
                               r.failed_requests, r.total_requests})
        if (count < 0) return invalid();
    std::int64_t sum = 0;
    // The builtin returns true when the sum does not fit, so totals that wrapped around cannot
    // match by accident. With 100 input and 50 output tokens the total has to be exactly 150.
    if (__builtin_add_overflow(r.input_tokens, r.output_tokens, &sum) || sum != r.total_tokens) return invalid();
    if (__builtin_add_overflow(r.successful_requests, r.failed_requests, &sum) || sum != r.total_requests)
        return invalid();
    // The cache rate is measured against input tokens alone, and the cached ones are a part of
    // them, which keeps the expected rate at or below 100.
    if (r.cache_rate_denominator != r.input_tokens || r.cached_input_tokens > r.input_tokens) return invalid();
    // With no requests there is nothing to divide by, so the rate has to be absent; with at least
    // one it has to be present and between 0 and 100. The next line does the same for the cache
    // rate.
    if (r.total_requests == 0 ? r.success_rate.has_value() : !rate_in_range(r.success_rate)) return invalid();
    if (r.input_tokens == 0 ? r.cache_hit_rate.has_value() : !rate_in_range(r.cache_hit_rate)) return invalid();
    // A rate that is present here implies a total above zero, so rate_close does not divide by
    // zero. With 30 of 120 input tokens cached, the rate below has to be close to 25.
    if (r.success_rate && !rate_close(*r.success_rate, r.successful_requests, r.total_requests)) return invalid();
    if (r.cache_hit_rate && !rate_close(*r.cache_hit_rate, r.cached_input_tokens, r.input_tokens)) return invalid();
    return {};
}

}  // namespace kavex::api
