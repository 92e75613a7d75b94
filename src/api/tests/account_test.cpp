// Quota, the model catalog, CLI keys, announcements and usage analytics
// against the fake platform.

#include <gtest/gtest.h>

#include "api/account.hpp"
#include "fakes/fake_platform.hpp"
#include "harness.hpp"

using namespace kavex;
using namespace kavex::api;
using fakes::Reply;

namespace {

// Runs the account calls on a loop against a fake platform that already knows the token. A queued
// reply answers the next request; with none queued, the fake answers from its own state, so a test
// can mix ordinary flows with crafted replies.
class Account : public ::testing::Test {
protected:
    Account() {
        platform.sign_in(token, "user-1");
        apitest::register_secret(token);
    }
    void enqueue_data(std::string data_json) { platform.server().enqueue(Reply::json(200, fakes::envelope_json(data_json))); }
    // Called after a mint, because the issued keys do not exist before it.
    void register_issued() {
        for (const auto& s : platform.issued_secrets()) apitest::register_secret(s);
    }

    const std::string token = "tok-7d1e0c2ab9f84e21";
    apitest::Loop loop;
    fakes::FakePlatform platform;
    // Members are built in the order they are declared, so the client must stay below the loop and
    // the platform it is made from.
    ApiClient client = loop.client(platform.origin());
};

// Three replies in turn: the fake's own catalog, an empty data object, which is a valid empty
// catalog, and a success envelope without data, which is an error.
TEST_F(Account, CatalogIsSortedByGroupName) {
    auto catalog = loop.run(fetch_model_catalog(client, SecretString(token)));
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->size(), 2u);
    // The first entry is the smallest name, so this holds the order as well as the content.
    EXPECT_EQ(catalog->begin()->first, "auto");
    EXPECT_EQ(catalog->at("auto").image_generation_models, std::vector<std::string>{"img-1"});
    enqueue_data("{}");
    EXPECT_TRUE(loop.run(fetch_model_catalog(client, SecretString(token)))->empty());
    platform.server().enqueue(Reply::json(200, R"({"success":true})"));
    EXPECT_EQ(loop.run(fetch_model_catalog(client, SecretString(token))).error().message(), "success without data");
}

TEST_F(Account, CliKeysMintListRevoke) {
    auto minted = loop.run(mint_cli_key(client, SecretString(token), "laptop", std::nullopt));
    register_issued();
    ASSERT_TRUE(minted) << minted.error().to_json_text();
    ASSERT_TRUE(minted->key);
    EXPECT_TRUE(minted->key->view().starts_with("sk-"));
    // The exact text also pins the field order, and shows that a mint without a group leaves the
    // field out instead of sending null.
    EXPECT_EQ(platform.server().requests().back().body, R"({"device_label":"laptop","reuse_existing":false})");
    ASSERT_TRUE(loop.run(mint_cli_key(client, SecretString(token), "desk", std::string("auto"))));
    register_issued();
    EXPECT_EQ(platform.server().requests().back().body, R"({"device_label":"desk","group":"auto","reuse_existing":false})");

    auto listed = loop.run(list_cli_keys(client, SecretString(token)));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    // Only the length is compared, since the key's characters differ. In UTF-8 the ellipsis takes
    // three bytes, so the mask is 6 + 3 + 4 = 13 bytes long.
    EXPECT_EQ((*listed)[0].masked_key->size(), std::string("sk-abc…wxyz").size());

    ASSERT_TRUE(loop.run(revoke_cli_key(client, SecretString(token), minted->key_id)));
    EXPECT_EQ(platform.server().requests().back().target, "/api/app-account/cli-keys/" + std::to_string(minted->key_id));
    // Two keys were minted and one revoked, so the fake's own state must now list one.
    EXPECT_EQ(loop.run(list_cli_keys(client, SecretString(token)))->size(), 1u);

    // The three shapes of the list, and the unreadable ones.
    struct Row {
        std::string data;
        std::string expected;  // count, or the message
    };
    // A bare array, an object with `keys` and null are all lists, and an object lacking `keys`
    // counts as empty, but `keys` set to null is an error. The last row's status is above
    // 2147483647, the largest i32.
    const Row rows[] = {
        {R"([{"key_id":1},{"key_id":2}])", "2"},
        {R"({"keys":[{"key_id":1}]})", "1"},
        {"null", "0"},
        {R"({"other":1})", "0"},
        {R"({"keys":null})", "invalid type: null, expected a sequence"},
        {R"([{"name":"x"}])", "missing field `key_id`"},
        {R"([{"key_id":1,"status":3000000000}])", "invalid value: integer `3000000000`, expected i32"},
    };
    for (const auto& row : rows) {
        enqueue_data(row.data);
        auto r = loop.run(list_cli_keys(client, SecretString(token)));
        // Both outcomes become text, so one column can hold either a count or a message.
        EXPECT_EQ(r ? std::to_string(r->size()) : r.error().message(), row.expected) << row.data;
    }
}

TEST_F(Account, MintAndRevokeErrors) {
    // The body is a well-formed success envelope, yet the 404 decides the error.
    platform.server().enqueue(Reply::json(404, fakes::envelope_json(R"({"key_id":1})")));
    EXPECT_EQ(loop.run(mint_cli_key(client, SecretString(token), "l", std::nullopt)).error().to_json_text(),
              R"({"code":"SCOPE_RECONSENT_REQUIRED","message":"key minting is not available on this deployment yet"})");
    // The wait of 30 seconds is sent but does not show in the expected error, whose only parameter
    // is the status.
    platform.server().enqueue(Reply::text(429, "<html>slow down</html>", "text/html").with_header("Retry-After", "30"));
    EXPECT_EQ(loop.run(mint_cli_key(client, SecretString(token), "l", std::nullopt)).error().to_json_text(),
              R"({"code":"RATE_LIMITED","message":"rate limited","params":{"status":429}})");

    // An unreadable mint reply holding the new key: no raw body leaves.
    const std::string fresh = "sk-" + std::string(40, 'q');
    apitest::register_secret(fresh);
    // The id is a string where a number is expected, so decoding fails on a reply that already
    // carries the key.
    platform.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"key_id":"1","key":")" + fresh + "\"}")));
    auto unreadable = loop.run(mint_cli_key(client, SecretString(token), "l", std::nullopt));
    // Comparing the whole error shows that neither the key nor a `body` parameter is in it;
    // `unexpected_response` stands in their place.
    EXPECT_EQ(unreadable.error().to_json_text(),
              R"j({"code":"API_ERROR","message":"unexpected response (status 200)","params":{"status":200,"unexpected_response":true}})j");

    platform.server().enqueue(Reply::empty(204));
    // Even a success status is an error when no envelope comes with it. The negative id shows that
    // the sign reaches the path unchanged.
    EXPECT_EQ(loop.run(revoke_cli_key(client, SecretString(token), -7)).error().message(), "unexpected response (status 204)");
    EXPECT_EQ(platform.server().requests().back().target, "/api/app-account/cli-keys/-7");
    platform.server().enqueue(Reply::empty(404));
    // The same status means something else here than for a mint: a 404 on revoke is AUTH_FAILED.
    EXPECT_EQ(loop.run(revoke_cli_key(client, SecretString(token), 42)).error().code(), ErrorCode::AUTH_FAILED);
}

// A JSON array of n announcements with distinct ids, a0, a1 and so on, so that a count can be
// tested without tripping the duplicate rule.
std::string items(int n, std::string_view extra = "") {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        if (i) out += ",";
        out += R"({"id":"a)" + std::to_string(i) + R"(","title":"t","content":"c")" + std::string(extra) + "}";
    }
    return out + "]";
}

TEST_F(Account, AnnouncementRules) {
    auto fetched = loop.run(fetch_published_announcements(client, SecretString(token)));
    ASSERT_TRUE(fetched) << fetched.error().to_json_text();
    EXPECT_EQ(fetched->at(0).id, "welcome");

    // Parsing and validation are told apart: "unreadable" means the JSON did not fit the type, and
    // since no row expects it, each refusal below comes from validate_announcements.
    auto check = [](std::string items_json) {
        auto list = json::parse_text<PublishedAnnouncements>(R"({"items":)" + items_json + "}");
        if (!list) return std::string("unreadable");
        auto r = validate_announcements(*list);
        return r ? std::string("ok") : r.error().message();
    };
    auto item = [](std::string id, std::string title, std::string content, std::string published_json) {
        json::Object o{{"id", json::Value(id)}, {"title", json::Value(title)}, {"content", json::Value(content)}};
        std::string text = json::compact_text(json::Value(std::move(o)));
        // Drops the closing brace so that the date can be spliced in as raw JSON, either null or a
        // quoted string; the other fields went through the JSON writer, which escapes control
        // characters.
        text.pop_back();
        return "[" + text + R"(,"published_at":)" + published_json + "}]";
    };
    const std::string bad = "平台公告格式无效";
    struct Row {
        std::string items;
        std::string expected;
    };
    // Rows sit on both sides of a limit where they can: 100 and 101 items, 128 and 129 bytes of
    // id, 65536 and 65537 of content. Ids are measured in bytes: 43 Chinese characters of three
    // bytes make 129 and are refused. Tab, DEL and U+0085 are refused in an id, while the no-break
    // space U+00A0 passes. A title may be empty, but content may not be blank, and a date needs
    // both a time and an offset.
    const Row rows[] = {
        {items(100), "ok"},
        {items(101), bad},
        {"[]", "ok"},
        {item(std::string(128, 'i'), "t", "c", "null"), "ok"},
        {item(std::string(129, 'i'), "t", "c", "null"), bad},
        {item([] { std::string s; for (int i = 0; i < 43; ++i) s += "中"; return s; }(), "t", "c", "null"), bad},
        {item("", "t", "c", "null"), bad},
        {item("a\tb", "t", "c", "null"), bad},
        {item("a\x7F", "t", "c", "null"), bad},
        {item("a\xC2\x85", "t", "c", "null"), bad},
        {item("a\xC2\xA0", "t", "c", "null"), "ok"},
        {R"([{"id":"x","title":"t","content":"c"},{"id":"x","title":"u","content":"d"}])", bad},
        {item("a", "", "c", "null"), "ok"},
        {item("a", std::string(513, 't'), "c", "null"), bad},
        {item("a", "t", " \t\n", "null"), bad},
        {item("a", "t", std::string(65536, 'c'), "null"), "ok"},
        {item("a", "t", std::string(65537, 'c'), "null"), bad},
        {item("a", "t", "c", R"("2026-01-01T00:00:00Z")"), "ok"},
        {item("a", "t", "c", R"("2026-01-01 08:00:00+08:00")"), "ok"},
        {item("a", "t", "c", R"("2026-01-01t08:00:00.5-01:30")"), "ok"},
        {item("a", "t", "c", R"("2026-01-01")"), bad},
        {item("a", "t", "c", R"("2026-01-01T08:00:00")"), bad},
    };
    // The label is cut to 80 bytes because some rows are over 64 KiB long.
    for (const auto& row : rows) EXPECT_EQ(check(row.items), row.expected) << row.items.substr(0, 80);
}

TEST_F(Account, AnnouncementFailuresAreOneMessage) {
    const std::string unavailable = R"({"code":"NETWORK_UNREACHABLE","message":"平台公告暂时无法读取"})";
    std::vector<Reply> replies = {Reply::empty(401), Reply::empty(404), Reply::empty(429), Reply::text(200, "<html>")};
    std::string prefix = R"({"success":true,"data":{"items":[]}})";
    // Spaces after valid JSON bring the body to one byte over the limit, so its size is the only
    // thing wrong with it.
    replies.push_back(Reply::json(200, prefix + std::string(kAnnouncementsBodyLimit + 1 - prefix.size(), ' ')));
    for (auto& reply : replies) {
        platform.server().enqueue(reply);
        // Status, format and size failures must all give the same text, so a caller cannot tell
        // them apart.
        EXPECT_EQ(loop.run(fetch_published_announcements(client, SecretString(token))).error().to_json_text(), unavailable);
    }
    // The same body at exactly the limit is accepted, which makes the limit inclusive.
    platform.server().enqueue(Reply::json(200, prefix + std::string(kAnnouncementsBodyLimit - prefix.size(), ' ')));
    EXPECT_TRUE(loop.run(fetch_published_announcements(client, SecretString(token))));
    platform.server().enqueue(Reply::hanging());
    // The reply never comes; the 150 ms passed here end the wait and keep the test short.
    EXPECT_EQ(loop.run(fetch_published_announcements(client, SecretString(token), http::Milliseconds(150))).error().to_json_text(),
              unavailable);
}

}  // namespace
