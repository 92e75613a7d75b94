// Saving local providers against a real App in a temp data folder and a file vault.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "providers/local_providers.hpp"
#include "settings/settings_file.hpp"

using namespace kavex;
using namespace kavex::providers;
namespace fs = std::filesystem;

namespace {

class LocalProviders : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kavex-local-providers-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
        settings::Settings s = settings::default_settings_from_site();
        settings::ProviderGateway g;
        g.id = "gw";
        g.profiles["opencode"] = "member";
        s.provider_gateways["gw"] = g;
        ASSERT_TRUE(settings::save_settings(s));
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        core_ = app::App::load(env).value();
    }
    void TearDown() override {
        ::unsetenv("KAVEX_DATA_DIR");
        fs::remove_all(root_);
    }
    Result<settings::LocalProvider> upsert(SaveProvider form) {
        return runtime_.block_on(upsert_local_provider(*core_, std::move(form), std::nullopt, runtime_.blocking_pool()));
    }
    static SaveProvider form(std::optional<std::string> key) {
        SaveProvider f;
        f.agent = "opencode";
        f.name = "  Mine ";
        f.base_url = "http://127.0.0.1:9/v1";
        f.model = "m ";
        if (key) f.api_key = SecretString(*key);
        return f;
    }

    fs::path root_;
    async::Runtime runtime_{1, 2};
    std::shared_ptr<app::App> core_;
};

}  // namespace

TEST_F(LocalProviders, SaveCreatesEditsAndRefuses) {
    struct Case {
        SaveProvider form;
        std::string message;
    };
    SaveProvider stale = form("k");
    stale.id = "provider-x";
    SaveProvider member = form("k");
    member.id = "member";
    SaveProvider unnamed = form("k");
    unnamed.name = " ";
    SaveProvider bad_url = form("k");
    bad_url.base_url = "127.0.0.1:9";
    SaveProvider wrong_protocol = form("k");
    wrong_protocol.agent = "gemini";
    wrong_protocol.api_format = "openai_chat";
    const Case refused[] = {
        {form(std::nullopt), "请输入 API 密钥。"},
        {form("  "), "请输入 API 密钥。"},
        {form(std::string(8193, 'k')), "密钥格式无效。"},
        {form("a\tb"), "密钥格式无效。"},
        {form("a\xc2\x85" "b"), "密钥格式无效。"},
        {stale, "服务商已删除，请刷新。"},
        {member, "此服务商属于统一网关，请在统一网关入口编辑。"},
        {unnamed, "请输入有效的服务商名称与模型。"},
        {bad_url, "请输入完整的 HTTP 或 HTTPS API 地址。"},
        {wrong_protocol, "API 协议与客户端不兼容，请重新选择。"},
    };
    for (const auto& c : refused) EXPECT_EQ(upsert(c.form).error().message(), c.message) << c.message;

    auto created = upsert(form(" " + std::string(8192, 'k') + " "));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_TRUE(created->id.starts_with("provider-"));
    EXPECT_EQ(created->name, "Mine");
    EXPECT_EQ(created->model, "m");
    EXPECT_EQ(created->api_format, "openai_chat");  // the client's default
    EXPECT_EQ(created->base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(created->masked_key, "••••••••");
    EXPECT_EQ(created->vault_handle, "local-provider-key-" + created->revision);
    EXPECT_EQ(vault_get(*core_->vault, created->vault_handle).value()->size(), 8192u);

    SaveProvider edit = form(std::nullopt);
    edit.id = created->id;
    EXPECT_EQ(upsert(edit).error().message(), "服务商已变化，请刷新后编辑。");  // no expected revision
    edit.expected_revision = created->revision;
    auto edited = upsert(edit);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->id, created->id);
    EXPECT_NE(edited->revision, created->revision);
    // The key stays, under the new handle; the old handle is gone.
    EXPECT_EQ(vault_get(*core_->vault, edited->vault_handle).value()->size(), 8192u);
    EXPECT_FALSE(vault_get(*core_->vault, created->vault_handle).value());
    EXPECT_EQ(upsert(edit).error().message(), "服务商已变化，请刷新后编辑。");  // the revision moved on

    auto reloaded = settings::load_settings().value();
    EXPECT_EQ(reloaded.local_providers.at(created->id), *edited);
    EXPECT_TRUE(reloaded.pending_local_credential_cleanup.empty());

    // Edits refused once the provider exists; none of them changes a thing.
    SaveProvider other_client = edit;
    other_client.expected_revision = edited->revision;
    other_client.agent = "gemini";
    SaveProvider no_model = edit;
    no_model.expected_revision = edited->revision;
    no_model.model = "\t";
    SaveProvider lost = edit;
    lost.expected_revision = edited->revision;
    const Case refused_edits[] = {
        {other_client, "服务商已变化，请刷新后编辑。"},
        {no_model, "请输入有效的服务商名称与模型。"},
    };
    for (const auto& c : refused_edits) EXPECT_EQ(upsert(c.form).error().message(), c.message) << c.message;
    ASSERT_TRUE(vault_delete(*core_->vault, edited->vault_handle));
    EXPECT_EQ(upsert(lost).error().message(), "本地密钥已丢失，请重新输入。");
    EXPECT_EQ(settings::load_settings().value(), reloaded);
}
