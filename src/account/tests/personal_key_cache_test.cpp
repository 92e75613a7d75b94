// The personal-key cache and the reveal behind it, against the fake platform:
// what is asked of the platform, what is cached where, and when a revealed
// key may no longer be used.

#include <ctime>

#include "account/credential_checks.hpp"
#include "account/credentials.hpp"
#include "account/key_checks.hpp"
#include "account/personal_key_cache.hpp"
#include "key_harness.hpp"

using namespace kavex;
using namespace kavex::account;
using namespace kavex::account::keytest;
using fakes::Reply;

namespace {

// Works as "user-1" with a key id that defaults to 1, and checks the cache from the platform's
// side too, by counting the requests that arrived there.
class KeyCache : public KeyHarness {
protected:
    explicit KeyCache(bool keychain = false) : KeyHarness(keychain) {}
    settings::CredentialRef credential(std::int64_t id = 1) {
        return user_key_credential_ref(AccountIdentity{issuer(), std::string("user-1")}, id);
    }
    Result<SecretString> obtain(std::int64_t id = 1) { return run(obtain_user_key_secret(*app_, credential(id), token())); }
    // Adds up over the whole test and is not reset, so the expected counts climb 1, 2, 3. Each
    // comparison adds 0 or 1.
    std::size_t reveals() {
        std::size_t n = 0;
        for (const auto& r : requests()) n += r.method == "POST" && r.target.ends_with("/key");
        return n;
    }
    std::string secret_of(std::int64_t id) {
        std::string out;
        platform_.edit_account("user-1", [&](fakes::FakeAccount& a) {
            for (auto& k : a.user_keys)
                if (k.id == id) out = k.secret;
        });
        return out;
    }
};

class KeyCacheKeychain : public KeyCache {
protected:
    KeyCacheKeychain() : KeyCache(true) {}
};

// Formats a moment as an HTTP date. The time is broken down in UTC because the text ends in a
// fixed "GMT"; local time would shift the moment by the zone's offset.
std::string http_date(std::time_t t) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

}  // namespace

TEST_F(KeyCache, AHitSendsNothingAndANewLoginGenerationRefusesTheStaleKey) {
    auto first = obtain();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->view(), secret_of(1));
    EXPECT_EQ(reveals(), 1u);
    const auto before = platform_requests();
    ASSERT_TRUE(obtain());
    EXPECT_EQ(platform_requests(), before) << "a cache hit sends no request";
    EXPECT_TRUE(lookup_cached_user_key(*app_, credential(), first->view()).value());
    // The same text without its first character must miss: the lookup compares the key itself and
    // not just whether an entry exists.
    EXPECT_FALSE(lookup_cached_user_key(*app_, credential(), first->view().substr(1)).value());

    // The file vault never holds a revealed key.
    EXPECT_FALSE(vault_get(*app_->vault, personal_key_cache_handle(credential()).value()).value());

    // A key revealed under one login generation is not stored under the next.
    const auto epoch = app_->login_generation->load();
    app::begin_login_attempt(*app_);
    auto stale = store_personal_key(*app_, credential(), *first, epoch);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "账户已变化，请重新选择密钥。");
    EXPECT_FALSE(lookup_cached_user_key(*app_, credential(), first->view()).value());
    ASSERT_TRUE(obtain());
    EXPECT_EQ(reveals(), 2u) << "the next use reveals again";

    // Signed out: refused before the cache, the vault or the platform is asked.
    store_session(std::nullopt);
    const auto quiet = platform_requests();
    EXPECT_EQ(obtain().error().message(), "账户已变化，请重新选择密钥。");
    EXPECT_EQ(platform_requests(), quiet);

    // Expiry by time.
    store_session("user-1");
    clock_->advance(std::chrono::seconds(1800));
    ASSERT_TRUE(obtain());
    EXPECT_EQ(reveals(), 3u);
}

TEST_F(KeyCache, BoundsOfTheKeyMapAndTheIssuerLimits) {
    const std::uint64_t epoch = app_->login_generation->load();
    // Entry i is given 100 + i, so "h0" is the first to expire. The map holds 64 entries, and the
    // 65th pushes that one out while "h1" and the newest stay.
    for (int i = 0; i < 65; ++i) {
        ASSERT_TRUE(cache_personal_key(*app_, "h" + std::to_string(i), SecretString("sk-x"), epoch, 100 + i));
        if (i == 0) clock_->advance(std::chrono::seconds(0));
    }
    EXPECT_FALSE(read_cached_personal_key(*app_, "h0", epoch).value()) << "the first to expire made room";
    EXPECT_TRUE(read_cached_personal_key(*app_, "h1", epoch).value());
    EXPECT_TRUE(read_cached_personal_key(*app_, "h64", epoch).value());

    // The same rule with room for 16: "iss-0" gets 10 seconds, the shortest of the 17 limits, and
    // has to go.
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(record_reveal_limit(*app_, "iss-" + std::to_string(i), 10 + i));
    EXPECT_TRUE(check_reveal_limit(*app_, "iss-0")) << "the limit that ended first was pushed out";
    auto limited = check_reveal_limit(*app_, "iss-1");
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().to_json_text(),
              R"({"code":"RATE_LIMITED","message":"personal key read temporarily rate limited",)"
              R"("params":{"operation":"personal_key_reveal","retry_after_seconds":12}})");
    // "iss-1" was limited for 11 seconds. After 10.6 the remaining 0.4 is reported as 1, so a
    // caller is not told to retry in 0 seconds; another 0.4 reaches 11 exactly, and the check
    // passes.
    clock_->advance(std::chrono::milliseconds(10600));
    EXPECT_EQ(*check_reveal_limit(*app_, "iss-1").error().param("retry_after_seconds"), json::Value(1));
    clock_->advance(std::chrono::milliseconds(400));
    EXPECT_TRUE(check_reveal_limit(*app_, "iss-1"));

    // A cache handle needs a "user" credential with a usable key id and an issuer that is not
    // blank. The three values break one of these each: id 0, source "cli", issuer " ".
    for (auto bad : {settings::CredentialRef{"user", "i", "s", 0, {}}, settings::CredentialRef{"cli", "i", "s", 3, {}},
                     settings::CredentialRef{"user", " ", "s", 3, {}}})
        EXPECT_EQ(personal_key_cache_handle(bad).error().code(), ErrorCode::CONFIG_AMBIGUOUS);
}

TEST_F(KeyCache, RevealRateLimitsFollowRetryAfterPerIssuer) {
    struct Row {
        std::optional<std::string> retry_after;
        std::int64_t low, high;
    };
    // Taken once from the wall clock, before the earlier rows run, so a little time is gone when
    // its own row is reached. That is why the row allows 118 to 121.
    const std::time_t in_two_minutes = std::time(nullptr) + 120;
    // The wait is held between 1 second and one day: "0" becomes 1 and "100000" becomes 86400.
    // Without a readable header it is 60.
    const Row rows[] = {
        {std::string("0"), 1, 1},
        {std::string("100000"), 86400, 86400},
        {std::nullopt, 60, 60},
        {std::string("3\xc2\xa0"), 60, 60},  // not plain ASCII: ignored
        {http_date(in_two_minutes), 118, 121},
    };
    // Each row starts by clearing the limits, or the one left by the row before would refuse
    // obtain without sending the request. The clearing has a block of its own so that the cache
    // lock is released before obtain runs.
    for (const auto& row : rows) {
        { auto cache = app_->lock_key_cache().value(); cache->reveal_limits.clear(); }
        Reply reply = Reply::json(429, fakes::failure_json("too many reveals"));
        if (row.retry_after) reply.with_header("Retry-After", *row.retry_after);
        platform_.server().enqueue(std::move(reply));
        auto r = obtain(1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::RATE_LIMITED);
        EXPECT_EQ(r.error().param("operation")->as_str(), "personal_key_reveal");
        const auto seconds = r.error().param("retry_after_seconds")->as_i64().value_or(-1);
        EXPECT_GE(seconds, row.low) << row.retry_after.value_or("none");
        EXPECT_LE(seconds, row.high) << row.retry_after.value_or("none");

        // While it runs nothing is sent for the issuer.
        const auto before = platform_requests();
        auto held = obtain(1);
        EXPECT_EQ(held.error().message(), "personal key read temporarily rate limited");
        EXPECT_EQ(platform_requests(), before);
    }
    // Another issuer is not held back.
    { auto cache = app_->lock_key_cache().value(); EXPECT_EQ(cache->reveal_limits.size(), 1u); }
    EXPECT_TRUE(check_reveal_limit(*app_, "https://other.example"));
}

TEST_F(KeyCacheKeychain, TheCredentialStoreRecordOutlivesALoginGenerationUntilMarkedStale) {
    ASSERT_TRUE(obtain());
    const std::string handle = personal_key_cache_handle(credential()).value();
    auto record = vault_get(*app_->vault, handle).value();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->view().starts_with(R"({"version":2,"created_at":)"));

    // The new generation makes the entry in memory unusable, which leaves the vault record as the
    // only source that avoids a second reveal.
    app::begin_login_attempt(*app_);
    ASSERT_TRUE(obtain());
    EXPECT_EQ(reveals(), 1u) << "the record was read and cached again";

    // The marker takes the place of the record in the vault. It also has to win over the key
    // cached in memory a moment ago, or the next obtain would not reveal. After that reveal a
    // fresh record replaces the marker.
    ASSERT_TRUE(require_personal_key_refresh(*app_, credential()));
    EXPECT_EQ(vault_get(*app_->vault, handle).value()->view(), kPersonalKeyRefreshMarker);
    ASSERT_TRUE(obtain());
    EXPECT_EQ(reveals(), 2u);
    EXPECT_NE(vault_get(*app_->vault, handle).value()->view(), kPersonalKeyRefreshMarker);

    // A record from the future is deleted and the key revealed again.
    ASSERT_TRUE(vault_put(*app_->vault, handle,
                          R"({"version":2,"created_at":)" + std::to_string(now() + 3600) + R"(,"secret":"sk-old"})"));
    // Needed for the planted record to be read at all; the key cached in memory would otherwise
    // answer first.
    app::begin_login_attempt(*app_);
    ASSERT_TRUE(obtain());
    EXPECT_EQ(reveals(), 3u);
}

TEST_F(KeyCache, LocalCredentialsAndTheDefaultCredential) {
    // A "cli" credential without a record of its own gets the CLI key.
    EXPECT_EQ(run(obtain_user_key_secret(*app_, {"cli", issuer(), "user-1", std::nullopt, std::nullopt}, token()))
                  .error()
                  .message(),
              "本地凭据已丢失，请重新选择");
    ASSERT_TRUE(app::store_cli_key(*app_, "sk-cli-default-key-000"));
    // This key does not come from the platform, so it has to be named to the final scan by hand.
    keep_secrets({"sk-cli-default-key-000"});
    EXPECT_EQ(run(obtain_user_key_secret(*app_, {"cli", issuer(), "user-1", std::nullopt, std::string("zz")}, token()))
                  .value()
                  .view(),
              "sk-cli-default-key-000");

    // No source in the slot: an external key, tied to no session.
    store_session(std::nullopt);
    auto fallback = run(resolve_default_credential(*app_));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->source, "external");
    EXPECT_EQ(fallback->subject, "");
    EXPECT_EQ(run(check_credential_ref(*app_, *fallback, "", token())).value(), *fallback->local_handle);
    auto changed = *fallback;
    // A handle other than the one just resolved means that the default has changed since, and the
    // check refuses it.
    changed.local_handle = std::string(64, 'a');
    EXPECT_EQ(run(check_credential_ref(*app_, changed, "", token())).error().message(), "默认凭据已改变，请重新选择并预览");

    // A user credential is checked against the platform's key record.
    store_session("user-1");
    // The list carries spaces around its names: "gpt-5" must match after trimming, while "gpt-4o",
    // absent from the list, is refused.
    platform_.edit_account("user-1", [](fakes::FakeAccount& a) {
        a.user_keys[0].model_limits_enabled = true;
        a.user_keys[0].model_limits = " gpt-5 , o3";
    });
    EXPECT_EQ(run(check_credential_ref(*app_, credential(), "gpt-5", token())).value().size(), 64u);
    EXPECT_EQ(run(check_credential_ref(*app_, credential(), "gpt-4o", token())).error().message(),
              "所选模型不在此密钥的模型限制中");
    auto other = credential();
    other.subject = "user-2";
    EXPECT_EQ(run(check_credential_ref(*app_, other, "", token())).error().message(), "登录账户已改变，请重新选择密钥");
    auto resolved = run(resolve_credential_key(*app_, credential(), token()));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->view(), secret_of(1));
}
