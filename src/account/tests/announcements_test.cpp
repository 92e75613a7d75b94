// Announcements against the fake platform with a clock that moves only when
// told to: the scope, the baseline, the 30 s throttle, acknowledgement and
// its file, and the refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "account/announcements.hpp"
#include "account/tests/harness.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"

using namespace kavex;
using namespace kavex::account;
using namespace kavex::account::test;
using fakes::Reply;

namespace {

std::string items_json(std::initializer_list<const char*> ids) {
    std::string out = "[";
    for (const char* id : ids) {
        if (out.size() > 1) out += ",";
        out += R"({"id":")" + std::string(id) + R"(","title":"T )" + id + R"(","content":"<b>text</b>","published_at":null})";
    }
    return out + "]";
}

std::vector<api::Announcement> items_of(std::initializer_list<const char*> ids) {
    std::vector<api::Announcement> out;
    for (const char* id : ids) out.push_back({id, "", "x", std::nullopt});
    return out;
}

class Announcements : public AccountFixture {
protected:
    Result<AnnouncementView> get() { return run(get_announcements(*app_, env_)); }
    Result<AnnouncementView> ack(std::string scope, std::vector<std::string> ids) {
        return run(acknowledge_announcements(*app_, env_, std::move(scope), std::move(ids)));
    }
    fs::path state_file(const std::string& scope) { return tmp_.path() / "data" / "announcements" / (scope + ".json"); }
    std::size_t fetches() { return requests_to("/api/app-account/announcements"); }
};

TEST(AnnouncementScope, DigestOfSiteIssuerAndSubject) {
    EXPECT_EQ(announcement_scope_of("site", "https://a.example//", "u"),
              announcement_scope_of("site", "https://a.example", "u"));
    EXPECT_NE(announcement_scope_of("site", "https://a.example", "u"),
              announcement_scope_of("site", "https://a.example", "v"));
    // The digest of the compact array text, strings escaped as JSON.
    EXPECT_EQ(announcement_scope_of("s\"1", "https://a.example", "ü"),
              sha256_hex(R"(["s\"1","https://a.example","ü"])"));
}

TEST_F(Announcements, BaselineThrottleAndAcknowledgement) {
    platform_.set_announcements_json(items_json({"a", "b", "c"}));
    auto first = get();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->items.size(), 3u);
    EXPECT_TRUE(first->unread_ids.empty());
    EXPECT_EQ(first->items[0].content, "<b>text</b>");  // passed on as text, never interpreted
    std::ifstream in(state_file(first->scope));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"initialized":true,"baseline_ids":["a","b","c"],"acknowledged_ids":[]})");

    // Within 30 s: served from memory with the current state, no request.
    platform_.set_announcements_json(items_json({"a", "b", "c", "d"}));
    clock_.advance(std::chrono::seconds(5));
    auto held = get();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->items.size(), 3u);
    EXPECT_EQ(fetches(), 1u);

    clock_.advance(std::chrono::seconds(25));
    auto fresh = get();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fetches(), 2u);
    EXPECT_EQ(fresh->unread_ids, std::vector<std::string>{"d"});

    // Acknowledging a new id and a baseline id, one of them twice.
    auto acked = ack(fresh->scope, {"d", "a", "d"});
    ASSERT_TRUE(acked) << acked.error().display();
    EXPECT_TRUE(acked->unread_ids.empty());
    std::ifstream again(state_file(fresh->scope));
    std::string saved((std::istreambuf_iterator<char>(again)), {});
    EXPECT_EQ(saved, R"({"initialized":true,"baseline_ids":["b","c"],"acknowledged_ids":["d","a"]})");

    // An empty acknowledgement rewrites the file and changes nothing.
    auto none = ack(fresh->scope, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, *acked);

    // Refusals: unknown id, more than 100 ids, another scope.
    auto unknown = ack(fresh->scope, {"zzz"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "公告已变化，请刷新后重试");
    std::vector<std::string> many(101, "a");
    EXPECT_EQ(ack(fresh->scope, many).error().message(), "公告已变化，请刷新后重试");
    EXPECT_EQ(ack("other-scope", {"a"}).error().message(), "账户已变化，请重新读取公告");
}

TEST_F(Announcements, FailuresAndTheirThrottle) {
    // Nothing fetched yet since start: acknowledgement is refused.
    auto scope = run(announcement_scope(*app_, env_)).value();
    auto early = ack(scope, {});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code(), ErrorCode::SESSION_EXPIRED);
    EXPECT_EQ(early.error().message(), "请先读取当前账户公告");

    // A failed fetch: 10 s later no request and the same error; 30 s later a request.
    platform_.set_intercept([](const fakes::RecordedRequest& r) -> std::optional<Reply> {
        if (r.target.starts_with("/api/app-account/announcements")) return Reply::json(500, fakes::failure_json("x"));
        return std::nullopt;
    });
    auto failed = get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), ErrorCode::NETWORK_UNREACHABLE);
    EXPECT_EQ(failed.error().message(), "平台公告暂时无法读取");
    clock_.advance(std::chrono::seconds(10));
    EXPECT_EQ(get().error().message(), "平台公告暂时无法读取");
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(ack(scope, {}).error().message(), "请先读取公告");

    // A list that breaks a rule is refused whole: 101 items, a repeated id, a 129-byte id.
    platform_.set_intercept({});
    std::string hundred_one = "[";
    for (int i = 0; i < 101; ++i) hundred_one += std::string(i ? "," : "") + R"({"id":"n)" + std::to_string(i) + R"(","title":"","content":"x"})";
    hundred_one += "]";
    for (const std::string& list : {hundred_one, items_json({"a", "a"}), items_json({std::string(129, 'x').c_str()})}) {
        clock_.advance(std::chrono::seconds(30));
        platform_.set_announcements_json(list);
        auto refused = get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::API_ERROR);
        EXPECT_EQ(refused.error().message(), "平台公告格式无效");
    }
    EXPECT_FALSE(fs::exists(state_file(scope)));

    // Signed out: asked to sign in first, before anything else.
    sign_out();
    auto signed_out = get();
    EXPECT_EQ(signed_out.error().message(), "请先登录账户");
}

TEST_F(Announcements, StateFileCapAndAccountSwitch) {
    auto scope = run(announcement_scope(*app_, env_)).value();
    fs::create_directories(state_file(scope).parent_path());
    // A valid file of exactly 1 MiB (padded with white space) reads; one byte more is refused.
    std::string body = R"({"initialized":true,"baseline_ids":["welcome"],"acknowledged_ids":[]})";
    std::string padded = body + std::string(kReadStateFileLimit - body.size(), ' ');
    std::ofstream(state_file(scope), std::ios::binary) << padded << ' ';
    auto too_big = get();
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().code(), ErrorCode::IO);
    EXPECT_EQ(too_big.error().message(), "公告已读记录过大");
    std::ofstream(state_file(scope), std::ios::binary | std::ios::trunc) << padded;
    auto read = get();
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_TRUE(read->unread_ids.empty());

    // Another account signs in while the list is fetched: refused, nothing kept for either.
    clock_.advance(std::chrono::seconds(30));
    platform_.set_intercept([this](const fakes::RecordedRequest& r) -> std::optional<Reply> {
        if (r.target.starts_with("/api/app-account/announcements")) store_session_of("user-2");
        return std::nullopt;
    });
    auto switched = get();
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().message(), "账户已变化，请重新读取公告");
    auto other = run(announcement_scope(*app_, env_)).value();
    EXPECT_FALSE(fs::exists(state_file(other)));

    // A file missing a member is unreadable for that scope.
    platform_.set_intercept({});
    fs::create_directories(state_file(other).parent_path());
    std::ofstream(state_file(other)) << R"({"initialized":true,"baseline_ids":[]})";
    EXPECT_EQ(get().error().message(), "公告已读记录暂时无法读取");
}

TEST(AnnouncementRules, AcknowledgedListIsTrimmedOldestGoneFirst) {
    ReadState state;
    state.initialized = true;
    for (int i = 0; i < 4096; ++i) state.acknowledged_ids.push_back("old" + std::to_string(i));
    state.acknowledged_ids[0] = "kept";
    auto items = items_of({"kept", "new"});
    ASSERT_TRUE(acknowledge_ids(state, {"new"}, items));
    ASSERT_EQ(state.acknowledged_ids.size(), 4096u);
    EXPECT_EQ(state.acknowledged_ids.front(), "kept");  // still published: not dropped
    EXPECT_EQ(state.acknowledged_ids[1], "old2");
    EXPECT_EQ(state.acknowledged_ids.back(), "new");

    // An id acknowledged, removed by the platform and published again stays read.
    ReadState s2;
    s2.initialized = true;
    ASSERT_TRUE(acknowledge_ids(s2, {"x"}, items_of({"x"})));
    EXPECT_TRUE(unread_ids(s2, items_of({"y"})).size() == 1);
    EXPECT_TRUE(unread_ids(s2, items_of({"x", "y"})) == std::vector<std::string>{"y"});
    EXPECT_FALSE(acknowledge_ids(s2, {"x"}, {}));
}

}  // namespace
