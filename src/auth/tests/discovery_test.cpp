// The discovery document's reader, and its fetch from the pinned issuer
// against the fake provider with scripted replies.
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "auth/discovery.hpp"
#include "core/async/runtime.hpp"
#include "fakes/oidc_provider.hpp"

using namespace kavex;
using namespace kavex::auth;
using kavex::fakes::FakeOidcProvider;
using kavex::fakes::Reply;

namespace {

constexpr std::string_view kRequired =
    R"("issuer":"https://id.example","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j")";

std::string doc(std::string_view extra = {}) { return "{" + std::string(kRequired) + std::string(extra) + "}"; }

TEST(DiscoveryReader, Rules) {
    struct Row {
        std::string text;
        const char* fault;  // empty: readable; else a piece of the description
    };
    const Row rows[] = {
        {doc(), ""},
        {" \t\r\n" + doc() + "\n", ""},
        {doc(R"(,"userinfo_endpoint":null,"unknown":{"deep":[1,{"x":2}]})"), ""},
        {doc(R"(,"scopes_supported":null)"), "scopes_supported"},
        {doc(R"(,"code_challenge_methods_supported":"S256")"), "code_challenge_methods_supported"},
        {doc(R"(,"issuer":"https://id.example")"), "duplicate field `issuer`"},
        {doc(R"(,"revocation_endpoint":null,"revocation_endpoint":"r")"), "duplicate field `revocation_endpoint`"},
        {doc() + "x", "trailing"},
        {"{}", "missing field `issuer`"},
        {R"({"issuer":"i","token_endpoint":"t"})", "missing field `authorization_endpoint`"},
        {R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t"})", "missing field `jwks_uri`"},
        {R"({"issuer":null,"authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j"})", "issuer"},
    };
    for (const auto& row : rows) {
        auto d = parse_discovery(row.text);
        if (!*row.fault) {
            EXPECT_TRUE(d) << row.text << ": " << d.error().display();
        } else {
            ASSERT_FALSE(d) << row.text;
            EXPECT_NE(d.error().display().find(row.fault), std::string::npos) << d.error().display();
        }
    }
    auto full = parse_discovery(doc(R"(,"revocation_endpoint":"r","scopes_supported":["openid","openid","keys.write"])"))
                    .value();
    EXPECT_EQ(full.revocation_endpoint, "r");
    EXPECT_EQ(full.userinfo_endpoint, std::nullopt);
    EXPECT_EQ(full.scopes_supported, (std::vector<std::string>{"openid", "openid", "keys.write"}));
    EXPECT_TRUE(advertises_keys_write(full));
    for (const char* scopes : {R"([])", R"(["KEYS.WRITE"])", R"(["keys.write "])", R"(["keys"])"}) {
        auto d = parse_discovery(doc(std::string(R"(,"scopes_supported":)") + scopes)).value();
        EXPECT_FALSE(advertises_keys_write(d)) << scopes;
    }
}

class DiscoveryFetch : public ::testing::Test {
protected:
    Result<Discovery> fetch(std::optional<Reply> reply) {
        provider.set_discovery_reply(std::move(reply));
        http::Network net{runtime.executor(), {}, {}, false};
        auto client = api::new_api_client(net, provider.origin() + "/", "https://relay.example").value();
        return runtime.block_on(fetch_discovery(client));
    }
    std::string body() { return provider.discovery_json(); }

    async::Runtime runtime{2, 1};
    FakeOidcProvider provider;
};

TEST_F(DiscoveryFetch, AcceptsTheIssuersOwnDocumentWhateverTheStatus) {
    auto ok = fetch(std::nullopt);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->issuer, provider.origin());
    EXPECT_EQ(ok->token_endpoint, provider.origin() + "/connect/token");
    EXPECT_EQ(provider.server().requests().back().target, "/.well-known/openid-configuration");
    EXPECT_EQ(provider.server().requests().back().header("user-agent"), "Kavex-Desktop/1.2.7");
    for (int status : {500, 404, 401}) EXPECT_TRUE(fetch(Reply::json(status, body()))) << status;
    // Trailing slashes on the document's issuer are accepted and kept.
    provider.set_issuer(provider.origin() + "//");
    auto slashed = fetch(std::nullopt);
    ASSERT_TRUE(slashed);
    EXPECT_EQ(slashed->issuer, provider.origin() + "//");
}

TEST_F(DiscoveryFetch, FailureTable) {
    struct Row {
        const char* what;
        Reply reply;
        ErrorCode code;
        std::string message;  // prefix
    };
    Reply bad_type = Reply::json(200, body());
    bad_type.headers = {{"Content-Type", "application/json\x01"}};
    Reply upper = Reply::text(200, body(), "TEXT/HTML");
    Reply leading_space = Reply::json(200, " <html>");
    const Row rows[] = {
        {"503", Reply::text(503, "<html>down</html>", "text/html"), ErrorCode::NETWORK_UNREACHABLE,
         "discovery endpoint unavailable (HTTP 503)"},
        {"502", Reply::empty(502), ErrorCode::NETWORK_UNREACHABLE, "discovery endpoint unavailable (HTTP 502)"},
        {"504", Reply::empty(504), ErrorCode::NETWORK_UNREACHABLE, "discovery endpoint unavailable (HTTP 504)"},
        {"empty 404", Reply::empty(404), ErrorCode::OIDC_DISABLED, "PLATFORM_OIDC_ENABLED is false on this deployment"},
        {"404 {}", Reply::json(404, "{}"), ErrorCode::API_ERROR, "discovery parse: missing field `issuer`"},
        {"html type", Reply::text(200, body(), "text/html; charset=utf-8"), ErrorCode::CAPTIVE_PORTAL_SUSPECTED,
         "discovery returned HTML"},
        {"leading <", Reply::json(200, "<html>"), ErrorCode::CAPTIVE_PORTAL_SUSPECTED, "discovery returned HTML"},
        {"space then <", leading_space, ErrorCode::API_ERROR, "discovery parse: "},
        {"500 with JSON error", Reply::json(500, R"({"error":"x"})"), ErrorCode::API_ERROR, "discovery parse: "},
        {"too large", Reply::json(200, std::string(kMaxOidcReplyBytes + 1, ' ')), ErrorCode::API_ERROR,
         "discovery parse: the document is larger than 1 MiB"},
    };
    for (const auto& row : rows) {
        auto r = fetch(row.reply);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error().code(), row.code) << row.what << ": " << r.error().display();
        EXPECT_TRUE(r.error().message().starts_with(row.message)) << row.what << ": " << r.error().message();
        EXPECT_TRUE(r.error().params().empty()) << row.what;
    }
    // Upper-case HTML is not HTML; a type with a control byte counts as none.
    EXPECT_TRUE(fetch(upper));
    EXPECT_TRUE(fetch(bad_type));

    provider.set_issuer(provider.origin() + "/X");
    auto foreign = fetch(std::nullopt);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code(), ErrorCode::ISSUER_REJECTED);
    EXPECT_EQ(foreign.error().message(), "discovery issuer does not match the pinned issuer");
    EXPECT_EQ(json::compact_text(json::Value(foreign.error().params())),
              "{\"got\":\"" + provider.origin() + "/X\"}");
}

TEST_F(DiscoveryFetch, UnreachableIssuer) {
    http::Network net{runtime.executor(), {}, {}, false};
    const std::string host = "127.0.0.1:" + std::to_string(fakes::closed_port());
    auto client = api::new_api_client(net, "http://" + host, "https://r.example").value();
    auto r = runtime.block_on(fetch_discovery(client));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::NETWORK_UNREACHABLE);
    EXPECT_EQ(json::compact_text(json::Value(r.error().params())), R"({"cause":"refused","host":")" + host + R"("})");
}

// A server that takes the request and closes without a byte is no server
// error: the window is told so by the cause, with the host as the sign-in
// entry names it.
TEST_F(DiscoveryFetch, AConnectionClosedWithoutAnAnswerNamesItsCause) {
    auto r = fetch(Reply::hanging_up());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::API_ERROR);
    const std::string host = provider.origin().substr(provider.origin().find("://") + 3);
    EXPECT_EQ(json::compact_text(json::Value(r.error().params())), R"({"cause":"no_answer","host":")" + host + R"("})");
}

}  // namespace
