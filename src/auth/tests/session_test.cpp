/*
 * Checks how a signed-in session is read from JSON, written back and kept in the vault. The table
 * tests fix the accepted forms and the exact error texts, the body test fixes the field order, and
 * the vault test takes one session through writing, storing and reading. Strict parsing reports
 * errors, while the stored and optional readers turn unreadable text into no session.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "auth/session.hpp"
#include "platform/memory_credential_store.hpp"
#include "support/record_cases.hpp"

using namespace kavex;
using namespace kavex::auth;
using kavex::testing::RecordCase;

TEST(Session, ReadingCases) {
    const char* minimal =
        R"({"refresh_token":"r","id_token":null,"sub":"","scopes":[],"family_started_at":17,"username":null,)"
        R"("display_name":null,"account_route":null})";
    // Each row pairs an input with either the session written back or "ERR" and the message. Only
    // refresh_token and family_started_at are required; absent fields are written as null, "" or
    // []. Absent is not the same as null, though: scopes and sub refuse an explicit null. Unknown
    // keys such as "later" are dropped. The array form goes by position, so five elements reach
    // family_started_at and four do not. Columns count from 1 to the last character read: in
    // {"refresh_token":null the null ends at column 21.
    const RecordCase rows[] = {
        {R"({"refresh_token":"r","family_started_at":17})", minimal},
        {R"(["r",null,"",[],17])", minimal},
        {R"({"refresh_token":"r","id_token":"i","sub":"u1","scopes":["openid","keys"],"family_started_at":-1,)"
         R"("username":"n","display_name":"D","account_route":"hk","later":{"x":1}})",
         R"({"refresh_token":"r","id_token":"i","sub":"u1","scopes":["openid","keys"],"family_started_at":-1,)"
         R"("username":"n","display_name":"D","account_route":"hk"})"},
        {R"({"refresh_token":"r"})", "ERR missing field `family_started_at` at line 1 column 21"},
        {R"({"refresh_token":"r","family_started_at":1,"scopes":null})",
         "ERR invalid type: null, expected a sequence at line 1 column 56"},
        {R"({"refresh_token":"r","family_started_at":1,"sub":null})",
         "ERR invalid type: null, expected a string at line 1 column 53"},
        {R"({"refresh_token":null,"family_started_at":1})",
         "ERR invalid type: null, expected a string at line 1 column 21"},
        {R"(["r",null,"",[]])", "ERR invalid length 4, expected struct Session with 8 elements at line 1 column 16"},
        {R"({"refresh_token":"r","family_started_at":1.5})",
         "ERR invalid type: floating point `1.5`, expected i64 at line 1 column 44"},
    };
    kavex::testing::expect_cases<Session>(rows);
}

TEST(Session, EntryBodyReadsBack) {
    Session s{SecretString("rt"), SecretString("it"), "sub", {"openid"}, 1700000000, std::nullopt, "名字", "main"};
    auto body = write_oidc_session_json(s).value();
    // Stored bodies are compared as text, so field order matters, empty options are written as
    // null and non-ASCII names stay unescaped.
    EXPECT_EQ(body.view(),
              R"({"refresh_token":"rt","id_token":"it","sub":"sub","scopes":["openid"],"family_started_at":1700000000,)"
              R"("username":null,"display_name":"名字","account_route":"main"})");
    EXPECT_EQ(parse_oidc_session_json(body.view()).value(), s);
    kavex::testing::expect_round_trip(s);
}

TEST(Session, StoredEntry) {
    auto dir = std::filesystem::temp_directory_path() / "kavex-auth-stored-session";
    std::filesystem::remove_all(dir);
    // Any directory left by an earlier run is removed first, because the next check needs a vault
    // with no session in it.
    std::filesystem::create_directories(dir);
    Vault vault(dir / "vault.json", std::make_shared<platform::MemoryCredentialStore>());
    EXPECT_FALSE(read_stored_oidc_session(vault));

    Session s{SecretString("a-refresh-token-longer-than-any-inline-buffer"), std::nullopt, "sub", {}, 5,
              std::nullopt, std::nullopt, "hk"};
    ASSERT_TRUE(vault_put(vault, kSessionEntry, write_oidc_session_json(s).value().view()));
    EXPECT_EQ(read_stored_oidc_session(vault), s);

    // A body that does not read is nobody signed in, and stays as it is.
    ASSERT_TRUE(vault_put(vault, kSessionEntry, R"({"refresh_token":"r"})"));
    EXPECT_FALSE(read_stored_oidc_session(vault));
    // Reading must not repair or delete the entry, so the bad text is still there afterwards.
    EXPECT_EQ(vault_get(vault, kSessionEntry).value().value(), R"({"refresh_token":"r"})");
    std::filesystem::remove_all(dir);
}

TEST(Session, OptionalTextGivesTheRouteOrNothing) {
    struct Case {
        std::optional<std::string_view> text;
        bool reads;
        std::optional<std::string> route;
    };
    const Case cases[] = {
        {std::nullopt, false, std::nullopt},
        {"not json", false, std::nullopt},
        {R"({"refresh_token":"r"})", false, std::nullopt},
        {R"({"refresh_token":"r","family_started_at":1})", true, std::nullopt},
        {R"({"refresh_token":"r","family_started_at":1,"account_route":"hk"})", true, "hk"},
    };
    for (const auto& c : cases) {
        // No text, text that is not JSON and a session without its required fields all end the
        // same way, with no session and no error.
        auto session = decode_session_claims_opt(c.text);
        EXPECT_EQ(session.has_value(), c.reads) << c.text.value_or("(none)");
        // An empty optional is accepted and gives no route, so the two calls can be chained
        // without a check between them. A readable session without a route gives the same result,
        // which is why c.reads is checked separately.
        EXPECT_EQ(move_session_fields(std::move(session)), c.route) << c.text.value_or("(none)");
    }
}
