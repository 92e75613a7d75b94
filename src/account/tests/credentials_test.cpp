#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "account/credentials.hpp"
#include "core/digest.hpp"
#include "platform/memory_credential_store.hpp"
#include "support/record_cases.hpp"

using namespace kavex;
using namespace kavex::account;
using kavex::settings::CredentialRef;
using kavex::testing::RecordCase;
using Store = kavex::platform::MemoryCredentialStore;

namespace {

CredentialRef user_key(std::int64_t id = 42) { return CredentialRef{"user", "https://id.example", "sub-1", id, {}}; }

class RetainedCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kavex-credentials-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        store_ = std::make_shared<Store>();
        store_->set_fault([this](const Store::Call&) -> std::optional<Store::Fault> {
            ++calls_;
            if (failing_) return Store::Fault{Store::windows_error(5), false};
            return std::nullopt;
        });
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    Vault vault() { return Vault(dir_ / "vault.json", store_); }

    std::filesystem::path dir_;
    std::shared_ptr<Store> store_;
    int calls_ = 0;
    bool failing_ = false;
};

}  // namespace

TEST(CredentialRecords, ReadingCases) {
    const RecordCase retained[] = {
        {R"({"reference":["user","i","s"],"secret":"sk-1"})",
         R"({"reference":{"source":"user","issuer":"i","subject":"s","id":null,"local_handle":null},)"
         R"("secret":"sk-1"})"},
        {R"([{"source":"user","issuer":"i","subject":"s","id":7,"local_handle":"h","x":1},"k"])",
         R"({"reference":{"source":"user","issuer":"i","subject":"s","id":7,"local_handle":"h"},"secret":"k"})"},
        {R"({"reference":["user","i","s"]})", "ERR missing field `secret` at line 1 column 30"},
        {R"([["user","i"],"k"])",
         "ERR invalid length 2, expected struct CredentialRef with 5 elements at line 1 column 13"},
        {R"(["k"])",
         "ERR invalid type: string \"k\", expected struct CredentialRef at line 1 column 4"},
    };
    kavex::testing::expect_cases<RetainedCliCredential>(retained);

    const RecordCase personal[] = {
        {R"({"version":2,"created_at":-5,"secret":"k"})", R"({"version":2,"created_at":-5,"secret":"k"})"},
        {R"([2,1])", "ERR invalid length 2, expected struct PersonalKeyRecord with 3 elements at line 1 column 5"},
        {R"({"version":256,"created_at":1,"secret":"k"})",
         "ERR invalid value: integer `256`, expected u8 at line 1 column 14"},
        {R"({"version":2,"secret":"k"})", "ERR missing field `created_at` at line 1 column 26"},
    };
    kavex::testing::expect_cases<PersonalKeyRecord>(personal);
}

TEST(CredentialRecords, CachedPersonalKeyLifetime) {
    const std::int64_t now = 1'800'000'000;
    auto text = [](std::int64_t created, std::string_view secret = "sk-live", int version = 2) {
        PersonalKeyRecord r{static_cast<std::uint8_t>(version), created, SecretString(secret)};
        return json::to_compact(r).value();
    };
    auto fresh = parse_personal_key_record(text(now), now);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->secret, "sk-live");
    EXPECT_EQ(fresh->remaining_seconds, 1800);
    auto last = parse_personal_key_record(text(now - 1799), now);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->remaining_seconds, 1);

    EXPECT_FALSE(parse_personal_key_record(text(now - 1800), now));
    EXPECT_FALSE(parse_personal_key_record(text(now + 1), now));
    EXPECT_FALSE(parse_personal_key_record(text(now, "sk", 1), now));
    EXPECT_FALSE(parse_personal_key_record(text(now, " \t\u3000"), now));
    EXPECT_FALSE(parse_personal_key_record(text(INT64_MIN), INT64_MAX));  // age saturates rather than wraps
    EXPECT_FALSE(parse_personal_key_record(kPersonalKeyRefreshMarker, now));
    EXPECT_EQ(kPersonalKeyRefreshMarker.size(), 42u);
    EXPECT_FALSE(parse_personal_key_record(text(now) + "x", now));
}

TEST(CredentialRecords, RevealedKeyIsStampedInWholeSeconds) {
    using namespace std::chrono;
    ManualClock clock(SystemTime(seconds(1'800'000'000) + milliseconds(999)));
    EXPECT_FALSE(with_current_time(std::nullopt, clock));
    auto record = with_current_time(SecretString("sk-live"), clock);
    ASSERT_TRUE(record);
    EXPECT_EQ(json::to_compact(*record).value(), R"({"version":2,"created_at":1800000000,"secret":"sk-live"})");
    // What was just cached is usable for the whole lifetime.
    auto cached = parse_personal_key_record(json::to_compact(*record).value(), 1'800'000'000);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->remaining_seconds, kPersonalKeyLifetimeSeconds);
}

TEST(CredentialRecords, PersonalKeyEntryName) {
    EXPECT_EQ(personal_key_cache_entry_name(user_key()).value(),
              "personal-key-cache-v1-" + sha256_hex(R"(["https://id.example","sub-1",42])"));
    CredentialRef quoted{"user", "i\"ss", "子", 9, "ignored"};
    EXPECT_EQ(personal_key_cache_entry_name(quoted).value(),
              "personal-key-cache-v1-" + sha256_hex(R"(["i\"ss","子",9])"));

    auto message = [](const CredentialRef& r) {
        auto n = personal_key_cache_entry_name(r);
        return n ? std::string("ok") : n.error().message();
    };
    EXPECT_EQ(message(user_key(0)), "缺少密钥编号");
    CredentialRef no_id = user_key();
    no_id.id.reset();
    EXPECT_EQ(message(no_id), "缺少密钥编号");
    CredentialRef other = user_key();
    other.source = "cli";
    EXPECT_EQ(message(other), "账户身份无效，请重新登录。");
    CredentialRef blank = user_key();
    blank.subject = " \u00a0";
    EXPECT_EQ(message(blank), "账户身份无效，请重新登录。");
}

TEST_F(RetainedCredentials, StoreThenResolve) {
    Vault v = vault();
    auto stored = store_local_credential(v, user_key(), SecretString("sk-secret")).value();
    EXPECT_EQ(stored.local_handle, sha256_hex("sk-secret"));

    // The entry is named by the exact compact text of the updated reference.
    std::string name = "selected-credential-" +
                       sha256_hex(R"({"source":"user","issuer":"https://id.example","subject":"sub-1","id":42,)"
                                  R"("local_handle":")" + sha256_hex("sk-secret") + R"("})");
    EXPECT_EQ(local_credential_entry_name(stored), name);
    EXPECT_EQ(vault_get(v, name).value().value(),
              R"({"reference":{"source":"user","issuer":"https://id.example","subject":"sub-1","id":42,)"
              R"("local_handle":")" + sha256_hex("sk-secret") + R"("},"secret":"sk-secret"})");

    EXPECT_EQ(resolve_local_credential(v, stored).value().value(), "sk-secret");

    // References differing only in their handle name different entries.
    CredentialRef other = stored;
    other.local_handle = std::string(64, '0');
    EXPECT_NE(local_credential_entry_name(other), name);
    EXPECT_FALSE(resolve_local_credential(v, other).value());
}

TEST_F(RetainedCredentials, RefusalsAndFallback) {
    Vault v = vault();
    // A handle that is not 64 hexadecimal digits means no credential, without asking the vault.
    CredentialRef short_handle = user_key();
    short_handle.local_handle = std::string(63, 'a');
    calls_ = 0;
    EXPECT_FALSE(resolve_local_credential(v, short_handle).value());
    EXPECT_FALSE(resolve_local_credential(v, user_key()).value());
    EXPECT_EQ(calls_, 0);

    auto stored = store_local_credential(v, user_key(), SecretString("sk-secret")).value();
    CredentialRef changed = stored;
    changed.id = 43;
    // Stored under the changed name, the body still holds the old reference.
    ASSERT_TRUE(vault_put(v, local_credential_entry_name(changed),
                          vault_get(v, local_credential_entry_name(stored)).value()->view()));
    auto moved = resolve_local_credential(v, changed);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(moved.error().message(), "本地应用凭据已改变，请重新配置");

    ASSERT_TRUE(vault_put(v, local_credential_entry_name(stored), "{\"reference\":1}"));
    EXPECT_EQ(resolve_local_credential(v, stored).error().message(), "本地应用凭据记录无效，请重新配置");

    // An entry under the older name of an acquired key is read when the selected one is missing.
    CredentialRef acquired = user_key(7);
    acquired.local_handle = sha256_hex("sk-old");
    std::string body = json::to_compact(RetainedCliCredential{acquired, SecretString("sk-old")}).value();
    ASSERT_TRUE(vault_put(v, "acquired-cli-" + *acquired.local_handle, body));
    EXPECT_EQ(resolve_local_credential(v, acquired).value().value(), "sk-old");

    // A secret whose digest is not the handle has changed.
    CredentialRef tampered = user_key(8);
    tampered.local_handle = sha256_hex("sk-a");
    ASSERT_TRUE(vault_put(v, local_credential_entry_name(tampered),
                          json::to_compact(RetainedCliCredential{tampered, SecretString("sk-b")}).value()));
    EXPECT_EQ(resolve_local_credential(v, tampered).error().message(), "本地应用凭据已改变，请重新配置");

    failing_ = true;
    EXPECT_EQ(resolve_local_credential(v, stored).error().code(), ErrorCode::VAULT_UNAVAILABLE);
    EXPECT_FALSE(store_local_credential(v, user_key(), SecretString("x")));
}
