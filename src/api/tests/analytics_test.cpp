// Usage analytics: the request check, the exchange with its status-chosen
// messages, and the fourteen consistency rules of a report.

#include <gtest/gtest.h>

#include <cmath>

#include "api/account.hpp"
#include "fakes/fake_platform.hpp"
#include "harness.hpp"

using namespace kavex;
using namespace kavex::api;
using fakes::Reply;

namespace {

AccountAnalytics good_report() {
    AccountAnalytics r;
    r.scope = "account";
    r.period = "7d";
    r.start_timestamp = 1767225600;
    r.end_timestamp = r.start_timestamp + 7 * 86400;
    r.timezone_offset_minutes = -480;
    r.generated_at = "2026-01-08T00:00:00Z";
    r.input_tokens = 120;
    r.output_tokens = 80;
    r.total_tokens = 200;
    r.cached_input_tokens = 30;
    r.cache_rate_denominator = 120;
    r.successful_requests = 2;
    r.failed_requests = 1;
    r.total_requests = 3;
    r.success_rate = 66.67;
    r.cache_hit_rate = 25.0;
    return r;
}

TEST(Analytics, RequestCheck) {
    for (const char* p : {"7d", "30d", "today"}) EXPECT_TRUE(validate_analytics_request(p, 0));
    for (const char* p : {"7D", "1d", ""})
        EXPECT_EQ(validate_analytics_request(p, 0).error().message(), "统计时间范围无效");
    EXPECT_TRUE(validate_analytics_request("7d", -720));
    EXPECT_TRUE(validate_analytics_request("7d", 840));
    EXPECT_FALSE(validate_analytics_request("7d", -721));
    EXPECT_FALSE(validate_analytics_request("7d", 841));
}

TEST(Analytics, ConsistencyRules) {
    using Edit = void (*)(AccountAnalytics&);
    struct Row {
        const char* name;
        Edit edit;
        bool ok;
    };
    const Row rows[] = {
        {"as sent", [](AccountAnalytics&) {}, true},
        {"scope user", [](AccountAnalytics& r) { r.scope = "user"; }, false},
        {"other period", [](AccountAnalytics& r) { r.period = "30d"; }, false},
        {"other offset", [](AccountAnalytics& r) { r.timezone_offset_minutes = 0; }, false},
        {"negative start", [](AccountAnalytics& r) { r.start_timestamp = -1; }, false},
        {"31 days", [](AccountAnalytics& r) { r.end_timestamp = r.start_timestamp + 2678400; }, true},
        {"a second more", [](AccountAnalytics& r) { r.end_timestamp = r.start_timestamp + 2678401; }, false},
        {"end before start", [](AccountAnalytics& r) { r.end_timestamp = r.start_timestamp - 1; }, false},
        {"generated bare date", [](AccountAnalytics& r) { r.generated_at = "2026-01-08"; }, false},
        {"generated with space", [](AccountAnalytics& r) { r.generated_at = "2026-01-08 08:00:00+08:00"; }, true},
        {"negative count", [](AccountAnalytics& r) { r.cache_write_tokens = -1; }, false},
        {"token sum", [](AccountAnalytics& r) { r.total_tokens = 201; }, false},
        {"token overflow", [](AccountAnalytics& r) {
             r.input_tokens = INT64_MAX; r.output_tokens = 1; r.total_tokens = INT64_MIN;
             r.cache_rate_denominator = INT64_MAX; }, false},
        {"request sum", [](AccountAnalytics& r) { r.total_requests = 4; }, false},
        {"cached above input", [](AccountAnalytics& r) { r.cached_input_tokens = 121; }, false},
        {"denominator", [](AccountAnalytics& r) { r.cache_rate_denominator = 119; }, false},
        {"no requests with a rate", [](AccountAnalytics& r) {
             r.successful_requests = r.failed_requests = r.total_requests = 0; r.success_rate = 0.0; }, false},
        {"no requests without a rate", [](AccountAnalytics& r) {
             r.successful_requests = r.failed_requests = r.total_requests = 0; r.success_rate.reset(); }, true},
        {"requests without a rate", [](AccountAnalytics& r) { r.success_rate.reset(); }, false},
        {"66.6", [](AccountAnalytics& r) { r.success_rate = 66.6; }, false},
        {"66.68", [](AccountAnalytics& r) { r.success_rate = 66.68; }, false},
        {"below zero within tolerance", [](AccountAnalytics& r) {
             r.successful_requests = 0; r.failed_requests = 3; r.success_rate = -0.005; }, false},
        {"rate not finite", [](AccountAnalytics& r) { r.success_rate = INFINITY; }, false},
        {"no input with a hit rate", [](AccountAnalytics& r) {
             r.input_tokens = r.cached_input_tokens = r.cache_rate_denominator = 0; r.total_tokens = 80;
             r.cache_hit_rate = 0.0; }, false},
        {"no input without a hit rate", [](AccountAnalytics& r) {
             r.input_tokens = r.cached_input_tokens = r.cache_rate_denominator = 0; r.total_tokens = 80;
             r.cache_hit_rate.reset(); }, true},
        {"hit rate off", [](AccountAnalytics& r) { r.cache_hit_rate = 25.02; }, false},
    };
    for (const auto& row : rows) {
        AccountAnalytics r = good_report();
        row.edit(r);
        auto s = validate_analytics_report(r, "7d", -480);
        EXPECT_EQ(s.has_value(), row.ok) << row.name;
        if (!s) {
            EXPECT_EQ(s.error().to_json_text(), R"({"code":"API_ERROR","message":"平台统计数据暂时无效，请稍后刷新"})");
        }
    }
}

TEST(Analytics, FetchAgainstThePlatform) {
    const std::string token = "tok-5a0b6c9d7e8f1234";
    apitest::register_secret(token);
    apitest::Loop loop;
    fakes::FakePlatform platform;
    platform.sign_in(token, "user-1");
    ApiClient client = loop.client(platform.origin());

    auto report = loop.run(fetch_analytics(client, SecretString(token), "7d", -480));
    ASSERT_TRUE(report) << report.error().to_json_text();
    EXPECT_EQ(platform.server().requests().back().target, "/api/app-account/analytics?period=7d&tz_offset_minutes=-480");
    EXPECT_EQ(json::to_compact(*report)->substr(0, 30), R"({"scope":"account","period":"7)");

    auto before = platform.server().request_count();
    EXPECT_FALSE(loop.run(fetch_analytics(client, SecretString(token), "7D", 0)));
    EXPECT_EQ(platform.server().request_count(), before);

    struct Row {
        Reply reply;
        std::string expected;
    };
    std::string prefix = R"({"success":false,"message":"x"})";
    std::vector<Row> rows = {
        {Reply::json(401, R"({"success":false,"message":"not_logged_in"})"),
         R"({"code":"AUTH_FAILED","message":"账户登录已失效，请重新登录后查看统计"})"},
        {Reply::text(429, "nope").with_header("Retry-After", "5"),
         R"({"code":"RATE_LIMITED","message":"账户统计暂时无法读取，请稍后刷新"})"},
        {Reply::json(402, R"({"success":false,"message":"额度不足"})"),
         R"({"code":"QUOTA_INSUFFICIENT","message":"账户统计暂时无法读取，请稍后刷新"})"},
        {Reply::empty(404), R"({"code":"AUTH_FAILED","message":"当前平台暂未开放账户统计"})"},
        {Reply::json(403, R"({"error":{"message":"forbidden"}})"), R"({"code":"API_ERROR","message":"当前应用暂未获准读取账户统计"})"},
        {Reply::json(200, prefix + std::string(kAnalyticsBodyLimit + 1 - prefix.size(), ' ')),
         R"({"code":"NETWORK_UNREACHABLE","message":"账户统计暂时无法读取，请稍后刷新"})"},
        {Reply::json(200, fakes::envelope_json(R"({"scope":"account","success_rate":"66"})")),
         R"({"code":"API_ERROR","message":"账户统计暂时无法读取，请稍后刷新"})"},
    };
    for (auto& row : rows) {
        platform.server().enqueue(row.reply);
        EXPECT_EQ(loop.run(fetch_analytics(client, SecretString(token), "7d", -480)).error().to_json_text(), row.expected);
    }
    // Exactly the cap is read.
    platform.server().enqueue(Reply::json(200, prefix + std::string(kAnalyticsBodyLimit - prefix.size(), ' ')));
    EXPECT_EQ(loop.run(fetch_analytics(client, SecretString(token), "7d", -480)).error().code(), ErrorCode::API_ERROR);
}

}  // namespace
