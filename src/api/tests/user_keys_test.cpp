// User key operations and key options against the fake platform.

#include <gtest/gtest.h>

#include "api/account.hpp"
#include "api/key_options.hpp"
#include "api/request.hpp"
#include "api/user_keys.hpp"
#include "core/text.hpp"
#include "fakes/fake_platform.hpp"
#include "harness.hpp"

using namespace kavex;
using namespace kavex::api;
using fakes::Reply;

namespace {

// Gives each test a fresh fake platform with one signed-in user. The client is built from both the
// loop and the platform's origin, so it must stay declared after them.
class UserKeys : public ::testing::Test {
protected:
    UserKeys() {
        platform.sign_in(token, "user-1");
        apitest::register_secret(token);
        // This covers only the secrets that exist at construction; a test that causes more to be
        // issued has to register those itself.
        for (const auto& s : platform.issued_secrets()) apitest::register_secret(s);
    }
    const std::string token = "tok-a1b2c3d4e5f60718";
    apitest::Loop loop;
    fakes::FakePlatform platform;
    ApiClient client = loop.client(platform.origin());
};

// Follows one key through its whole life. The id from the create step is used by every later step
// on that key, so the order of the blocks matters.
TEST_F(UserKeys, ListReadCreateUpdateDeleteReveal) {
    auto page = loop.run(list_user_keys_page(client, SecretString(token), 0, 250));
    ASSERT_TRUE(page) << page.error().to_json_text();
    // Page 0 is raised to 1 and page size 250 lowered to 100 before the URL is built.
    EXPECT_EQ(platform.server().requests().back().target, "/api/app-account/keys?p=1&page_size=100");
    ASSERT_EQ(page->items.size(), 1u);
    // Only the byte length is compared: the ellipsis takes 3 bytes in UTF-8, so the masked form
    // has 6 + 3 + 4 = 13.
    EXPECT_EQ(page->items[0].key->size(), std::string("sk-abc…wxyz").size());
    loop.run(list_user_keys_page(client, SecretString(token), -3, -1));
    // Both arguments are below range here, and each becomes 1.
    EXPECT_EQ(platform.server().requests().back().target, "/api/app-account/keys?p=1&page_size=1");

    auto created = loop.run(create_user_key_request(client, SecretString(token), default_auto_key_request()));
    ASSERT_TRUE(created);
    // The body is compared as exact text, so field order counts, and so does the fact that
    // allow_ips is sent as null instead of being left out.
    EXPECT_EQ(platform.server().requests().back().body,
              R"({"name":"Kavex desktop","expired_time":-1,"remain_quota":0,"unlimited_quota":true,)"
              R"("model_limits_enabled":false,"model_limits":"","allow_ips":null,"group":"default","cross_group_retry":false})");
    EXPECT_EQ(created->name, "Kavex desktop");
    // The creation answer is reduced to id, name, group and status, so the key field is still
    // unset.
    EXPECT_FALSE(created->key);

    // The full record has to be fetched before editing, because the created one lacks the quota,
    // expiry and limit fields.
    auto fetched = loop.run(fetch_user_key(client, SecretString(token), created->id));
    ASSERT_TRUE(fetched);
    EXPECT_TRUE(fetched->unlimited_quota);

    // Starting from the fetched record keeps the fields that are not being changed at their
    // present values.
    auto update = user_key_to_update_request(*fetched);
    update.status = 2;
    // A non-empty value is set so that the search of the body below shows the field is left out on
    // sending, not merely blank.
    update.expected_fingerprint = "f";
    auto updated = loop.run(update_user_key_request(client, SecretString(token), update, true));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->status, 2);
    auto sent = platform.server().requests().back();
    EXPECT_EQ(sent.method, "PUT");
    // The last argument of the call shows up only as this query parameter.
    EXPECT_EQ(sent.target, "/api/app-account/keys?status_only=true");
    EXPECT_EQ(sent.body.find("expected_fingerprint"), std::string::npos);

    auto revealed = loop.run(reveal_user_key_request(client, SecretString(token), created->id));
    // Takes in secrets issued since the fixture was built, before the assertions look at the
    // revealed key.
    for (const auto& s : platform.issued_secrets()) apitest::register_secret(s);
    ASSERT_TRUE(revealed);
    EXPECT_TRUE(revealed->view().starts_with("sk-"));
    EXPECT_EQ(platform.server().requests().back().target,
              "/api/app-account/keys/" + std::to_string(created->id) + "/key");

    ASSERT_TRUE(loop.run(delete_user_key_request(client, SecretString(token), created->id)));
    // The count is back to the one key the account had at the start.
    EXPECT_EQ(loop.run(list_user_keys_page(client, SecretString(token), 1, 10))->total, 1);
}

TEST_F(UserKeys, IdsNotFoundAndRevealNormalisation) {
    // Taken before the bad ids are tried, so that the comparison after the loop shows none of the
    // calls reached the server.
    auto before = platform.server().request_count();
    for (std::int64_t id : {0, -1}) {
        EXPECT_EQ(loop.run(fetch_user_key(client, SecretString(token), id)).error().message(), "invalid user key id");
        EXPECT_EQ(loop.run(delete_user_key_request(client, SecretString(token), id)).error().message(), "invalid user key id");
        EXPECT_EQ(loop.run(reveal_user_key_request(client, SecretString(token), id)).error().message(), "invalid user key id");
    }
    EXPECT_EQ(platform.server().request_count(), before);

    // Expected for any 404, whatever its body: the two replies below, one empty and one with its
    // own message, must both give this text.
    const std::string not_available =
        R"({"code":"SCOPE_RECONSENT_REQUIRED","message":"user key management is not available on this deployment yet"})";
    // A queued reply answers the next request in place of the fake's usual handling, so each one
    // must be followed by exactly one call.
    platform.server().enqueue(Reply::empty(404));
    EXPECT_EQ(loop.run(fetch_user_key(client, SecretString(token), 1)).error().to_json_text(), not_available);
    platform.server().enqueue(Reply::json(404, R"({"error":{"message":"no route"}})"));
    EXPECT_EQ(loop.run(list_user_keys_page(client, SecretString(token), 1, 10)).error().to_json_text(), not_available);
    // Statuses other than 404 pass through the mapping untouched, here with the wait of 9 seconds
    // read from the header.
    platform.server().enqueue(Reply::empty(429).with_header("Retry-After", "9"));
    EXPECT_EQ(loop.run(fetch_user_key(client, SecretString(token), 1)).error().to_json_text(),
              R"({"code":"RATE_LIMITED","message":"rate limited","params":{"status":429,"retry_after_seconds":9}})");
    // A success without a data field is enough for a deletion, which has nothing to return.
    platform.server().enqueue(Reply::json(200, R"({"success":true})"));
    EXPECT_TRUE(loop.run(delete_user_key_request(client, SecretString(token), 1)));

    struct Row {
        std::string key;
        std::string expected;
    };
    // The prefix is matched by case, so "SK-" counts as part of the secret and gets "sk-" in
    // front. A key of white space alone trims to nothing and is an error, not a bare prefix.
    const Row rows[] = {
        {"  sk-abcdefgh12345678\n", "sk-abcdefgh12345678"},
        {"SK-abcdefgh12345678", "sk-SK-abcdefgh12345678"},
        {"plainsecret123456", "sk-plainsecret123456"},
        {" \t\n", "the server returned an empty API key"},
    };
    for (const auto& row : rows) {
        // Registers the trimmed form, since the surrounding white space is not part of what the
        // call returns.
        apitest::register_secret(std::string(trim_unicode_space(row.key)));
        // Going through json::Value escapes the tabs and line breaks, which would be invalid if
        // pasted raw into a JSON string.
        platform.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"key":)" + json::compact_text(json::Value(row.key)) + "}")));
        auto r = loop.run(reveal_user_key_request(client, SecretString(token), 1));
        EXPECT_EQ(r ? r->str() : r.error().message(), row.expected);
    }
    // A reply that does not read carries no raw body out.
    platform.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"key":7,"note":"sk-abcdefgh12345678"})")));
    // The numeric key makes decoding fail. Comparing the whole error text shows that neither the
    // number nor the note from the body is in it.
    EXPECT_EQ(loop.run(reveal_user_key_request(client, SecretString(token), 1)).error().to_json_text(),
              R"j({"code":"API_ERROR","message":"unexpected response (status 200)","params":{"status":200,"unexpected_response":true}})j");
}

// Calls the decoder directly with a status and a body, so no server is involved. The bodies are
// text edits of one valid document, which keeps each row to a single difference.
TEST(KeyOptions, DecodingRules) {
    const std::string valid = R"({"schema_version":1,"scope":"personal_keys","available":true,"groups":[],"models":[],)"
                              R"("policy":{"allow_empty_group":true,"retry_with_multiple_groups":false,"retry_with_auto_group":false},)"
                              R"("capabilities":{"groups_read":true,"groups_write":true,"models_read":true}})";
    // The 11 replaced bytes are the empty groups member, from its opening quote to the closing
    // bracket.
    auto with_groups = [&](std::string groups) {
        std::string v = valid;
        v.replace(v.find(R"("groups":[])"), 11, R"("groups":)" + groups);
        return v;
    };
    auto env = [](std::string data) { return fakes::envelope_json(data); };
    const std::string app_token = "this endpoint is not accessible with an application access token";
    // Built by the same code the decoder's fallback should agree with; the literal comparison at
    // the end of the test pins down what this text really is.
    const std::string unsupported = json::to_compact(unsupported_key_options()).value();
    struct Row {
        const char* name;
        std::uint16_t status;
        std::string body;
        std::string expected;  // the options' JSON or the error's JSON
    };
    const std::string bad_protocol = R"({"code":"API_ERROR","message":"个人密钥选项返回了不受支持的协议或作用域"})";
    const std::string bad_groups = R"({"code":"API_ERROR","message":"个人密钥选项包含无效的分组元数据"})";
    // Offset 18 in the schema rows is the version digit: brace, 16 bytes of quoted name and colon
    // come before it. The offset of the first "true" can be taken from the unedited document
    // because "available" precedes the groups. A version of 2 reads as a number and fails the
    // protocol check, while 1.0 already fails to decode, so the two errors differ. Ids "a" and "a
    // " are distinct, yet an id made only of spaces is refused.
    std::vector<Row> rows = {
        {"app token with suffix", 403, R"({"error":{"message":")" + app_token + R"j( (request id: 42)"}})j", unsupported},
        {"app token bare", 403, R"({"error":{"message":")" + app_token + R"("}})", unsupported},
        {"app token other case", 403, R"({"error":{"message":"This endpoint is not accessible with an application access token"}})",
         R"({"code":"API_ERROR","message":"This endpoint is not accessible with an application access token","params":{"status":403,"code":null}})"},
        {"403 not json", 403, "<html>", R"j({"code":"API_ERROR","message":"unexpected response (status 403)","params":{"status":403}})j"},
        {"empty 404", 404, "", unsupported},
        {"404 success", 404, env(valid), unsupported},
        {"404 auth refusal", 404, R"({"success":false,"message":"access_token_invalid"})",
         R"({"code":"AUTH_FAILED","message":"access_token_invalid","params":{"status":404}})"},
        {"404 other failure", 404, R"({"success":false,"message":"nope"})", unsupported},
        {"405", 405, "{}", unsupported},
        {"available false", 200, env(with_groups(R"([{"id":"g"}])").replace(valid.find("true"), 4, "false")), unsupported},
        {"201", 201, env(valid), bad_protocol},
        {"schema 2", 200, env(std::string(valid).replace(18, 1, "2")), bad_protocol},
        {"schema 1.0", 200, env(std::string(valid).replace(18, 1, "1.0")),
         R"j({"code":"API_ERROR","message":"unexpected response (status 200)","params":{"status":200}})j"},
        {"duplicate ids", 200, env(with_groups(R"([{"id":"a"},{"id":"a"}])")), bad_groups},
        {"id and id-space", 200, env(with_groups(R"([{"id":"a"},{"id":"a "}])")), "ok"},
        {"blank id", 200, env(with_groups(R"([{"id":"   "}])")), bad_groups},
        {"ratio 0", 200, env(with_groups(R"([{"id":"a","ratio":0}])")), "ok"},
        {"ratio -0.5", 200, env(with_groups(R"([{"id":"a","ratio":-0.5}])")), bad_groups},
        {"ratio null", 200, env(with_groups(R"([{"id":"a","ratio":null}])")), "ok"},
        {"group as array", 200, env(with_groups(R"([["a"]])")), "ok"},
        {"secret in message", 500, R"({"success":false,"message":"bad sk-abcdefghijklmn"})",
         R"({"code":"API_ERROR","message":"bad [REDACTED]","params":{"status":500}})"},
    };
    for (const auto& row : rows) {
        auto r = decode_key_options(row.status, row.body);
        // A row expecting "ok" checks only that decoding succeeds; the others compare the full
        // options or error text.
        std::string got = r ? (row.expected == "ok" ? "ok" : json::to_compact(*r).value()) : r.error().to_json_text();
        EXPECT_EQ(got, row.expected) << row.name;
    }
    // Without this literal, a change to the unsupported options would alter both sides of the rows
    // above and go unnoticed.
    EXPECT_EQ(unsupported,
              R"({"schema_version":1,"scope":"personal_keys","available":false,"groups":[],"models":[],)"
              R"("policy":{"allow_empty_group":false,"auto_group":null,"retry_with_multiple_groups":false,"retry_with_auto_group":false},)"
              R"("capabilities":{"groups_read":false,"groups_write":false,"models_read":false},"unavailable_reason":"deployment_unsupported"})");
}

// A key-creating POST whose answer is lost after the platform carried it out,
// over http and https: told as sent and unanswered, the key possibly made
// (it is), and not sent again; a POST that never reached a server is not.
TEST(KeyCreation, AnAnswerLostAfterTheRequestArrivedSaysTheKeyMayExist) {
    const std::string token = "tok-lost0answer0a1b2c3";
    apitest::register_secret(token);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        // Each scheme gets its own platform, so the key and request counts below start afresh.
        fakes::FakePlatform platform(fakes::ScriptedServer::Options{tls, std::nullopt});
        platform.sign_in(token, "user-1");
        apitest::Loop loop;
        // The fake server's certificate comes from its own authority, which the loop has to trust
        // before the client connects.
        if (tls) loop.trust(platform.server().pki().ca_cert_pem);
        const ApiClient client = loop.client(platform.origin());
        // Counts the POSTs to one path, with each match adding 1, so that a silent retry would
        // show as 2.
        auto posts = [&](std::string_view path) {
            std::size_t n = 0;
            for (const auto& r : platform.server().requests()) n += r.method == "POST" && r.target == path;
            return n;
        };
        // The message must open with the fixed wording and end with a detail in full-width
        // brackets; the detail itself is not compared, as it may differ between http and https.
        auto expect_unanswered = [](const KavexError& e, std::string_view what) {
            EXPECT_TRUE(is_unanswered(e)) << e.to_json_text();
            EXPECT_TRUE(e.message().starts_with(std::string(what) + "（")) << e.message();
            EXPECT_TRUE(e.message().ends_with("）")) << e.message();
        };

        // The platform carries out the next matching request but its answer does not arrive, so
        // client and server disagree about the outcome.
        platform.lose_next_answer("POST", "/api/app-account/keys");
        auto created = loop.run(create_user_key_request(client, SecretString(token), default_auto_key_request()));
        ASSERT_FALSE(created);
        expect_unanswered(created.error(), kKeyCreationUnanswered);
        EXPECT_EQ(posts("/api/app-account/keys"), 1u);
        auto page = loop.run(list_user_keys_page(client, SecretString(token), 1, 20));
        ASSERT_TRUE(page) << page.error().to_json_text();
        // One key the account had from the start plus the one whose answer was lost.
        EXPECT_EQ(page->items.size(), 2u) << "the key was made";

        // The same loss for a CLI key, which has its own path and its own wording.
        platform.lose_next_answer("POST", "/api/app-account/cli-key");
        auto minted = loop.run(mint_cli_key(client, SecretString(token), "laptop", std::nullopt));
        ASSERT_FALSE(minted);
        expect_unanswered(minted.error(), kMintUnanswered);
        EXPECT_EQ(posts("/api/app-account/cli-key"), 1u);
        // The key is on the platform although the caller got only an error.
        EXPECT_EQ(loop.run(list_cli_keys(client, SecretString(token)))->size(), 1u);

        // The server's own refusal stays one.
        platform.server().enqueue(Reply::json(500, R"({"success":false,"message":"database down"})"));
        // A status 500 is still an answer, so the server's message is kept and the outcome is not
        // called unknown.
        auto refused = loop.run(create_user_key_request(client, SecretString(token), default_auto_key_request()));
        ASSERT_FALSE(refused);
        EXPECT_FALSE(is_unanswered(refused.error()));
        EXPECT_EQ(refused.error().message(), "database down");
    }
    // Nothing listened: nothing was sent, nothing can have been made.
    apitest::Loop loop;
    // The connection is refused before any request bytes leave, which is what separates this case
    // from a lost answer.
    const ApiClient nowhere =
        loop.client("http://127.0.0.1:" + std::to_string(fakes::closed_port()));
    auto unsent = loop.run(create_user_key_request(nowhere, SecretString(token), default_auto_key_request()));
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error().code(), ErrorCode::NETWORK_UNREACHABLE);
    EXPECT_FALSE(is_unanswered(unsent.error()));
}

TEST_F(UserKeys, KeyOptionsFetch) {
    auto options = loop.run(fetch_key_options(client, SecretString(token)));
    ASSERT_TRUE(options) << options.error().to_json_text();
    EXPECT_TRUE(options->available);
    // The fake platform offers two groups by default.
    EXPECT_EQ(options->groups.size(), 2u);
    platform.set_key_options_json(std::nullopt);
    // A platform without key options is not an error: the fetch succeeds and reports them as
    // unavailable.
    EXPECT_FALSE(loop.run(fetch_key_options(client, SecretString(token)))->available);
    platform.server().enqueue(Reply::json(400, R"({"success":false,"message":"token )" + token + R"( refused"})")
                                  .with_header("Retry-After", "5"));
    // The server echoes the token and the client masks it. The Retry-After header leaves no trace
    // on a 400, unlike on the 429 tested above.
    EXPECT_EQ(loop.run(fetch_key_options(client, SecretString(token))).error().to_json_text(),
              R"({"code":"API_ERROR","message":"token [REDACTED] refused","params":{"status":400}})");
}

}  // namespace
