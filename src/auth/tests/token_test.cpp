// The token endpoint client against the fake provider and scripted replies:
// the code exchange, the reply readers, and every failure mapping.
#include <gtest/gtest.h>

#include <functional>

#include "auth/pkce.hpp"
#include "auth/token.hpp"
#include "core/async/runtime.hpp"
#include "core/url.hpp"
#include "fakes/oidc_provider.hpp"

using namespace kavex;
using namespace kavex::auth;
using kavex::fakes::FakeOidcProvider;
using kavex::fakes::Reply;
using kavex::fakes::Segment;

namespace {

// The fixture's clock stands at this time. Calls that are given the clock judge expiry and retry
// dates by it.
constexpr std::int64_t kTokenNow = 1'800'000'000;

class TokenEndpoint : public ::testing::Test {
protected:
    http::Network network() { return http::Network{runtime.executor(), {}, {}, false}; }
    http::Client client(http::Milliseconds total = http::Milliseconds(30000)) {
        auto config = token_http_config();
        config.total_timeout = total;
        return new_token_http_client(network(), config).value();
    }
    // Sends one form through a client made for this call, so a test can shorten the total time
    // limit without affecting others.
    Result<TokenResponse> request(std::string url, FormFields form, http::Milliseconds total = http::Milliseconds(30000)) {
        http::Client c = client(total);
        return runtime.block_on(request_tokens(c, std::move(url), std::move(form), clock));
    }
    // The queued reply is used for the request that follows at once, whatever that form holds. The
    // refresh grant is only there to make a plausible request.
    Result<TokenResponse> scripted(Reply reply) {
        provider.server().enqueue(std::move(reply));
        return request(provider.server().url("/connect/token"), {{"grant_type", "refresh_token"}});
    }
    Discovery discovery() { return parse_discovery(provider.discovery_json()).value(); }

    // A sign-in as the browser would have done it, up to the code.
    Result<SignInResult> sign_in(std::string_view verifier_sent = {}) {
        std::string verifier = new_code_verifier().value();
        std::string redirect = "http://127.0.0.1:40000/oauth/callback";
        std::string code = provider.issue_code("kavex-desktop", redirect, code_challenge_s256(verifier), "n-1");
        // The provider keeps the challenge of the real verifier. Passing another verifier sends a
        // mismatch, which is how the PKCE failure is provoked; an empty argument means the right
        // one.
        CodeExchange exchange{code, "kavex-desktop", redirect,
                              SecretString(verifier_sent.empty() ? verifier : std::string(verifier_sent)), "n-1"};
        return runtime.block_on(exchange_code(network(), exchange, discovery()));
    }

    // The runtime is declared before the provider and the clock and is therefore destroyed after
    // them. Each request is run to its end by block_on before a helper returns.
    async::Runtime runtime{2, 1};
    FakeOidcProvider provider;
    ManualClock clock{SystemTime(std::chrono::seconds(kTokenNow))};
};

TEST_F(TokenEndpoint, CodeExchangeVerifiesTheIdTokenOfEachKeyTypeAndBuildsTheSession) {
    // The signature algorithm is changed between sign-ins on one provider, so each pass must find
    // the key that fits from a freshly read discovery document.
    for (const char* alg : {"RS256", "RS512", "ES256", "ES384", "EdDSA"}) {
        provider.set_id_token_alg(alg);
        auto result = sign_in();
        ASSERT_TRUE(result) << alg << ": " << result.error().display();
        const Session& s = result->session;
        EXPECT_EQ(s.sub, "user-1");
        EXPECT_EQ(s.username, "ann");
        EXPECT_EQ(s.display_name, "Ann Example");
        // The account route does not come from the exchange; it stays empty here.
        EXPECT_EQ(s.account_route, std::nullopt);
        EXPECT_EQ(s.scopes, (std::vector<std::string>{"openid", "profile", "offline_access", "keys.read", "keys.write"}));
        EXPECT_TRUE(provider.live_refresh_tokens().contains(s.refresh_token.str()));
        EXPECT_EQ(result->expires_in, 3600);
        EXPECT_FALSE(result->access_token.empty());
        // No clock is passed to this exchange, so it uses the real time, and 5 seconds of
        // tolerance cover the time the test itself takes.
        EXPECT_NEAR(static_cast<double>(s.family_started_at), static_cast<double>(now_unix_seconds()), 5.0);
    }
    // The form went out in its order, with the desktop's headers and no credentials.
    auto requests = provider.server().requests();
    // Takes the first token request. The reference points into the local copy of the request list,
    // which outlives it.
    const auto& token = *std::find_if(requests.begin(), requests.end(),
                                      [](const auto& r) { return r.target == "/connect/token"; });
    auto fields = url::form_urldecode(token.body);
    // The exact count also shows that nothing more is sent, such as a client secret. The client is
    // named by client_id in the form and not by an authorization header.
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
    EXPECT_EQ(fields[1].first, "client_id");
    EXPECT_EQ(fields[2].first, "code");
    EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"redirect_uri", "http://127.0.0.1:40000/oauth/callback"}));
    EXPECT_EQ(fields[4].first, "code_verifier");
    EXPECT_EQ(token.header("user-agent"), "Kavex-Desktop/1.2.7");
    EXPECT_EQ(token.header("accept"), "application/json");
    EXPECT_EQ(token.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(token.has_header("authorization"));
}

TEST_F(TokenEndpoint, CodeExchangeFailures) {
    auto wrong_verifier = sign_in("a-verifier-that-does-not-match-the-challenge-x");
    ASSERT_FALSE(wrong_verifier);
    EXPECT_EQ(wrong_verifier.error().code(), ErrorCode::SESSION_REVOKED);
    EXPECT_EQ(wrong_verifier.error().message(), "invalid_grant: PKCE verification failed");

    // This setting stays on for the rest of the test. The ID token of this reply is good, so the
    // missing refresh token is the first thing found wrong.
    provider.set_issue_refresh_token(false);
    auto no_refresh = sign_in();
    ASSERT_FALSE(no_refresh);
    EXPECT_EQ(no_refresh.error().code(), ErrorCode::TOKEN_EXCHANGE_FAILED);
    EXPECT_EQ(no_refresh.error().message(), "no refresh_token; is offline_access allowed for this app?");

    // Without an ID token the reply fails first, refresh token or not.
    provider.set_token_reply(Reply::json(200, R"({"access_token":"at"})"));
    auto no_id = sign_in();
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().code(), ErrorCode::ID_TOKEN_INVALID);
    EXPECT_EQ(no_id.error().message(), "no id_token in response");

    // An ID token that fails verification wins over the missing refresh token.
    provider.set_token_reply(Reply::json(200, R"({"access_token":"at","id_token":""})"));
    auto empty_id = sign_in();
    ASSERT_FALSE(empty_id);
    EXPECT_EQ(empty_id.error().code(), ErrorCode::ID_TOKEN_INVALID);
    EXPECT_EQ(empty_id.error().message(), "InvalidToken");
}

TEST_F(TokenEndpoint, IdTokenClaimsAreChecked) {
    // exp is judged by the exchange's clock, with a minute of leeway.
    auto with_claims = [&](std::function<void(json::Object&)> edit) {
        provider.set_id_token_claims_editor(std::move(edit));
        std::string verifier = new_code_verifier().value();
        std::string redirect = "http://127.0.0.1:40000/oauth/callback";
        std::string code = provider.issue_code("kavex-desktop", redirect, code_challenge_s256(verifier), "n-1");
        return runtime.block_on(exchange_code(network(), {code, "kavex-desktop", redirect, SecretString(verifier), "n-1"},
                                              discovery(), clock));
    };
    auto exp = [](std::int64_t at) { return [at](json::Object& c) { c.insert_or_assign("exp", json::Value::from_i64(at)); }; };
    // With 60 seconds of leeway, an exp of exactly now - 60 still passes and now - 61 does not.
    EXPECT_TRUE(with_claims(exp(kTokenNow - 60)));
    EXPECT_EQ(with_claims(exp(kTokenNow - 61)).error().message(), "ExpiredSignature");
    auto other_client = with_claims([&](json::Object& c) {
        // exp is set to a valid time first, so the audience is the only claim that can fail. The
        // nonce case below does the same.
        exp(kTokenNow)(c);
        c.insert_or_assign("aud", json::Value("other"));
    });
    EXPECT_EQ(other_client.error().message(), "InvalidAudience");
    auto no_nonce = with_claims([&](json::Object& c) {
        exp(kTokenNow)(c);
        // A token with no nonce at all is refused just like one with a wrong nonce; otherwise
        // leaving the claim out would get round the check.
        c.swap_remove("nonce");
    });
    EXPECT_EQ(no_nonce.error().message(), "nonce mismatch");
}

TEST_F(TokenEndpoint, ReplyReader) {
    struct Row {
        const char* body;
        bool readable;
        std::int64_t expires_in = 0;
    };
    // Only access_token is required, and a missing expires_in reads as 0. A negative lifetime is
    // passed on as it is, and new_access_entry later counts it as 0. 9223372036854775808 is one
    // more than a signed 64-bit integer holds, so it is refused, not wrapped. null is accepted for
    // the refresh and ID tokens but not for token_type. A repeated key fails, and after the object
    // only white space may follow.
    const Row rows[] = {
        {R"({"access_token":"a"})", true, 0},
        {R"({"access_token":"a","expires_in":-1})", true, -1},
        {R"({"access_token":"a","expires_in":3600.5})", false},
        {R"({"access_token":"a","expires_in":9223372036854775808})", false},
        {R"({"access_token":"a","token_type":null})", false},
        {R"({"access_token":"a","access_token":"b"})", false},
        {R"({"access_token":"a","refresh_token":null,"id_token":null,"other":[1]} )", true, 0},
        {R"({"access_token":"a"} x)", false},
        {R"({"token_type":"Bearer"})", false},
    };
    for (const auto& row : rows) {
        auto r = json::parse_text<TokenResponse>(row.body);
        EXPECT_EQ(r.has_value(), row.readable) << row.body;
        if (r && row.readable) {
            EXPECT_EQ(r->expires_in, row.expires_in) << row.body;
        }
    }
}

TEST_F(TokenEndpoint, StatusErrors) {
    struct Row {
        std::uint16_t status;
        const char* body;
        ErrorCode code;
        const char* message;
        const char* params;
    };
    // The status decides first for 429 and for an empty 404; a 404 with any body is an ordinary
    // failure. Otherwise an OAuth error body is used when it can be read, and only invalid_grant
    // means the session is revoked. A missing description leaves "invalid_grant: " with its
    // trailing space, while a null one makes the body unreadable and falls back to the status. The
    // params carry either oauth_error or status, not both.
    const Row rows[] = {
        {429, "", ErrorCode::RATE_LIMITED, "token endpoint rate limited", "{}"},
        {404, "", ErrorCode::OIDC_DISABLED, "token endpoint returned an empty 404", "{}"},
        {404, "{}", ErrorCode::TOKEN_EXCHANGE_FAILED, "status 404", R"({"status":404})"},
        {400, R"({"error":"invalid_grant"})", ErrorCode::SESSION_REVOKED, "invalid_grant: ",
         R"({"oauth_error":"invalid_grant"})"},
        {400, R"({"error":"invalid_grant","error_description":"expired"})", ErrorCode::SESSION_REVOKED,
         "invalid_grant: expired", R"({"oauth_error":"invalid_grant"})"},
        {400, R"({"error":"invalid_client","error_description":"no"})", ErrorCode::TOKEN_EXCHANGE_FAILED,
         "invalid_client: no", R"({"oauth_error":"invalid_client"})"},
        {400, R"({"error":"x","error_description":null})", ErrorCode::TOKEN_EXCHANGE_FAILED, "status 400",
         R"({"status":400})"},
        {401, R"({"error_description":"d"})", ErrorCode::TOKEN_EXCHANGE_FAILED, "status 401", R"({"status":401})"},
        {500, "<html>oops</html>", ErrorCode::TOKEN_EXCHANGE_FAILED, "status 500", R"({"status":500})"},
        {503, "", ErrorCode::TOKEN_EXCHANGE_FAILED, "status 503", R"({"status":503})"},
    };
    for (const auto& row : rows) {
        // This function sees only the status and the body. That is why its 429 has empty params:
        // the delay comes from a header and is added by the token request.
        KavexError e = token_status_error(row.status, row.body);
        EXPECT_EQ(e.code(), row.code) << row.status << " " << row.body;
        EXPECT_EQ(e.message(), row.message) << row.status << " " << row.body;
        EXPECT_EQ(json::compact_text(json::Value(e.params())), row.params) << row.status << " " << row.body;
    }
}

TEST_F(TokenEndpoint, RetryAfterRules) {
    struct Row {
        std::optional<std::string> header;
        std::uint64_t seconds;
    };
    // Results stay between 1 and 86400 seconds, and 60 stands in for a header that is missing or
    // cannot be read. 100000 is a readable number and is cut to 86400, but 18446744073709551616 is
    // 2^64, one too many for the type, and counts as unreadable. Spaces and tabs around the number
    // are dropped; the UTF-8 no-break space is not. A date gives its distance from now: 08:00:30
    // gives 30, the present or a past time gives 1, and a year ahead is cut to the limit.
    const Row rows[] = {
        {std::nullopt, 60},
        {"120", 120},
        {"0", 1},
        {"+5", 5},
        {"-5", 60},
        {"+", 60},
        {"18446744073709551616", 60},
        {"100000", 86400},
        {"  7 ", 7},
        {"\t7", 7},
        {"7\xC2\xA0", 60},
        {"Fri, 15 Jan 2027 08:00:30 GMT", 30},  // kTokenNow is 08:00:00 of that day
        {"Fri, 15 Jan 2027 07:00:00 GMT", 1},
        {"Fri, 15 Jan 2027 08:00:00 GMT", 1},
        {"Sat, 15 Jan 2028 08:00:00 GMT", 86400},
        {"soon", 60},
    };
    for (const auto& row : rows) {
        std::optional<std::string_view> h;
        // The view points into the row, which lives through the call. A missing header stays an
        // empty optional, which is not the same as an empty text.
        if (row.header) h = *row.header;
        EXPECT_EQ(token_retry_after_seconds(h, kTokenNow), row.seconds) << row.header.value_or("(none)");
    }
}

TEST_F(TokenEndpoint, RepliesOverTheWire) {
    // 429 carries source first, then the delay.
    auto limited = scripted(Reply::empty(429).with_header("Retry-After", "120"));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().code(), ErrorCode::RATE_LIMITED);
    EXPECT_EQ(json::compact_text(json::Value(limited.error().params())),
              R"({"source":"oauth_token_endpoint","retry_after_seconds":120})");
    // The delay is present even when the server sent none, so a caller can rely on finding
    // retry_after_seconds in a 429 from this endpoint.
    auto limited_no_header = scripted(Reply::empty(429));
    EXPECT_EQ(json::compact_text(json::Value(limited_no_header.error().params())),
              R"({"source":"oauth_token_endpoint","retry_after_seconds":60})");

    auto html = scripted(Reply::text(200, "<html>portal</html>", "text/html"));
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().code(), ErrorCode::TOKEN_EXCHANGE_FAILED);
    // A sign-in page from some network in between can answer 200 with HTML. The reader's position
    // shows that the body failed at its first character.
    EXPECT_NE(html.error().message().find("line 1 column 1"), std::string::npos) << html.error().message();

    // Only 200 counts as success. A 201 fails although its body holds a usable token.
    auto created = scripted(Reply::json(201, R"({"access_token":"a","expires_in":5})"));
    EXPECT_EQ(created.error().message(), "status 201");

    // The redirect is reported, not followed, so the form with its secrets is not sent to an
    // address named by a reply.
    auto moved = scripted(Reply::redirect(302, provider.server().url("/connect/token")));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "status 302");
    EXPECT_EQ(json::compact_text(json::Value(moved.error().params())), R"({"status":302})");

    auto scope = scripted(Reply::json(200, R"({"access_token":"a","scope":"openid  profile"})"));
    ASSERT_TRUE(scope);
    // The scope text is kept as received, double space included; splitting it is left to the code
    // that builds the session.
    EXPECT_EQ(scope->scope, "openid  profile");

    auto cut = scripted([] {
        Reply r = Reply::json(200, R"({"access_token":"abcdefghijklmnop"})");
        // The connection closes partway through the body. The server had begun to answer, so this
        // is a failed exchange and not an unreachable network.
        r.drop_after = 5;
        return r;
    }());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code(), ErrorCode::TOKEN_EXCHANGE_FAILED);

    // One byte over the limit is enough. The body is only spaces, so without the size check the
    // error would be the JSON reader's.
    auto huge = scripted(Reply::json(200, std::string(kMaxOidcReplyBytes + 1, ' ')));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().code(), ErrorCode::TOKEN_EXCHANGE_FAILED);
    EXPECT_EQ(huge.error().message(), "token endpoint reply is larger than 1 MiB");

    provider.server().enqueue(Reply::hanging());
    // The server accepts the request but sends nothing, so the total time limit of 300 ms ends the
    // wait. Running out of time is reported like a refused connection.
    auto slow = request(provider.server().url("/connect/token"), {}, http::Milliseconds(300));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code(), ErrorCode::NETWORK_UNREACHABLE);

    auto refused = request("http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/connect/token", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::NETWORK_UNREACHABLE);

    auto unusable = request("not a url", {});
    ASSERT_FALSE(unusable);
    // Text that is not a URL is the caller's mistake, so it gets a code of its own and not a
    // network error.
    EXPECT_EQ(unusable.error().code(), ErrorCode::INTERNAL);
}

TEST_F(TokenEndpoint, EchoedSecretsAreRedactedFromErrors) {
    const std::string refresh = "rt.Q2x8-plain-refresh_token";  // not secret-shaped by itself
    // The token is echoed in both error and error_description, because both end up in the message
    // and error also in the params. The sk- text is not a secret of this request; it is hidden
    // because of its shape.
    const std::string echoed = R"({"error":"invalid_request )" + refresh +
                               R"(","error_description":"refresh_token=)" + refresh + R"( sk-abcdefgh12345678"})";
    auto run = [&](Reply reply) {
        provider.server().enqueue(std::move(reply));
        http::Client c = client();
        // The refresh token is passed in as a secret, so its exact value can be looked for in the
        // server's texts. Its look alone would not give it away.
        return runtime.block_on(refresh_tokens(c, provider.server().url("/connect/token"), "kavex-desktop",
                                               SecretString(refresh), clock));
    };
    auto refused = run(Reply::json(400, echoed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::TOKEN_EXCHANGE_FAILED);
    EXPECT_EQ(refused.error().message(), "invalid_request [REDACTED]: refresh_token=[REDACTED] [REDACTED]");
    EXPECT_EQ(json::compact_text(json::Value(refused.error().params())),
              R"({"oauth_error":"invalid_request [REDACTED]"})");

    // The JSON reader's text of an unreadable 200 quotes what it found.
    auto unreadable = run(Reply::json(200, R"({"access_token":")" + refresh + R"(","expires_in":")" + refresh + R"("})"));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().display().find(refresh), std::string::npos) << unreadable.error().display();

    // The code and the verifier of an exchange, and the token of a revocation.
    provider.server().enqueue(Reply::json(400, R"({"error":"invalid_grant","error_description":"code c0de-1 with v3rifier"})"));
    // The code is passed as plain text and the verifier as a secret, yet both must be hidden:
    // either could help to complete the sign-in elsewhere.
    auto exchange = runtime.block_on(exchange_code(
        network(), CodeExchange{"c0de-1", "kavex-desktop", "http://127.0.0.1:1/oauth/callback", SecretString("v3rifier"), "n"},
        [&] {
            Discovery d = discovery();
            d.token_endpoint = provider.server().url("/connect/token");
            return d;
        }()));
    ASSERT_FALSE(exchange);
    EXPECT_EQ(exchange.error().message(), "invalid_grant: code [REDACTED] with [REDACTED]");
    provider.server().enqueue(Reply::json(400, R"({"error":"bad","error_description":"no such rt-9"})"));
    // The revocation builds its own request and errors, so the hiding of its token is checked
    // separately, even for one as short as "rt-9".
    auto revoked = runtime.block_on(
        revoke_token(network(), provider.server().url("/connect/revoke"), "kavex-desktop", SecretString("rt-9")));
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().message(), "bad: no such [REDACTED]");
}

TEST_F(TokenEndpoint, RevocationCountsOnly200) {
    auto revoke = [&](std::string url) {
        return runtime.block_on(revoke_token(network(), std::move(url), "kavex-desktop", SecretString("rt-1")));
    };
    ASSERT_TRUE(revoke(provider.server().url("/connect/revoke")));
    EXPECT_EQ(provider.revoked_tokens(), std::vector<std::string>{"rt-1"});
    auto fields = url::form_urldecode(provider.server().requests().back().body);
    // The comparison covers order and count: client_id comes first, then the token, and nothing
    // else is sent.
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"client_id", "kavex-desktop"}, {"token", "rt-1"}}));

    // A 204 is a success in HTTP terms, but here only 200 confirms the revocation, so the caller
    // is told that it failed.
    provider.set_revocation_status(204);
    auto no_content = revoke(provider.server().url("/connect/revoke"));
    ASSERT_FALSE(no_content);
    EXPECT_EQ(no_content.error().message(), "status 204");

    // A 429 here carries no retry parameters.
    provider.server().enqueue(Reply::empty(429).with_header("Retry-After", "5"));
    auto limited = revoke(provider.server().url("/connect/revoke"));
    EXPECT_EQ(limited.error().code(), ErrorCode::RATE_LIMITED);
    // The token endpoint's 429 gets a source and a delay, since refreshes are timed by them. A
    // revocation has no such waiting, and the Retry-After header is ignored.
    EXPECT_TRUE(limited.error().params().empty());

    auto unreachable = revoke("http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/connect/revoke");
    EXPECT_EQ(unreachable.error().code(), ErrorCode::NETWORK_UNREACHABLE);
}

}  // namespace
