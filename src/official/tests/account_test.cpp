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

    std::vector<AccountView> views;
    for (const auto& [id, a] : accounts) views.push_back(account_view(a));
    auto presets = official_account_presets(views, OfficialEndpoints{.copilot_api = "https://copilot.example",
                                                                     .chatgpt_codex = "https://chat.example/backend-api/codex"});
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

TEST_F(OfficialAccountsEntry, StoreOperationsHoldTheLockAndLeaveADamagedEntryAlone) {
    async::Runtime rt{2, 2};
    auto vault = std::make_shared<Vault>(keychain());
    const AccountStore store{vault, &rt.blocking_pool()};
    auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };

    EXPECT_TRUE(run(list_official_account_views(store)).value().empty());
    Account a = sample("official-codex-a");
    a.refresh = SecretString("refresh-secret");
    auto view = run(store_official_account(store, a));
    ASSERT_TRUE(view) << view.error().display();
    EXPECT_EQ(*view, account_view(a));
    ASSERT_TRUE(run(set_official_account_model(store, "official-codex-a", "gpt-x")));
    // Stored again (a new sign-in or import): new tokens, the model kept.
    a.access = SecretString("newer");
    EXPECT_EQ(run(store_official_account(store, a))->model, "gpt-x");
    EXPECT_EQ(load_official_accounts(*vault)->at("official-codex-a").access, "newer");
    auto listed = run(list_official_account_views(store)).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].model, "gpt-x");

    EXPECT_EQ(run(set_official_account_model(store, "official-codex-b", "m")).error().message(), "官方账户已移除。");
    ASSERT_TRUE(run(remove_official_account(store, "official-codex-a")));
    EXPECT_EQ(run(remove_official_account(store, "official-codex-a")).error().message(), "官方账户已移除。");
    // The last account removed leaves an empty entry, not none.
    EXPECT_EQ(vault_get(*vault, kOfficialAccountsEntry).value().value(), "{}");

    ASSERT_TRUE(vault_put(*vault, kOfficialAccountsEntry, "{not json"));
    const std::string damaged = "官方账户 Vault 记录损坏，已保留现场。";
    EXPECT_EQ(run(list_official_account_views(store)).error().message(), damaged);
    EXPECT_EQ(run(store_official_account(store, a)).error().message(), damaged);
    EXPECT_EQ(run(remove_official_account(store, "official-codex-a")).error().message(), damaged);
    EXPECT_EQ(run(set_official_account_model(store, "official-codex-a", "m")).error().message(), damaged);
    EXPECT_EQ(vault_get(*vault, kOfficialAccountsEntry).value().value(), "{not json");
}

TEST(OfficialAccount, ModelIds) {
    const std::string message = "模型 ID 仅支持英文字母、数字和 . _ - /，最长 160 字节。";
    for (const std::string& ok : {std::string("gpt-5.1"), std::string("openai/gpt_4o"), std::string(160, 'm')}) EXPECT_TRUE(check_official_model(ok)) << ok;
    for (const std::string& bad :
         {std::string(), std::string("模型"), std::string("gpt 5"), std::string(161, 'm'), std::string(" gpt")}) {
        auto refused = check_official_model(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message(), message);
    }
}
