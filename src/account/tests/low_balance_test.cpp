// The low-balance watcher with a clock that moves only when told to: bands,
// the 12-hour repeat, recovery, back-off, and silence while signed out or
// while the window is in front.
#include <gtest/gtest.h>

#include "account/low_balance.hpp"
#include "account/tests/harness.hpp"

using namespace kavex;
using namespace kavex::account;
using namespace kavex::account::test;
using fakes::Reply;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// Fills only the quota, the unlimited flag, the band and the dollar figure; the rest of the view
// keeps its defaults. The band is taken as given and not worked out from the quota, so a caller
// must pass values that fit together. The rows below count 500000 units to the dollar, as in
// 1000000 for $2.
AccountQuotaView view_of(std::int64_t quota, std::string band, double usd, bool unlimited = false) {
    AccountQuotaView v;
    v.quota.quota = quota;
    v.quota.unlimited = unlimited;
    v.band = std::move(band);
    v.usd = usd;
    return v;
}

TEST(LowBalance, IntervalsRanksAndTexts) {
    // The wait starts at 300 seconds and doubles with the count. Three doublings would give 2400,
    // so 1800 at a count of 3 is the cap, and 40 checks that a long run stays on it.
    EXPECT_EQ(low_balance_interval(0), seconds(300));
    EXPECT_EQ(low_balance_interval(1), seconds(600));
    EXPECT_EQ(low_balance_interval(2), seconds(1200));
    EXPECT_EQ(low_balance_interval(3), seconds(1800));
    EXPECT_EQ(low_balance_interval(40), seconds(1800));
    struct Row {
        const char* language;
        const char* band;
        double usd;
        const char* title;
        const char* body;
    };
    // "zh", "zh-CN" and "zh-TW" share the Chinese texts, while "ko", the lone "z" and the empty
    // string get English. The band "other" takes the wording of "warn", yet comes back unchanged
    // in the notice. The amount is rounded to cents: 1.239 shows as $1.24.
    const Row rows[] = {
        {"zh-TW", "warn", 3, "morvane 余额偏低", "当前余额约 $3.00。"},
        {"zh-CN", "critical", 1.239, "morvane 余额严重不足", "当前余额约 $1.24，请尽快充值。"},
        {"zh", "zero", 0, "morvane 余额已用完", "Codex 和 Claude Code 的请求将失败，请充值。"},
        {"en", "warn", 3, "morvane balance low", "About $3.00 left."},
        {"ko", "critical", 0.5, "morvane balance critically low", "About $0.50 left."},
        {"z", "zero", 0, "morvane balance exhausted", "Codex and Claude Code requests will fail until you top up."},
        {"", "other", 2, "morvane balance low", "About $2.00 left."},
    };
    for (const auto& r : rows) {
        auto n = low_balance_notice(r.language, r.band, r.usd);
        EXPECT_EQ(n.title, r.title) << r.language << r.band;
        EXPECT_EQ(n.body, r.body) << r.language << r.band;
        EXPECT_EQ(n.band, r.band);
    }
}

TEST(LowBalance, NoticeDecisions) {
    const SystemTime now = make_utc_time(2026, 3, 2, 12, 0, 0);
    auto at = [&](auto ago) { return format_rfc3339_utc(now - ago); };
    struct Row {
        const char* name;
        std::optional<std::string> last_band;
        std::optional<std::string> last_at;
        AccountQuotaView view;
        bool notice;
        std::optional<std::string> band_after;
    };
    // The repeat limit is inclusive: the same band is silent after 11 hours and speaks at exactly
    // 12. A worse band skips the wait. A milder one stays silent and keeps "critical" as the
    // remembered band. Recovery needs 3000000 units, 120 % of 2500000; one unit less keeps "warn"
    // although the view already says healthy. An unlimited account leaves the remembered band
    // alone.
    const Row rows[] = {
        {"first warn", std::nullopt, std::nullopt, view_of(1000000, "warn", 2), true, "warn"},
        {"warn again after 11 h", "warn", at(hours(11)), view_of(1000000, "warn", 2), false, "warn"},
        {"warn again after 12 h", "warn", at(hours(12)), view_of(1000000, "warn", 2), true, "warn"},
        {"zero 5 min after warn", "warn", at(minutes(5)), view_of(0, "zero", 0), true, "zero"},
        {"better but still low", "critical", at(minutes(5)), view_of(1000000, "warn", 2), false, "critical"},
        {"unreadable last time", "warn", "yesterday", view_of(1000000, "warn", 2), true, "warn"},
        {"healthy below 120 %", "warn", at(minutes(5)), view_of(2999999, "healthy", 6), false, "warn"},
        {"healthy at 120 %", "warn", at(minutes(5)), view_of(3000000, "healthy", 6), false, std::nullopt},
        {"unlimited", "warn", std::nullopt, view_of(0, "healthy", 0, true), false, "warn"},
    };
    for (const auto& r : rows) {
        settings::Settings s;
        s.language = "en";
        s.notify = settings::default_notify_settings();
        s.notify.last_band = r.last_band;
        s.notify.last_notified_at = r.last_at;
        std::optional<app::NotifyEvent> notice;
        apply_low_balance_view(s, r.view, now, notice);
        EXPECT_EQ(notice.has_value(), r.notice) << r.name;
        EXPECT_EQ(s.notify.last_band, r.band_after) << r.name;
        if (notice) {
            EXPECT_EQ(s.notify.last_notified_at, format_rfc3339_utc(now)) << r.name;
        }
    }
    settings::Settings off;
    off.notify = settings::default_notify_settings();
    off.notify.enabled = false;
    std::optional<app::NotifyEvent> notice;
    EXPECT_FALSE(apply_low_balance_view(off, view_of(0, "zero", 0), now, notice));
    EXPECT_FALSE(notice);
}

class Watcher : public AccountFixture {
protected:
    void adjust_settings(settings::Settings& s) override {
        s.language = "zh-CN";
        s.notify = settings::default_notify_settings();
    }
    // Runs the watcher for `rounds` sleeps, recording the intervals asked for.
    std::vector<seconds> watch(int rounds, bool in_front = false) {
        std::vector<seconds> slept;
        LowBalanceHooks hooks;
        // Ends the watcher by returning false once `rounds` waits are recorded, so that last call
        // is not in the list. Moving the clock by the requested time lets hours pass at once. The
        // captures live in the lambda object and `slept` in this function, which is enough because
        // run blocks until the watcher has finished.
        hooks.sleep = [&slept, rounds, this](seconds s) -> async::Task<bool> {
            if (static_cast<int>(slept.size()) == rounds) co_return false;
            slept.push_back(s);
            clock_.advance(s);
            co_return true;
        };
        hooks.window_in_front = [in_front] { return in_front; };
        run(watch_low_balance(*app_, env_, hooks));
        return slept;
    }
    // Empties the receiver, so a later call sees only what came after this one. Entries that are
    // not app events are passed over instead of ending the loop.
    std::vector<app::NotifyEvent> notices(async::Broadcast<app::AppEvent>::Receiver& r) {
        std::vector<app::NotifyEvent> out;
        // The quota events of many rounds overflow the channel; the notice is among the latest.
        while (auto got = r.try_recv()) {
            auto* e = std::get_if<app::AppEvent>(&*got);
            if (!e) continue;
            if (auto* n = std::get_if<app::NotifyEvent>(e)) out.push_back(*n);
        }
        return out;
    }
};

TEST_F(Watcher, NoticesOnceThenAgainAfterTwelveHours) {
    auto events = app_->events.subscribe();
    platform_.edit_account("user-1", [](fakes::FakeAccount& a) { a.quota = 1000000; });  // $2, warn
    watch(3);
    auto got = notices(events);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].title, "morvane 余额偏低");
    EXPECT_EQ(got[0].body, "当前余额约 $2.00。");
    EXPECT_EQ(stored_settings().notify.last_band, "warn");

    // The band worsens: at once. Then 12 hours of the same band: one more notice.
    platform_.edit_account("user-1", [](fakes::FakeAccount& a) { a.quota = 100000; });
    watch(1);
    got = notices(events);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].band, "critical");
    // 144 rounds of 300 seconds are 43200 seconds, exactly 12 hours after the "critical" notice.
    // Only the last check reaches the limit, hence one notice; one round fewer would give none.
    watch(12 * 12);
    EXPECT_EQ(notices(events).size(), 1u);
}

TEST_F(Watcher, SilentWhileSignedOutOrInFrontAndBacksOffWhenRateLimited) {
    auto events = app_->events.subscribe();
    platform_.edit_account("user-1", [](fakes::FakeAccount& a) { a.quota = 0; });
    mark_requests();
    watch(2, /*in_front=*/true);
    sign_out();
    watch(2);
    EXPECT_EQ(requests_since_mark(), 0u);
    EXPECT_TRUE(notices(events).empty());

    sign_in_as("user-1");
    platform_.set_intercept([](const fakes::RecordedRequest& r) -> std::optional<Reply> {
        if (r.target == "/api/app-account/quota") return Reply::json(429, fakes::failure_json("slow"));
        return std::nullopt;
    });
    // The expected list starts with 300, so the watcher waits before its first check, and each 429
    // after that lengthens the next wait up to the cap.
    auto slept = watch(5);
    EXPECT_EQ(slept, (std::vector<seconds>{seconds(300), seconds(600), seconds(1200), seconds(1800), seconds(1800)}));
    platform_.set_intercept({});
    // Other failures keep the interval; a success returns to 300 s.
    slept = watch(2);
    // The failure count belongs to one run of the watcher: this new run starts at 300 although the
    // last one ended at 1800.
    EXPECT_EQ(slept, (std::vector<seconds>{seconds(300), seconds(300)}));
    // The rate-limited rounds could not read the balance. The first round that can gives the
    // notice, and the second falls within the 12 hours.
    EXPECT_EQ(notices(events).size(), 1u);
}

}  // namespace
