// Analytics and the model catalog inside the account guard.
#include <gtest/gtest.h>

#include "account/reads.hpp"
#include "account/tests/harness.hpp"
#include "core/json/writer.hpp"

using namespace kavex;
using namespace kavex::account;
using namespace kavex::account::test;
using fakes::Reply;

namespace {

using Reads = AccountFixture;

TEST_F(Reads, AnalyticsArgumentsAreCheckedBeforeAnything) {
    mark_requests();
    for (auto [period, tz] : {std::pair{"7D", 0}, std::pair{"", 0}, std::pair{"7d", -721}, std::pair{"30d", 841}}) {
        auto got = run(fetch_account_analytics(*app_, env_, period, tz));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "统计时间范围无效");
    }
    EXPECT_EQ(token_requests_, 0);
    EXPECT_EQ(requests_since_mark(), 0u);
    auto ok = run(fetch_account_analytics(*app_, env_, "today", -720));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->timezone_offset_minutes, -720);
    EXPECT_EQ(platform_.server().requests().back().target,
              "/api/app-account/analytics?period=today&tz_offset_minutes=-720");
}

TEST_F(Reads, AnswersOfAnAccountThatChangedAreDropped) {
    platform_.set_intercept([this](const fakes::RecordedRequest& r) -> std::optional<Reply> {
        if (r.target.starts_with("/api/app-account/analytics") || r.target == "/api/app-account/models")
            store_session_of("user-2");
        return std::nullopt;
    });
    auto analytics = run(fetch_account_analytics(*app_, env_, "7d", 480));
    ASSERT_FALSE(analytics);
    EXPECT_EQ(analytics.error().code(), ErrorCode::SESSION_EXPIRED);
    EXPECT_EQ(analytics.error().message(), "账户已变化，请重新打开当前操作");
    sign_in_as("user-1");
    auto models = run(fetch_models(*app_, env_));
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().message(), "账户已变化，请重新打开当前操作");

    platform_.set_intercept({});
    sign_in_as("user-1");
    models = run(fetch_models(*app_, env_));
    ASSERT_TRUE(models);
    // Groups leave in byte order of their names.
    EXPECT_EQ(json::to_compact(*models).value(),
              R"({"auto":{"models":["gpt-5.1"],"image_generation_models":["img-1"],"video_generation_models":[]},)"
              R"("default":{"models":["gpt-5.1","claude-opus"],"image_generation_models":[],"video_generation_models":[]}})");
}

}  // namespace
