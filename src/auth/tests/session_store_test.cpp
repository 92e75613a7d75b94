// The stored session, the access cache and the refresh marker, and the
// access-token refresh against the fake provider, over an in-memory
// credential store (the keychain) and over the vault file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "auth/pkce.hpp"
#include "auth/session_store.hpp"
#include "core/async/runtime.hpp"
#include "core/tests/temp_dir.hpp"
#include "fakes/oidc_provider.hpp"
#include "platform/memory_credential_store.hpp"
#include "support/concurrent_calls.hpp"

using namespace kavex;
using namespace kavex::auth;
using kavex::fakes::FakeOidcProvider;
using kavex::fakes::Reply;
using kavex::fakes::RefreshRotation;

namespace {

// The fixture's clock starts here, and the expected expiry and refresh times are written as
// offsets from it.
constexpr std::int64_t kStoreNow = 1'800'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Every part has a default, so a hash test can change one part and keep the rest equal to the base
// session.
Session session(std::string sub = "u-1", std::string refresh = "rt-1", std::int64_t family = 100) {
    Session s;
    s.sub = std::move(sub);
    s.refresh_token = SecretString(refresh);
    s.family_started_at = family;
    return s;
}

TEST(AccessEntry, FourFifthsAndSaturation) {
    struct Row {
        std::int64_t expires_in, now, expires_at, refresh_at;
    };
    // The refresh time is now plus four fifths of the lifetime, rounded down: 9 gives 36 / 5 = 7
    // and 1 gives 0, so a one-second token is due at once. Negative lifetimes count as 0.
    // Multiplying kMax by 4 would overflow, so the expected value divides first: kMax leaves 2
    // when divided by 5, and 4 * 2 / 5 adds the final 1. Sums past kMax stop at kMax, as in the
    // last row, where both times do.
    const Row rows[] = {
        {3600, kStoreNow, kStoreNow + 3600, kStoreNow + 2880}, {100, kStoreNow, kStoreNow + 100, kStoreNow + 80}, {9, kStoreNow, kStoreNow + 9, kStoreNow + 7},
        {3, kStoreNow, kStoreNow + 3, kStoreNow + 2},          {1, kStoreNow, kStoreNow + 1, kStoreNow},          {0, kStoreNow, kStoreNow, kStoreNow},
        {-5, kStoreNow, kStoreNow, kStoreNow},                 {kMax, kStoreNow, kMax, kStoreNow + 4 * (kMax / 5) + 1},
        {100, kMax - 10, kMax, kMax},
    };
    for (const auto& r : rows) {
        AccessEntry e = new_access_entry(SecretString("t"), r.expires_in, r.now);
        EXPECT_EQ(e.expires_at, r.expires_at) << r.expires_in;
        EXPECT_EQ(e.refresh_at, r.refresh_at) << r.expires_in;
        // A new entry is not yet bound to a session; a restored one carries the hash it was
        // checked against.
        EXPECT_EQ(e.session_hash, std::nullopt);
    }
}

// The session hash ties a cached access token to the sub, refresh token, family start, endpoint
// and client id together. Plain joining would not do: "u-1r" with "t-1" and "u-1" with "rt-1" both
// run together as "u-1rt-1", yet must hash differently.
TEST(SessionHashes, BindEveryPart) {
    const Session base = session();
    const std::string h = compute_session_hash(base, "https://id/t", "c").value();
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(compute_session_hash(base, "https://id/t2", "c"), h);
    EXPECT_NE(compute_session_hash(base, "https://id/t", "c2"), h);
    EXPECT_NE(compute_session_hash(session("u-2"), "https://id/t", "c"), h);
    EXPECT_NE(compute_session_hash(session("u-1", "rt-2"), "https://id/t", "c"), h);
    EXPECT_NE(compute_session_hash(session("u-1", "rt-1", 101), "https://id/t", "c"), h);
    // The length prefix keeps the parts apart.
    EXPECT_NE(compute_session_hash(session("u-1r", "t-1"), "https://id/t", "c"), h);
    // An empty sub, refresh token, endpoint or client id gives no hash at all rather than a hash
    // of an empty part, so such a session cannot be matched to a cached token.
    EXPECT_EQ(compute_session_hash(session(""), "https://id/t", "c"), std::nullopt);
    EXPECT_EQ(compute_session_hash(session("u", ""), "https://id/t", "c"), std::nullopt);
    EXPECT_EQ(compute_session_hash(base, "", "c"), std::nullopt);
    EXPECT_EQ(compute_session_hash(base, "https://id/t", ""), std::nullopt);

    // The fingerprint takes no endpoint and always gives a text, even for an empty sub and client
    // id. A marker made from it therefore still matches its session after the endpoint changes.
    const std::string f = refresh_fingerprint(base, "c");
    EXPECT_EQ(f.size(), 64u);
    EXPECT_NE(f, h);
    EXPECT_EQ(refresh_fingerprint(session(""), "").size(), 64u);
    EXPECT_NE(refresh_fingerprint(session("u-1", "rt-1", -1), "c"), f);
}

TEST(AccessCache, RestoreChecks) {
    const Session s = session();
    const std::string hash = compute_session_hash(s, "https://id/t", "c").value();
    // Builds the stored JSON by hand so that each row can spoil one part. The doubled braces are
    // literal braces for fmt, and extra lands just before the closing one, which is how the
    // unknown key gets in.
    auto text = [&](std::string_view h, std::string_view value, std::int64_t exp, std::int64_t refresh,
                    std::int64_t saved, std::string_view extra = {}) {
        return fmt::format(R"({{"session_hash":"{}","value":"{}","expires_at":{},"refresh_at":{},"saved_at":{}{}}})", h,
                           value, exp, refresh, saved, extra);
    };
    struct Row {
        const char* what;
        std::string text;
        bool restored;
    };
    // A restored entry needs a matching hash, a value that is not blank, expires_at after now,
    // refresh_at no later than expires_at and saved_at no later than now. Expiry equal to now is
    // already too late. The blank value is a space, a tab and U+3000 once the JSON escapes are
    // read, so Unicode spaces count as blank too. Unlike the stored session, this record refuses
    // unknown keys.
    const Row rows[] = {
        {"good", text(hash, "at", kStoreNow + 10, kStoreNow + 5, kStoreNow), true},
        {"array form", fmt::format(R"(["{}","at",{},{},{}])", hash, kStoreNow + 10, kStoreNow + 5, kStoreNow), true},
        {"trailing space", text(hash, "at", kStoreNow + 10, kStoreNow + 5, kStoreNow) + " \n", true},
        {"trailing junk", text(hash, "at", kStoreNow + 10, kStoreNow + 5, kStoreNow) + "x", false},
        {"unknown key", text(hash, "at", kStoreNow + 10, kStoreNow + 5, kStoreNow, R"(,"x":1)"), false},
        {"another session", text(std::string(64, 'a'), "at", kStoreNow + 10, kStoreNow + 5, kStoreNow), false},
        {"blank value", text(hash, " \\t\\u3000", kStoreNow + 10, kStoreNow + 5, kStoreNow), false},
        {"expires now", text(hash, "at", kStoreNow, kStoreNow, kStoreNow), false},
        {"refresh after expiry", text(hash, "at", kStoreNow + 10, kStoreNow + 11, kStoreNow), false},
        {"saved in the future", text(hash, "at", kStoreNow + 10, kStoreNow + 5, kStoreNow + 1), false},
        {"missing key", R"({"session_hash":"h","value":"at","expires_at":1,"refresh_at":1})", false},
    };
    for (const auto& r : rows) {
        auto e = restore_access_entry(r.text, s, "https://id/t", "c", kStoreNow);
        EXPECT_EQ(e.has_value(), r.restored) << r.what;
        if (e) {
            EXPECT_EQ(e->value, "at");
            EXPECT_EQ(e->session_hash, hash);
            EXPECT_EQ(e->expires_at, kStoreNow + 10);
            EXPECT_EQ(e->refresh_at, kStoreNow + 5);
        }
    }
    // A session with no hash never restores anything.
    EXPECT_FALSE(restore_access_entry(text(hash, "at", kStoreNow + 10, kStoreNow + 5, kStoreNow), session(""), "https://id/t", "c", kStoreNow));
}

// A store over a vault of the chosen kind, against the fake provider.
class Refresh : public ::testing::Test {
protected:
    void SetUp() override { open(true); }

    // Replaces the vault and then the store over it, in that order, because make_store hands the
    // current vault on. With keychain false the vault has no credential store, only its file.
    void open(bool keychain) {
        vault = std::make_shared<const Vault>(keychain ? open_vault(memory, dir.path()) : Vault(dir / "vault.json", nullptr));
        store = make_store();
    }
    // A second store over the same vault has only what the vault kept, not what the first held in
    // memory, which is why the tests use it as a restart. The two-second limit keeps a stuck
    // request from holding up the run.
    std::shared_ptr<OidcSessionStore> make_store(std::string endpoint = {}) {
        http::Network net{runtime.executor(), {}, {}, false};
        auto config = token_http_config();
        config.total_timeout = http::Milliseconds(2000);
        return new_session_store(vault, endpoint.empty() ? provider.server().url("/connect/token") : endpoint,
                                 "kavex-desktop", net, SessionClocks{&clock}, config)
            .value();
    }

    // A signed-in session whose refresh token the provider knows.
    Session sign_in(std::int64_t expires_in = 3600) {
        // The provider is given only the challenge of this verifier, and the exchange below sends
        // the verifier itself, so the two must come from the same value.
        std::string verifier = new_code_verifier().value();
        std::string code = provider.issue_code("kavex-desktop", "http://127.0.0.1:1/oauth/callback",
                                               code_challenge_s256(verifier), "n");
        http::Network net{runtime.executor(), {}, {}, false};
        auto result = runtime.block_on(exchange_code(net, {code, "kavex-desktop", "http://127.0.0.1:1/oauth/callback", SecretString(verifier), "n"},
                                                     parse_discovery(provider.discovery_json()).value()));
        EXPECT_TRUE(result) << result.error().display();
        Session s = result->session;
        // The lifetime stored is the caller's, not the one the provider answered with. With 0 the
        // token is due at once; with 100 it is due at 80 s and expires at 100 s.
        EXPECT_TRUE(runtime.block_on(store_signed_in_session(*store, s, result->access_token, expires_in, std::nullopt)));
        return s;
    }

    Result<SecretString> token() { return runtime.block_on(current_access_token(*store)); }
    // Reads the vault directly, past the store, so the tests see what was really saved. No value
    // means the entry is absent, which differs from an entry with other text.
    std::optional<std::string> entry(std::string_view name) {
        auto v = vault_get(*vault, name).value();
        if (!v) return std::nullopt;
        return v->str();
    }
    Session stored() { return load_session(*store).value().value(); }
    // Counts requests by grant type, so the code exchange made by sign_in does not add to it and
    // the count is 0 right after a sign-in.
    std::size_t refreshes() const { return provider.token_requests("refresh_token"); }

    // Members are destroyed in reverse order, so the store goes first, while the clock it points
    // to, the provider and the runtime it runs on still exist, and the directory goes last. Keep
    // the store at the end when adding members.
    test::TempDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<const Vault> vault;
    async::Runtime runtime{4, 1};
    FakeOidcProvider provider;
    ManualClock clock{SystemTime(std::chrono::seconds(kStoreNow))};
    std::shared_ptr<OidcSessionStore> store;
};

TEST_F(Refresh, NotSignedIn) {
    auto t = token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code(), ErrorCode::SESSION_EXPIRED);
    EXPECT_EQ(t.error().message(), "not signed in");
    // The session is read before the token in memory is looked at.
    sign_in();
    // The entry is deleted behind the store's back, so its unexpired token is still in memory. The
    // call must fail all the same, or a session removed elsewhere would go on working here.
    ASSERT_TRUE(vault_delete(*vault, kSessionEntry));
    EXPECT_EQ(token().error().message(), "not signed in");
}

TEST_F(Refresh, FreshTokenServedFromMemoryThenFromTheCacheAfterARestart) {
    Session s = sign_in();
    auto first = token();
    ASSERT_TRUE(first);
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_EQ(entry(kRefreshPendingEntry), std::nullopt);
    ASSERT_TRUE(entry(kAccessCacheEntry));
    // A new store (a restart) finds the token in the credential store.
    store = make_store();
    EXPECT_EQ(token().value(), first.value());
    EXPECT_EQ(refreshes(), 0u);
    // Another endpoint's store does not.
    store = make_store(provider.server().url("/connect/token?other"));
    EXPECT_NE(token().value(), first.value());
    EXPECT_EQ(refreshes(), 1u);
}

TEST_F(Refresh, TwentyConcurrentCallersShareOneRefreshAndRotationIsKept) {
    Session before = sign_in();
    // A 3600 s token is due at 2880 s, so at 2881 s it needs a refresh though it could still be
    // used.
    clock.advance(std::chrono::seconds(2881));  // past refresh_at, before expiry
    // The delay keeps the first refresh in flight while the other callers arrive; without it they
    // could simply find the finished result.
    provider.set_token_delay(fakes::Ms(100));

    auto tokens = test::tokens_of_concurrent_callers(runtime.executor(), [&] { return current_access_token(*store); });
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_EQ(refreshes(), 1u);
    Session after = stored();
    // Rotation replaces the refresh token, and the new one must be saved before the marker goes.
    // The sub and family start stay, since the refresh continues the same sign-in.
    EXPECT_NE(after.refresh_token, before.refresh_token);
    EXPECT_TRUE(provider.live_refresh_tokens().contains(after.refresh_token.str()));
    EXPECT_NE(after.id_token, before.id_token);  // kept, never read
    EXPECT_EQ(after.sub, before.sub);
    EXPECT_EQ(after.family_started_at, before.family_started_at);
    EXPECT_EQ(entry(kRefreshPendingEntry), std::nullopt);
}

TEST_F(Refresh, ServerThatKeepsTheRefreshTokenKeepsTheSessionAlive) {
    provider.set_access_ttl(0);  // every call refreshes
    for (auto rotation : {RefreshRotation::Absent, RefreshRotation::Same}) {
        provider.set_refresh_rotation(rotation);
        Session before = sign_in(0);  // due at once
        for (int round = 0; round < 3; ++round) {
            // The token just fetched is handed out even though its lifetime is 0; it only makes
            // the next round refresh again. Two rotations of three rounds give the 6 refreshes
            // counted at the end.
            ASSERT_TRUE(token()) << round;
            // The refresh token does not change here, so neither does its fingerprint. A marker
            // left behind would match in the next round and block it.
            EXPECT_EQ(entry(kRefreshPendingEntry), std::nullopt);
            EXPECT_EQ(stored().refresh_token, before.refresh_token);
        }
        if (rotation == RefreshRotation::Absent) {
            EXPECT_EQ(stored().id_token, before.id_token);
        }
    }
    EXPECT_EQ(refreshes(), 6u);
}

TEST_F(Refresh, EmptyRefreshTokenLeavesTheMarker) {
    Session before = sign_in(0);
    provider.set_refresh_rotation(RefreshRotation::Empty);
    auto t = token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code(), ErrorCode::TOKEN_EXCHANGE_FAILED);
    EXPECT_EQ(t.error().message(), "刷新响应中的令牌无效，请重新登录。");
    // The marker names the exact session whose refresh had an unclear outcome. The session itself
    // is left as it was, so the next call finds the two matching and refuses without a request.
    EXPECT_EQ(entry(kRefreshPendingEntry), refresh_fingerprint(before, "kavex-desktop"));
    EXPECT_EQ(stored().refresh_token, before.refresh_token);
    // The marker now holds refreshes back for good.
    EXPECT_EQ(token().error().message(), "上次登录刷新结果不确定，请重新登录。");
    EXPECT_EQ(refreshes(), 1u);
}

TEST_F(Refresh, RevokedRefreshTokenSignsOut) {
    sign_in(0);
    provider.revoke_all_refresh_tokens();
    auto t = token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code(), ErrorCode::SESSION_REVOKED);
    EXPECT_EQ(t.error().message(), "invalid_grant: refresh token is not valid");
    // A refresh token the server calls invalid cannot be used again, so the session, the marker
    // and the cached token all go. The next call then reports a missing sign-in instead of
    // repeating the request.
    for (auto name : {kSessionEntry, kRefreshPendingEntry, kAccessCacheEntry}) EXPECT_EQ(entry(name), std::nullopt) << name;
    EXPECT_EQ(token().error().message(), "not signed in");
}

TEST_F(Refresh, RateLimitHoldsRefreshesBackAndServesTheOldToken) {
    sign_in(100);
    auto old = token().value();
    clock.advance(std::chrono::seconds(81));  // due, not expired
    // Sent at 81 s with a delay of 30 s, so refreshes are held back until 111 s. The access token
    // lives until 100 s, and until then the caller gets it instead of the error.
    provider.set_token_reply(Reply::empty(429).with_header("Retry-After", "30"));
    EXPECT_EQ(token().value(), old);
    EXPECT_EQ(refreshes(), 1u);
    clock.advance(std::chrono::seconds(20));  // expired now, 10 s of back-off left
    auto held = token();
    ASSERT_FALSE(held);
    // At 101 s there is no usable token left and 10 s remain. The reported delay is the whole
    // seconds left plus one, here 11; at 110.5 s, half a second before the end, it is 1. It is
    // thus not 0 while refreshes are held back.
    EXPECT_EQ(held.error().code(), ErrorCode::RATE_LIMITED);
    EXPECT_EQ(json::compact_text(json::Value(held.error().params())),
              R"({"source":"oauth_token_endpoint","retry_after_seconds":11})");
    clock.advance(std::chrono::milliseconds(9500));
    EXPECT_EQ(held = token(), held);
    EXPECT_EQ(token().error().param("retry_after_seconds")->as_u64(), 1u);
    EXPECT_EQ(refreshes(), 1u);
    // After the back-off the marker still stands: no second refresh with that token.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(token().error().message(), "上次登录刷新结果不确定，请重新登录。");
    EXPECT_EQ(refreshes(), 1u);
}

TEST(RefreshBackoff, Lengths) {
    struct Row {
        const char* retry_after;  // none: the parameter left out
        std::int64_t seconds;
    };
    // The delay is kept between 1 and 86400 seconds, and 60 stands in when it is missing or is not
    // a whole, non-negative JSON number, as with -3, 2.5 or the quoted "7". The largest unsigned
    // 64-bit value is cut to the upper limit and does not wrap.
    const Row rows[] = {{"0", 1},     {nullptr, 60},  {"-3", 60},          {"2.5", 60},
                        {"\"7\"", 60}, {"45", 45},     {"100000", 86400}, {"18446744073709551615", 86400}};
    for (const auto& row : rows) {
        KavexError e = new_error(ErrorCode::RATE_LIMITED, "token endpoint rate limited");
        if (row.retry_after) e.with_param("retry_after_seconds", json::parse_json_value(row.retry_after).value());
        EXPECT_EQ(refresh_backoff_seconds(e), row.seconds) << (row.retry_after ? row.retry_after : "none");
    }
}

TEST_F(Refresh, FailureBeforeTheRequestWasSentAllowsAnotherTry) {
    sign_in(100);
    auto old = token().value();
    clock.advance(std::chrono::seconds(81));
    // Nothing listens on the closed port, so the connection fails before the refresh token leaves
    // the machine. The token is certainly unused, and trying it again is harmless.
    store->set_token_endpoint("http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/connect/token");
    // The stored hash names the endpoint, so the entry is dropped with the
    // change; the failure is the answer and the marker goes.
    auto t = token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code(), ErrorCode::NETWORK_UNREACHABLE);
    EXPECT_EQ(entry(kRefreshPendingEntry), std::nullopt);
    store->set_token_endpoint(provider.server().url("/connect/token"));
    auto again = token();
    ASSERT_TRUE(again) << again.error().display();
    // The first attempt did not reach the provider, so only the second is counted.
    EXPECT_EQ(refreshes(), 1u);
}

TEST_F(Refresh, FailureAfterTheRequestWasSentKeepsTheMarker) {
    sign_in(100);
    auto old = token().value();
    clock.advance(std::chrono::seconds(81));
    // Once the server has answered, even with a 500, it may already have used up the refresh
    // token. The marker stays so that the same token is not sent twice.
    provider.set_token_reply(Reply::text(500, "<html>down</html>", "text/html"));
    auto t = token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "status 500");
    EXPECT_TRUE(entry(kRefreshPendingEntry));
    provider.set_token_reply(std::nullopt);
    // The old token until it expires, then a new sign-in is needed.
    EXPECT_EQ(token().value(), old);
    // 81 + 19 is exactly the 100 s lifetime: a token is expired at expires_at, not one second
    // after. The provider answers normally again by now, so only the marker holds the refresh
    // back.
    clock.advance(std::chrono::seconds(19));
    EXPECT_EQ(token().error().message(), "上次登录刷新结果不确定，请重新登录。");
    EXPECT_EQ(refreshes(), 1u);
    // A marker of another session does not block.
    ASSERT_TRUE(vault_put(*vault, kRefreshPendingEntry, std::string(64, '0')));
    EXPECT_TRUE(token());
    EXPECT_EQ(refreshes(), 2u);
}

TEST_F(Refresh, VaultFileNeverHoldsTheAccessToken) {
    // Replaces the keychain vault and the store that SetUp opened, so it must come before the
    // sign-in.
    open(false);
    sign_in();
    auto first = token().value();
    // Without a credential store the access token is not written anywhere, since the vault file
    // would be its only place. The price is a refresh after each restart, as checked below.
    EXPECT_EQ(entry(kAccessCacheEntry), std::nullopt);
    auto file = test::read_file(dir / "vault.json").value();
    EXPECT_EQ(file.find(first.str()), std::string::npos);
    EXPECT_EQ(std::filesystem::status(dir / "vault.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A restart refreshes, since the token lived in memory only.
    store = make_store();
    EXPECT_NE(token().value(), first);
    EXPECT_EQ(refreshes(), 1u);
    ASSERT_TRUE(clear_stored_session(*store));
    EXPECT_EQ(entry(kSessionEntry), std::nullopt);
}

TEST_F(Refresh, ClearingStopsWhenTheSessionCannotBeRemoved) {
    sign_in();
    ASSERT_TRUE(token());
    ASSERT_TRUE(vault_put(*vault, kRefreshPendingEntry, "m"));
    using Store = platform::MemoryCredentialStore;
    // Only removal of the session entry fails; the other two entries could still be removed. That
    // they survive shows that the session goes first and that a failure there ends the clearing.
    memory->set_fault([](const Store::Call& c) -> std::optional<Store::Fault> {
        if (c.op == Store::Op::Remove && c.user == "oidc-session") return Store::Fault{Store::windows_error(5)};
        return std::nullopt;
    });
    EXPECT_FALSE(clear_stored_session(*store));
    memory->clear_fault();
    EXPECT_TRUE(entry(kSessionEntry));
    // Had the marker gone while the session stayed, a refresh token with an unclear outcome could
    // be sent again.
    EXPECT_EQ(entry(kRefreshPendingEntry), "m");
    EXPECT_TRUE(entry(kAccessCacheEntry));
    ASSERT_TRUE(clear_stored_session(*store));
    for (auto name : {kSessionEntry, kRefreshPendingEntry, kAccessCacheEntry}) EXPECT_EQ(entry(name), std::nullopt) << name;
}

TEST_F(Refresh, SignInThatCannotBeStoredChangesNothing) {
    sign_in();
    auto old = token().value();
    ASSERT_TRUE(vault_put(*vault, kRefreshPendingEntry, "m"));
    memory->set_fault([](const platform::MemoryCredentialStore::Call& c) -> std::optional<platform::MemoryCredentialStore::Fault> {
        if (c.op == platform::MemoryCredentialStore::Op::Write && c.user == "oidc-session")
            return platform::MemoryCredentialStore::Fault{platform::MemoryCredentialStore::windows_error(5)};
        return std::nullopt;
    });
    // The sub, tokens and endpoint all differ from the current ones, so any part taken over before
    // the failed write would show below.
    auto stored_new = runtime.block_on(store_signed_in_session(*store, session("u-9", "rt-9"), SecretString("at-9"), 3600,
                                                               std::string("https://elsewhere/token")));
    EXPECT_FALSE(stored_new);
    memory->clear_fault();
    EXPECT_EQ(entry(kRefreshPendingEntry), "m");
    EXPECT_EQ(store->token_endpoint(), provider.server().url("/connect/token"));
    // The session write comes first; the marker, the endpoint and the token in memory change only
    // after it succeeds. The old token is not due yet, so it is served from memory without a look
    // at the marker.
    EXPECT_EQ(token().value(), old);
}

}  // namespace
