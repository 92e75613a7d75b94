// The CLI key slot against the fake platform and relay: minting, adoption,
// listing with masks, revocation and the slot's clearing rule.
#include <gtest/gtest.h>

#include "account/cli_keys.hpp"
#include "account/tests/harness.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"

using namespace kavex;
using namespace kavex::account;
using namespace kavex::account::test;
using fakes::Reply;

namespace {

// Adds a direct look into the vault, because the slot is split: the secret is kept there, while
// its id, source, owner and mask are in the settings. Tests check both sides to catch a
// half-written or half-cleared slot.
class CliKeys : public AccountFixture {
protected:
    std::optional<std::string> vault_key() {
        auto k = vault_get(*app_->vault, "cli-key").value();
        return k ? std::optional<std::string>(std::string(k->view())) : std::nullopt;
    }
};

TEST_F(CliKeys, MintListAndRevokeOwnKey) {
    auto minted = run(mint_key(*app_, env_, "laptop", std::nullopt));
    ASSERT_TRUE(minted) << minted.error().display();
    // The mint result carries only the mask, so the full secret has to come from the fake
    // platform's own list.
    const std::string secret = platform_.issued_secrets().back();
    EXPECT_FALSE(minted->key);
    EXPECT_EQ(minted->masked_key, mask_secret(secret));
    EXPECT_EQ(vault_key(), secret);
    auto s = live_settings();
    EXPECT_EQ(s.cli_key_id, minted->key_id);
    EXPECT_EQ(s.cli_key_source, "cli");
    EXPECT_EQ(s.cli_key_issuer, platform_.origin());
    EXPECT_EQ(s.cli_key_subject, "user-1");
    EXPECT_EQ(stored_settings().cli_key_masked, mask_secret(secret));
    // The mint body: no group member when none was given.
    auto reqs = platform_.server().requests();
    // The last request is the mint itself, so this also fails if minting starts to send anything
    // after it.
    EXPECT_EQ(reqs.back().body, R"({"device_label":"laptop","reuse_existing":false})");

    auto listed = run(list_keys(*app_, env_));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // Searches the whole serialized record, so the secret is found whichever member it might
    // appear in.
    EXPECT_EQ(json::compact_text(json::to_value(listed->front()).value()).find(secret), std::string::npos);

    // The id and the signed-in account both match the slot, so revoking also clears the vault
    // entry and the settings.
    ASSERT_TRUE(run(revoke_key(*app_, env_, minted->key_id)));
    EXPECT_FALSE(vault_key());
    EXPECT_FALSE(stored_settings().cli_key_id);
    EXPECT_FALSE(stored_settings().cli_key_source);
}

// The slot is cleared only when both the key id and the owning account match; each half of this
// test breaks one of the two.
TEST_F(CliKeys, RevokingAnotherKeyOrAnotherAccountsSlotLeavesTheSlot) {
    auto first = run(mint_key(*app_, env_, "one", std::string("default"))).value();
    auto second = run(mint_key(*app_, env_, "two", std::nullopt)).value();
    // The second mint replaced the first in the slot, so this id is no longer the stored one.
    ASSERT_TRUE(run(revoke_key(*app_, env_, first.key_id)));
    EXPECT_EQ(live_settings().cli_key_id, second.key_id);
    EXPECT_TRUE(vault_key());

    // The slot was stored for user-1; user-1 is now user-3 on the same issuer.
    sign_in_as("user-3");
    // Gives user-3 a key with the same id, so the platform accepts the revocation and only the
    // owner check can protect the slot.
    platform_.edit_account("user-3", [&](fakes::FakeAccount& a) { a.cli_keys.push_back({second.key_id, "sk-x", "two", ""}); });
    ASSERT_TRUE(run(revoke_key(*app_, env_, second.key_id)));
    EXPECT_EQ(live_settings().cli_key_id, second.key_id);
}

TEST_F(CliKeys, MintRefusals) {
    // Holds keys.read but not keys.write. The refusal comes from the scopes alone, which the zero
    // request count below confirms.
    scopes_ = {"openid", "keys.read"};
    auto no_scope = run(mint_key(*app_, env_, "x", std::nullopt));
    ASSERT_FALSE(no_scope);
    EXPECT_EQ(no_scope.error().code(), ErrorCode::SCOPE_RECONSENT_REQUIRED);
    EXPECT_EQ(no_scope.error().message(), kNoKeysWrite);
    EXPECT_EQ(requests_to("/api/app-account/cli-key"), 0u);

    scopes_ = {"keys.write"};
    platform_.set_intercept([](const fakes::RecordedRequest&) -> std::optional<Reply> {
        return Reply::json(404, fakes::failure_json("not here"));
    });
    EXPECT_EQ(run(mint_key(*app_, env_, "x", std::nullopt)).error().message(),
              "key minting is not available on this deployment yet");

    // Another account signs in while the key is minted: nothing stored.
    platform_.set_intercept([this](const fakes::RecordedRequest& r) -> std::optional<Reply> {
        // The switch happens while the request is being answered, and returning nullopt lets the
        // fake complete the mint. A valid key therefore arrives for an account that is no longer
        // signed in.
        if (r.target == "/api/app-account/cli-key") store_session_of("user-2");
        return std::nullopt;
    });
    auto switched = run(mint_key(*app_, env_, "x", std::nullopt));
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().message(), "账户已变化，请重新打开当前操作");
    EXPECT_FALSE(vault_key());
    EXPECT_FALSE(live_settings().cli_key_id);
}

TEST_F(CliKeys, AdoptProvesTheKeyOnTheRelay) {
    const std::string key = "sk-adoptedkey0123456789";
    relay_.accept_key(key);
    // The spaces and the newline must be trimmed before the key is proved and stored; the vault
    // check below compares with the bare key.
    auto models = run(adopt_key(*app_, env_, "  " + key + "\n"));
    ASSERT_TRUE(models) << models.error().display();
    EXPECT_EQ(*models, (std::vector<std::string>{"gpt-5.1", "claude-opus"}));
    EXPECT_EQ(vault_key(), key);
    EXPECT_EQ(live_settings().cli_key_source, "external");
    // An adopted key has no platform id, so none is stored.
    EXPECT_FALSE(live_settings().cli_key_id);

    // Too short, a prefix in capitals, and a wrong prefix: the form is checked with case taken
    // into account.
    for (const std::string bad : {"sk-short", "SK-adoptedkey0123456789", "xx-adoptedkey0123456789"}) {
        auto refused = run(adopt_key(*app_, env_, bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().code(), ErrorCode::API_KEY_INVALID);
    }
    auto rejected = run(adopt_key(*app_, env_, "sk-unknownkey0123456789"));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message(), kRelayRejectedKey);
    // The failed adoptions leave the key adopted earlier in place.
    EXPECT_EQ(vault_key(), key);
}

TEST_F(CliKeys, ListingShapesAndErrors) {
    // The outcome is the number of listed keys as text, or "error" when the call fails.
    struct Row {
        const char* data;
        std::string outcome;
    };
    // A bare array and an object with a keys array are both accepted. A missing keys member or
    // null data means an empty list, but keys that is present and null is an error.
    const Row rows[] = {
        {R"([{"key_id":1,"name":"a","masked_key":"sk-***"}])", "1"},
        {R"({"keys":[{"key_id":1,"name":"a"},{"key_id":2,"key":"sk-abcdefghijklmnop"}]})", "2"},
        {R"({"other":1})", "0"},
        {"null", "0"},
        {R"({"keys":null})", "error"},
    };
    for (const auto& row : rows) {
        std::string data = row.data;
        // The data is captured by value because the platform keeps this handler and calls it
        // later, once per request.
        platform_.set_intercept([data](const fakes::RecordedRequest& r) -> std::optional<Reply> {
            if (r.target == "/api/app-account/cli-keys") return Reply::json(200, fakes::envelope_json(data));
            return std::nullopt;
        });
        auto got = run(list_keys(*app_, env_));
        EXPECT_EQ(got ? std::to_string(got->size()) : "error", row.outcome) << row.data;
        if (got && got->size() == 2) {
            // This row sent a full key and no mask. The listing builds the mask from its first six
            // and last four characters and drops the key itself.
            EXPECT_EQ((*got)[1].masked_key, "sk-abc…mnop");
            EXPECT_FALSE((*got)[1].key);
        }
        if (!got) {
            EXPECT_EQ(got.error().code(), ErrorCode::API_ERROR);
        }
    }
}

}  // namespace
