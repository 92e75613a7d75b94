#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "official/account.hpp"
#include "platform/memory_credential_store.hpp"
#include "support/record_cases.hpp"

using namespace kavex;
using namespace kavex::official;
using kavex::testing::RecordCase;

namespace {

constexpr const char* kMinimalWritten =
    R"({"id":"official-codex-a","kind":"codex","label":"L","workspace":null,"access":"t","refresh":null,)"
    R"("id_token":null,"expires":5,"updated":"2026-01-01T00:00:00+00:00","model":"","imported":false,"copilot":null})";

Account sample(std::string id) {
    Account a;
    a.id = std::move(id);
    a.kind = "codex";
    a.label = "L";
    a.access = SecretString("t");
    a.expires = 5;
    a.updated = "2026-01-01T00:00:00+00:00";
    return a;
}

}  // namespace

TEST(OfficialAccount, ReadingCases) {
    const RecordCase rows[] = {
        {R"({"id":"official-codex-a","kind":"codex","label":"L","access":"t","expires":5,)"
         R"("updated":"2026-01-01T00:00:00+00:00"})",
         kMinimalWritten},
        {R"(["official-codex-a","codex","L",null,"t",null,null,5,"2026-01-01T00:00:00+00:00"])", kMinimalWritten},
        {R"(["official-codex-a","codex","L",null,"t",null,null,5])",
         "ERR invalid length 8, expected struct Account with 12 elements at line 1 column 53"},
        {R"({"id":"i","kind":"k","label":"l","access":"t","expires":1.5,"updated":"u"})",
         "ERR invalid type: floating point `1.5`, expected i64 at line 1 column 59"},
        {R"({"id":"i","kind":"k","label":"l","access":"t","expires":"5","updated":"u"})",
         "ERR invalid type: string \"5\", expected i64 at line 1 column 59"},
        {R"({"id":"i","kind":"k","label":"l","access":"t","expires":9223372036854775808,"updated":"u"})",
         "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 75"},
        {R"({"id":"i","kind":"k","label":"l","access":"t","expires":1,"updated":"u","model":null})",
         "ERR invalid type: null, expected a string at line 1 column 84"},
        {R"({"id":"i","kind":"k","label":"l","access":"t","expires":1,"updated":"u","imported":"yes"})",
         "ERR invalid type: string \"yes\", expected a boolean at line 1 column 88"},
        {R"({"id":"i","kind":"k","label":"l","access":"t","expires":1,"updated":"u",)"
         R"("copilot":{"token":"c","expires":9}})",
         "ERR missing field `endpoint` at line 1 column 107"},
        {R"({"id":"i","kind":"k","label":"l","access":"t","expires":1,"updated":"u",)"
         R"("copilot":["c","https://api.example",9223372036854775807]})",
         R"({"id":"i","kind":"k","label":"l","workspace":null,"access":"t","refresh":null,"id_token":null,)"
         R"("expires":1,"updated":"u","model":"","imported":false,"copilot":{"token":"c",)"
         R"("endpoint":"https://api.example","expires":9223372036854775807}})"},
        {R"({"kind":"k","label":"l","access":"t","expires":1,"updated":"u"})",
         "ERR missing field `id` at line 1 column 63"},
    };
    kavex::testing::expect_cases<Account>(rows);
}

TEST(OfficialAccount, EntryIsSortedCompactAndReadsBack) {
    EXPECT_EQ(write_official_accounts_json({}).value().view(), "{}");

    OfficialAccounts accounts;
    Account copilot = sample("official-copilot-42");
    copilot.kind = "copilot";
    copilot.expires = INT64_MAX;
    copilot.copilot = Copilot{SecretString("tok"), "https://api.example", 99};
    Account codex = sample("official-codex-ff");
    codex.workspace = "ws";
    codex.refresh = SecretString("r");
    codex.model = "gpt-5";
    codex.imported = true;
    accounts.emplace(copilot.id, copilot);
    accounts.emplace(codex.id, codex);

    auto body = write_official_accounts_json(accounts).value();
    EXPECT_EQ(body.view().find("official-codex-ff"), 2u);  // byte order puts codex before copilot
    EXPECT_LT(body.view().find("official-codex-ff"), body.view().find("official-copilot-42"));
    EXPECT_EQ(parse_official_accounts_json(body.view()).value(), accounts);

    // A member name is the key as it stands, even when the id inside differs;
    // a repeated name keeps its last value.
    auto odd = parse_official_accounts_json(
                   R"({"x":["official-codex-a","codex","L",null,"t",null,null,5,"u"],)"
                   R"("x":["official-codex-b","codex","L",null,"t",null,null,5,"u"]})")
                   .value();
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd.at("x").id, "official-codex-b");
    EXPECT_EQ(parse_official_accounts_json("[]").error().display(),
              "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(OfficialAccount, PutReplacesKeepingModelAndCapsAtThirty) {
    OfficialAccounts accounts;
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(put_official_account(accounts, sample("official-codex-" + std::to_string(i))));
    auto refused = put_official_account(accounts, sample("official-codex-new"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(refused.error().message(), "最多保存 30 个官方账户。");

    accounts.at("official-codex-3").model = "chosen";
    Account again = sample("official-codex-3");
    again.access = SecretString("fresh");
    ASSERT_TRUE(put_official_account(accounts, again));
    EXPECT_EQ(accounts.size(), 30u);
    EXPECT_EQ(accounts.at("official-codex-3").access, "fresh");
    EXPECT_EQ(accounts.at("official-codex-3").model, "chosen");
}

TEST(OfficialAccount, PresetsOfferAccountsWithAModel) {
    OfficialAccounts accounts;
    accounts["official-codex-a"] = sample("official-codex-a");
    accounts["official-codex-a"].model = "gpt-x";
    accounts["official-codex-b"] = sample("official-codex-b");  // no model yet: not offered
    Account copilot = sample("official-copilot-7");
    copilot.kind = "copilot";
    copilot.label = "octo";
    copilot.model = "claude-y";
    accounts[copilot.id] = copilot;

    auto presets = official_account_presets(accounts, OfficialEndpoints{.copilot_api = "https://copilot.example", .chatgpt_codex = "https://chat.example/backend-api/codex"});
    ASSERT_EQ(presets.size(), 2u);
    const auto& codex = presets.at("official-codex-a");
    EXPECT_EQ(codex.agent, "codex");
    EXPECT_EQ(codex.api_format, "openai_responses");
    EXPECT_EQ(codex.name, "ChatGPT 会员 · L");
    EXPECT_EQ(codex.base_url, "https://chat.example/backend-api/codex");
    EXPECT_EQ(codex.revision, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(codex.masked_key, "官方账户授权");
    EXPECT_TRUE(codex.vault_handle.empty());
    const auto& gh = presets.at("official-copilot-7");
    EXPECT_EQ(gh.agent, "opencode");
    EXPECT_EQ(gh.api_format, "openai_chat");
    EXPECT_EQ(gh.name, "GitHub Copilot · octo");
    EXPECT_EQ(gh.base_url, "https://copilot.example");
    EXPECT_EQ(gh.model, "claude-y");
}

namespace {

class OfficialAccountsEntry : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kavex-official-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        store_ = std::make_shared<platform::MemoryCredentialStore>();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    Vault keychain() { return Vault(dir_ / "vault.json", store_); }
    std::filesystem::path dir_;
    std::shared_ptr<platform::MemoryCredentialStore> store_;
};

}  // namespace

TEST_F(OfficialAccountsEntry, LoadAndSave) {
    Vault vault = keychain();
    EXPECT_TRUE(load_official_accounts(vault).value().empty());

    OfficialAccounts accounts;
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(put_official_account(accounts, sample("official-codex-" + std::to_string(i))));
    ASSERT_TRUE(save_official_accounts(vault, accounts));
    EXPECT_EQ(load_official_accounts(vault).value(), accounts);

    // Thirty-one accounts stored by someone else are refused, and left in place.
    accounts.emplace("official-codex-extra", sample("official-codex-extra"));
    std::string body(write_official_accounts_json(accounts).value().view());
    ASSERT_TRUE(vault_put(vault, kOfficialAccountsEntry, body));
    auto over = load_official_accounts(vault);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(over.error().message(), "官方账户数量超限。");

    ASSERT_TRUE(vault_put(vault, kOfficialAccountsEntry, "[]"));
    auto broken = load_official_accounts(vault);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "官方账户 Vault 记录损坏，已保留现场。");
    EXPECT_EQ(vault_get(vault, kOfficialAccountsEntry).value().value(), "[]");
}

TEST_F(OfficialAccountsEntry, VaultFailuresPassThrough) {
    Vault vault = keychain();
    store_->set_fault([](const platform::MemoryCredentialStore::Call&) {
        return std::optional<platform::MemoryCredentialStore::Fault>(
            platform::MemoryCredentialStore::Fault{platform::MemoryCredentialStore::windows_error(5), false});
    });
    EXPECT_FALSE(load_official_accounts(vault));
    EXPECT_FALSE(save_official_accounts(vault, {}));
}
