// Quota and usage against the fake platform: the two halves, the key-page
// walk and its consistency rules, the band, and the quota view with its
// settings update, its event and the account guard.
#include <gtest/gtest.h>

#include "account/quota.hpp"
#include "account/tests/harness.hpp"
#include "core/json/writer.hpp"

using namespace kavex;
using namespace kavex::account;
using namespace kavex::account::test;
using fakes::Reply;

namespace {

// A key page as the platform answers it: total and (id, used_quota) items.
Reply key_page(std::int64_t total, std::vector<std::pair<std::int64_t, std::int64_t>> items) {
    std::string body = R"({"page":1,"page_size":100,"total":)" + std::to_string(total) + R"(,"items":[)";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) body += ",";
        body += R"({"id":)" + std::to_string(items[i].first) + R"(,"used_quota":)" + std::to_string(items[i].second) + "}";
    }
    return Reply::json(200, fakes::envelope_json(body + "]}"));
}

int page_of(const fakes::RecordedRequest& r) {
    auto p = r.target.find("p=");
    return std::atoi(r.target.c_str() + p + 2);
}

bool is_key_list(const fakes::RecordedRequest& r) { return r.target.starts_with("/api/app-account/keys?"); }

class Quota : public AccountFixture {
protected:
    // Scripts the key list: page number to reply.
    void script_pages(std::function<std::optional<Reply>(int)> pages) {
        platform_.set_intercept([pages](const fakes::RecordedRequest& r) -> std::optional<Reply> {
            if (!is_key_list(r)) return std::nullopt;
            return pages(page_of(r));
        });
    }
    QuotaAndUsage fetch() {
        auto client = **app_->api_client.try_read();
        return run(fetch_quota_and_usage(client, SecretString(platform_.token())));
    }
};

TEST_F(Quota, KeyPageWalk) {
    using Items = std::vector<std::pair<std::int64_t, std::int64_t>>;
    auto hundred = [](std::int64_t first) {
        Items items;
        for (std::int64_t id = first; id < first + 100; ++id) items.emplace_back(id, 1);
        return items;
    };
    struct Row {
        const char* name;
        std::function<std::optional<Reply>(int)> pages;
        std::string outcome;  // "used/count" or the error message
        std::size_t requests;
    };
    const Row rows[] = {
        {"no keys", [](int) { return key_page(0, {}); }, "0/0", 1},
        {"250 keys in three pages",
         [&](int p) {
             Items items = hundred((p - 1) * 100 + 1);
             if (p == 3) items.resize(50);
             return key_page(250, items);
         },
         "250/250", 3},
        {"a key repeated on the next page counts once, with the later value",
         [](int p) { return p == 1 ? key_page(3, {{1, 5}, {2, 7}}) : key_page(3, {{2, 9}, {3, 1}}); }, "15/3", 2},
        {"total moves between pages",
         [&](int p) { return key_page(p == 1 ? 120 : 119, hundred(p * 100)); }, std::string(kKeyListChanged), 2},
        {"negative total", [](int) { return key_page(-1, {}); }, std::string(kKeyListChanged), 1},
        {"the list ends before the total", [](int p) { return key_page(5, p == 1 ? Items{{1, 1}, {2, 1}} : Items{}); },
         std::string(kKeyPagesIncomplete), 2},
        {"an id of 0", [](int) { return key_page(2, {{0, 1}, {1, 1}}); }, std::string(kKeyPagesIncomplete), 1},
        {"more distinct keys than the total", [](int) { return key_page(1, {{1, 1}, {2, 1}}); },
         std::string(kKeyPagesIncomplete), 1},
        {"negative usage", [](int) { return key_page(2, {{1, 1}, {2, -1}}); }, std::string(kKeyUsageInvalid), 1},
        {"usage beyond 64 bits", [](int) { return key_page(2, {{1, INT64_MAX}, {2, 1}}); },
         std::string(kKeyUsageInvalid), 1},
        // One new key a page against a huge total: the walk gives up after page 1000.
        {"1000 pages without finishing", [](int p) { return key_page(1000000000, {{p, 1}}); },
         std::string(kKeyPagesIncomplete), 1000},
    };
    for (const auto& row : rows) {
        mark_requests();
        script_pages(row.pages);
        auto got = fetch();
        ASSERT_TRUE(got.quota) << row.name;
        std::string outcome = got.usage ? std::to_string(got.usage->total_quota_used) + "/" +
                                              std::to_string(got.usage->key_count.value_or(999))
                                        : got.usage.error().message();
        EXPECT_EQ(outcome, row.outcome) << row.name;
        if (got.usage) {
            EXPECT_EQ(got.usage->scope, "api_keys");
        }
        if (!got.usage) {
            EXPECT_EQ(got.usage.error().code(), ErrorCode::API_ERROR) << row.name;
        }
        EXPECT_EQ(requests_to("/api/app-account/keys"), row.requests) << row.name;
    }
}

TEST_F(Quota, HalvesFailIndependently) {
    platform_.set_intercept([](const fakes::RecordedRequest& r) -> std::optional<Reply> {
        if (r.target == "/api/app-account/quota") return Reply::json(500, fakes::failure_json("quota down"));
        return std::nullopt;
    });
    auto got = fetch();
    EXPECT_FALSE(got.quota);
    ASSERT_TRUE(got.usage);
    EXPECT_EQ(got.usage->key_count, 1u);

    platform_.set_intercept([](const fakes::RecordedRequest& r) -> std::optional<Reply> {
        if (is_key_list(r)) return Reply::empty(404);
        return std::nullopt;
    });
    got = fetch();
    ASSERT_TRUE(got.quota);
    EXPECT_EQ(got.quota->quota, 500000);
    ASSERT_FALSE(got.usage);
    EXPECT_EQ(got.usage.error().code(), ErrorCode::SCOPE_RECONSENT_REQUIRED);
    EXPECT_EQ(got.usage.error().message(), "user key management is not available on this deployment yet");

    // A rate-limited key list carries the platform's wait, bounded to 1..86400.
    for (auto [header, seconds] : {std::pair{"0", 1}, std::pair{"100000", 86400}}) {
        platform_.set_intercept([header](const fakes::RecordedRequest& r) -> std::optional<Reply> {
            if (is_key_list(r)) return Reply::json(429, fakes::failure_json("slow down")).with_header("Retry-After", header);
            return std::nullopt;
        });
        got = fetch();
        ASSERT_FALSE(got.usage);
        EXPECT_EQ(got.usage.error().code(), ErrorCode::RATE_LIMITED);
        ASSERT_TRUE(got.usage.error().param("retry_after_seconds"));
        EXPECT_EQ(got.usage.error().param("retry_after_seconds")->as_i64(), seconds);
    }
}

TEST(QuotaBand, Bands) {
    struct Row {
        std::int64_t quota;
        bool unlimited;
        std::int64_t threshold;
        const char* band;
    };
    const Row rows[] = {
        {0, true, 2500000, "healthy"},     {-5, false, 2500000, "zero"},     {0, false, 2500000, "zero"},
        {499999, false, 2500000, "critical"}, {500000, false, 2500000, "warn"}, {2499999, false, 2500000, "warn"},
        {2500000, false, 2500000, "healthy"}, {1, false, 7, "warn"},         {0, false, 7, "zero"},
    };
    for (const auto& r : rows) EXPECT_EQ(quota_band(r.quota, r.unlimited, r.threshold), r.band) << r.quota;
    EXPECT_EQ(quota_usd(1000000, 500000), 2.0);
    EXPECT_EQ(quota_usd(-5, 5), -1.0);
    EXPECT_EQ(quota_usd(1000000, 0), 0.0);
}

TEST_F(Quota, ViewFollowsThePlatformUnitAndAnnouncesTheBand) {
    auto events = app_->events.subscribe();
    platform_.edit_account("user-1", [](fakes::FakeAccount& a) {
        a.quota = 750000;
        a.quota_per_unit = 250000;
        a.user_keys[0].used_quota = 42;
    });
    clock_.advance(std::chrono::milliseconds(120));
    auto view = run(load_account_quota(*app_, env_));
    ASSERT_TRUE(view) << view.error().display();
    EXPECT_EQ(view->band, "warn");
    EXPECT_EQ(view->usd, 3.0);
    EXPECT_EQ(view->quota_per_unit, 250000);
    EXPECT_EQ(view->fetched_at, "2026-03-02T08:00:00.120+00:00");
    EXPECT_EQ(json::to_compact(*view).value(),
              R"({"quota":{"quota":750000,"unlimited":false,"application_quota":null,"quota_per_unit":250000},)"
              R"("usage":{"total_quota_used":42,"request_count":null,"scope":"api_keys","key_count":1},"usd":3.0,)"
              R"("band":"warn","quota_per_unit":250000,"fetched_at":"2026-03-02T08:00:00.120+00:00"})");
    EXPECT_EQ(live_settings().quota_per_unit, 250000);
    EXPECT_EQ(stored_settings().quota_per_unit, 250000);
    auto got = next_event(events);
    ASSERT_TRUE(got);
    auto* updated = std::get_if<app::QuotaUpdated>(&*got);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->band, "warn");
    EXPECT_EQ(updated->usd, 3.0);

    // A failed usage half leaves usage null; the view still comes.
    platform_.set_intercept([](const fakes::RecordedRequest& r) -> std::optional<Reply> {
        if (is_key_list(r)) return Reply::json(500, fakes::failure_json("down"));
        return std::nullopt;
    });
    view = run(load_account_quota(*app_, env_));
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->usage);
}

TEST_F(Quota, AccountSwitchMidRequestKeepsNothing) {
    auto events = app_->events.subscribe();
    platform_.edit_account("user-1", [](fakes::FakeAccount& a) { a.quota_per_unit = 123; });
    platform_.set_intercept([this](const fakes::RecordedRequest& r) -> std::optional<Reply> {
        if (r.target == "/api/app-account/quota") store_session_of("user-2");
        return std::nullopt;
    });
    auto view = run(load_account_quota(*app_, env_));
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().code(), ErrorCode::SESSION_EXPIRED);
    EXPECT_EQ(view.error().message(), "账户已变化，请重新打开当前操作");
    EXPECT_EQ(live_settings().quota_per_unit, 500000);
    EXPECT_FALSE(next_event(events));

    // Signed out before the request: the token step's error, nothing sent.
    platform_.set_intercept({});
    mark_requests();
    env_.access_token = [](app::App&) -> async::Task<Result<SecretString>> {
        co_return fail(ErrorCode::SESSION_EXPIRED, "请先登录账户");
    };
    view = run(load_account_quota(*app_, env_));
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message(), "请先登录账户");
    EXPECT_EQ(requests_since_mark(), 0u);
}

}  // namespace
