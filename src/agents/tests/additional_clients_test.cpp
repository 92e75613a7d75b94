// The further clients bound to a line against the fake platform and two fake
// relay lines (https names pinned to loopback): each client is checked in its
// own protocol, configured on temp homes, drifts after a hand edit, and is
// restored to its original bytes; the refusals of the restores and the way
// back of a configuration whose settings could not be saved.

#include <gtest/gtest.h>

#include "account/credential_checks.hpp"
#include "agents/additional_clients.hpp"
#include "agents/agent_ops.hpp"
#include "auth/session.hpp"
#include "binding_harness.hpp"
#include "clients/additional_clients.hpp"
#include "clients/claude_desktop.hpp"
#include "clients/workbuddy.hpp"
#include "core/paths.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/registry.hpp"

namespace kavex::agents {
namespace {

using namespace bindingtest;

constexpr std::string_view kKey = "sk-furtherclients0123456789abcdEF";

class AdditionalClients : public SignedInFixture {
protected:
    AdditionalClients()
        : SignedInFixture({.root_prefix = "kavex-further-",
                           .access_token = "fake-access-token-further",
                           .key_name = "工作密钥",
                           .keys = {std::string(kKey)},
                           .models = {"gemini-2.5-pro", "claude-sonnet-4-5", "claude-opus-4-1", "gpt-6-astra"},
                           .prepare =
                               [](const fs::path& root) {
                                   ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
                                   ::setenv("ProgramData", (root / "programdata").c_str(), 1);
                                   ::setenv("WORKBUDDY_CONFIG_DIR", (root / "home" / ".workbuddy").c_str(), 1);
                                   ::unsetenv("GEMINI_CLI_HOME");
                                   fs::create_directories(root / "home" / ".workbuddy");
                               }}) {
        env_ = clients_env();
    }
    ~AdditionalClients() override {
        stop();
        for (const char* v : {"LOCALAPPDATA", "ProgramData", "WORKBUDDY_CONFIG_DIR", "AGY_LLM_GATEWAY_URL"}) ::unsetenv(v);
    }

    Result<ClientConfigureResult> configure(std::string tool, std::optional<std::string> model = std::nullopt) {
        ConfigureRequest r;
        r.tool = std::move(tool);
        r.credential_ref = user_key();
        r.model = std::move(model);
        return runtime_.block_on(additional_client_configure(*app_, env_, std::move(r)));
    }
    Status restore(std::string client) { return runtime_.block_on(restore_additional_client(*app_, env_, std::move(client))); }
    std::optional<std::string> vault_text(const std::string& entry) {
        auto v = vault_get(*app_->vault, entry).value();
        if (!v) return std::nullopt;
        return std::string(v->view());
    }
    std::vector<std::string> paths_requested(fakes::FakeRelay& relay) {
        std::vector<std::string> out;
        for (const auto& r : relay.server().requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    BindingEnv env_;
    platform::MemoryRegistryStore registry_;
    platform::ScopedRegistryStore scoped_registry_{registry_};
};

TEST_F(AdditionalClients, GeminiIsCheckedConfiguredDriftsAndGoesBack) {
    const fs::path settings = root_ / "home/.gemini/settings.json";
    const fs::path env = root_ / "home/.gemini/.env";
    const std::string original = "{\n  \"theme\": \"dark\"\n}";
    plant_file(settings, original);

    auto done = configure("gemini", "gemini-2.5-pro");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->message, "连接验证通过，配置已保存。请完全退出并重新打开客户端。");
    EXPECT_EQ(done->relay_base_url, relays_.main_url());
    // The check spoke Gemini's own protocol with the key in its own header.
    auto requests = main_.server().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
    EXPECT_EQ(requests.back().header("x-goog-api-key"), kKey);

    EXPECT_NE(file_text(env)->find("GEMINI_API_KEY='" + std::string(kKey) + "'"), std::string::npos);
    EXPECT_EQ(fs::status(env).permissions() & fs::perms::group_all, fs::perms::none);
    auto s = settings_now();
    ASSERT_TRUE(s.agents.contains("gemini"));
    const auto& binding = *s.agents.at("gemini").applied_binding;
    EXPECT_EQ(binding.verification, "passed");
    EXPECT_TRUE(binding.vault_handle.starts_with("tool-credential-gemini-"));
    EXPECT_EQ(vault_text(binding.vault_handle), kKey);
    EXPECT_EQ(clients::fingerprint_additional_client("gemini").value(), binding.configuration_fingerprint);
    // The record keeps the file as it was before.
    auto record = clients::parse_config_undo(*vault_text("additional-original-gemini")).value();
    ASSERT_EQ(record.files.size(), 2u);
    EXPECT_EQ(clients::undo_text(std::get<1>(record.files[0])), original);
    EXPECT_EQ(std::get<1>(record.files[1]), std::nullopt);

    // A hand edit of the key line is drift; a second configuration keeps the first record's "before".
    plant_file(env, file_text(env).value() + "GOOGLE_GENAI_USE_VERTEXAI='true'\n");
    EXPECT_NE(clients::fingerprint_additional_client("gemini").value(), binding.configuration_fingerprint);
    ASSERT_TRUE(configure("gemini", "gemini-2.5-pro"));
    record = clients::parse_config_undo(*vault_text("additional-original-gemini")).value();
    EXPECT_EQ(clients::undo_text(std::get<1>(record.files[0])), original);

    ASSERT_TRUE(restore("gemini"));
    EXPECT_EQ(file_text(settings), original);
    EXPECT_FALSE(fs::exists(env));
    EXPECT_FALSE(settings_now().agents.contains("gemini"));
    EXPECT_FALSE(vault_text("additional-original-gemini"));
}

TEST_F(AdditionalClients, ClaudeDesktopWorkBuddyAndAntigravityGoBackToTheirOriginalBytes) {
    const fs::path claude_config = root_ / "local/Claude/claude_desktop_config.json";
    const std::string claude_original = "{\"deploymentMode\":\"1p\",\"globalShortcut\":\"\"}";
    plant_file(claude_config, claude_original);
    const fs::path models = root_ / "home/.workbuddy/models.json";
    const std::string models_original = "[{\"id\":\"mine\",\"name\":\"Mine\"}]";
    plant_file(models, models_original);
    const fs::path antigravity = root_ / "home/.gemini/config/config.json";

    auto claude = configure("claude_desktop");
    ASSERT_TRUE(claude) << claude.error().display();
    EXPECT_EQ(claude->model, "claude-sonnet-4-5");
    EXPECT_EQ(claude->message, "连接验证通过，配置已保存。已同步 2 个可用 Claude 模型；请完全退出并重新打开 Claude Desktop。");
    EXPECT_EQ(paths_requested(main_).back(), "POST /v1/messages");
    EXPECT_NE(file_text(claude_config)->find("\"3p\""), std::string::npos);
    auto workbuddy = configure("workbuddy", "gpt-6-astra");
    ASSERT_TRUE(workbuddy) << workbuddy.error().display();
    EXPECT_EQ(paths_requested(main_).back(), "POST /v1/chat/completions");
    auto gravity = configure("antigravity", "gemini-2.5-pro");
    ASSERT_TRUE(gravity) << gravity.error().display();
    EXPECT_NE(file_text(antigravity)->find("\"url\": \"" + relays_.main_url() + "\""), std::string::npos);

    // A hand edit refuses the restore and changes nothing.
    const std::string written = file_text(models).value();
    plant_file(models, written + "\n");
    EXPECT_EQ(restore("workbuddy").error().message(), "配置已被其他程序修改，未覆盖。");
    EXPECT_TRUE(settings_now().agents.contains("workbuddy"));
    EXPECT_TRUE(vault_text("additional-original-workbuddy"));
    plant_file(models, written);

    // A gateway variable blocks Antigravity's restore before the record is read.
    ::setenv("AGY_LLM_GATEWAY_URL", "", 1);
    EXPECT_EQ(restore("antigravity").error().message(), "检测到 Antigravity 网关环境变量，请先检查并移除后再配置。");
    ::unsetenv("AGY_LLM_GATEWAY_URL");

    const auto queued_before = settings_now().pending_local_credential_cleanup.size();
    for (const char* client : {"claude_desktop", "workbuddy", "antigravity"}) ASSERT_TRUE(restore(client)) << client;
    EXPECT_EQ(file_text(claude_config), claude_original);
    EXPECT_FALSE(fs::exists(root_ / "local/Claude-3p/claude_desktop_config.json"));
    EXPECT_FALSE(fs::exists(root_ / "local/Claude-3p/configLibrary/_meta.json"));
    EXPECT_EQ(file_text(models), models_original);
    EXPECT_FALSE(fs::exists(antigravity));
    auto s = settings_now();
    EXPECT_TRUE(s.agents.empty());
    EXPECT_EQ(s.pending_local_credential_cleanup.size(), queued_before + 3);
    EXPECT_EQ(restore("workbuddy").error().message(), "没有找到桌面端原始配置记录。");
}

TEST_F(AdditionalClients, UninstallRevertTakesAllFourBackAndAForeignChangeRefusesBeforeAnyGoesBack) {
    const fs::path gemini = root_ / "home/.gemini/settings.json";
    const std::string gemini_original = "{\n  \"theme\": \"dark\"\n}";
    plant_file(gemini, gemini_original);
    const fs::path claude_config = root_ / "local/Claude/claude_desktop_config.json";
    const std::string claude_original = "{\"deploymentMode\":\"1p\"}";
    plant_file(claude_config, claude_original);
    const fs::path models = root_ / "home/.workbuddy/models.json";
    const std::string models_original = "[{\"id\":\"mine\",\"name\":\"Mine\"}]";
    plant_file(models, models_original);
    const fs::path antigravity = root_ / "home/.gemini/config/config.json";
    const std::vector<std::pair<std::string, std::optional<std::string>>> clients = {
        {"gemini", "gemini-2.5-pro"}, {"claude_desktop", std::nullopt}, {"workbuddy", "gpt-6-astra"},
        {"antigravity", "gemini-2.5-pro"}};
    std::vector<std::string> keys;
    for (const auto& [client, model] : clients) {
        auto done = configure(client, model);
        ASSERT_TRUE(done) << client << ": " << done.error().display();
        keys.push_back(settings_now().agents.at(client).applied_binding->vault_handle);
    }
    const auto kept_keys = settings_now().configuration_keys;
    auto uninstall = [&] { return runtime_.block_on(run_way_back_of(*app_, env_, "", kWayBackUninstall)); };

    // WorkBuddy's file edited by hand: the plan finds it before anything
    // goes back, and all four keep what was written, with their records.
    const std::string written = file_text(models).value();
    plant_file(models, written + "\n");
    const std::optional<std::string> gemini_written = file_text(gemini), claude_written = file_text(claude_config);
    ASSERT_NE(gemini_written, gemini_original);
    auto refused = uninstall();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "配置已被其他程序修改，未覆盖。");
    EXPECT_EQ(file_text(gemini), gemini_written);
    EXPECT_EQ(file_text(claude_config), claude_written);
    for (const auto& [client, _] : clients) EXPECT_TRUE(vault_text("additional-original-" + client)) << client;
    EXPECT_TRUE(fs::exists(antigravity));
    EXPECT_EQ(settings_now().agents.size(), 4u);

    // Once the edit is undone the next run finishes the four, then the rest.
    plant_file(models, written);
    auto report = uninstall();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->lines, (std::vector<std::string>{"gemini config restored", "claude_desktop config restored",
                                                        "workbuddy config restored", "antigravity config restored"}));
    EXPECT_EQ(file_text(models), models_original);
    EXPECT_FALSE(fs::exists(antigravity));
    for (const auto& [client, _] : clients) EXPECT_FALSE(vault_text("additional-original-" + client)) << client;
    for (const auto& key : keys) EXPECT_FALSE(vault_text(key)) << key;
    auto s = settings_now();
    EXPECT_TRUE(s.agents.empty());
    EXPECT_EQ(s.configuration_keys, kept_keys);
    // Nothing left to revert: a second run is a clean no-op.
    report = uninstall();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(file_text(gemini), gemini_original);
}

TEST_F(AdditionalClients, AnOutsideEditAfterTheUninstallsPlanIsRefusedWhereItsWriteWouldGo) {
    const fs::path gemini = root_ / "home/.gemini/settings.json";
    const std::string gemini_original = "{\n  \"theme\": \"dark\"\n}";
    plant_file(gemini, gemini_original);
    const fs::path claude_config = root_ / "local/Claude/claude_desktop_config.json";
    plant_file(claude_config, "{\"deploymentMode\":\"1p\"}");
    ASSERT_TRUE(configure("gemini", "gemini-2.5-pro"));
    ASSERT_TRUE(configure("claude_desktop"));
    const std::string edited = file_text(claude_config).value() + "\n";
    const fs::path library = root_ / "local/Claude-3p/configLibrary/_meta.json";
    const std::optional<std::string> library_written = file_text(library);
    ASSERT_TRUE(library_written);

    // The move back runs after the plan checked every file: Claude Desktop
    // saving its config then stands for any program writing in between.
    WayBackEnv way;
    way.binding = env_;
    way.plan_move_back = [&] {
        return Result<PlannedMoveBack>(PlannedMoveBack([&]() -> Result<migrate::RecoverReport> {
            plant_file(claude_config, edited);
            return migrate::RecoverReport{};
        }));
    };
    WayBackRequest request{"", std::string(kWayBackUninstall), true, true};
    auto refused = runtime_.block_on(run_way_back(*app_, way, std::move(request)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "已恢复 Gemini CLI 的原始配置。之后的一步没有完成：配置已被其他程序修改，未覆盖。"
              "处理好这一步后，再执行一次同样的操作即可完成其余部分。");
    EXPECT_EQ(file_text(gemini), gemini_original);
    EXPECT_FALSE(vault_text("additional-original-gemini"));
    // None of Claude Desktop's files went back, the edit is kept, and so is the record.
    EXPECT_EQ(file_text(claude_config), edited);
    EXPECT_EQ(file_text(library), library_written);
    EXPECT_TRUE(vault_text("additional-original-claude_desktop"));
    EXPECT_TRUE(settings_now().agents.contains("claude_desktop"));
}

TEST_F(AdditionalClients, AFailedSaveTakesTheFilesTheKeyAndTheRecordBack) {
    const fs::path models = root_ / "home/.workbuddy/models.json";
    plant_file(models, "[]");
    // settings.json cannot be replaced while a folder stands in its place.
    fs::remove(settings_path());
    fs::create_directories(settings_path());
    auto done = configure("workbuddy", "gpt-6-astra");
    ASSERT_FALSE(done);
    EXPECT_EQ(file_text(models), "[]");
    EXPECT_FALSE(vault_text("additional-original-workbuddy"));
    EXPECT_FALSE(settings_now().agents.contains("workbuddy"));
    auto vault = parse_vault_file(file_text(root_ / "vault.json").value_or("{}"));
    for (const auto& [entry, _] : vault.secrets) EXPECT_FALSE(entry.starts_with("tool-credential-workbuddy-")) << entry;
}

TEST_F(AdditionalClients, UnknownClientsAndOtherLinesRefuse) {
    EXPECT_EQ(configure("opencode").error().message(), "未知客户端。");
    ConfigureRequest r;
    r.tool = "gemini";
    r.codex_multi_agent = settings::CodexMultiAgent{};
    EXPECT_EQ(runtime_.block_on(additional_client_configure(*app_, env_, r)).error().message(),
              "多智能体设置仅适用于 Codex。");
    r.codex_multi_agent.reset();
    r.credential_ref = settings::CredentialRef{"user", issuer(), "user-1", 7, std::nullopt};
    r.relay_line_id = "nowhere";
    EXPECT_EQ(runtime_.block_on(additional_client_configure(*app_, env_, r)).error().message(), "所选线路已不存在。");
    // A Gemini model the line does not serve leaves every file alone.
    EXPECT_FALSE(configure("gemini", "gemini-9-missing"));
    EXPECT_FALSE(fs::exists(root_ / "home/.gemini"));
    // Signed out, each further client asks for the sign-in before anything else.
    ASSERT_TRUE(vault_delete(*app_->vault, auth::kSessionEntry));
    for (const char* tool : {"gemini", "claude_desktop", "workbuddy", "codex_cli"}) {
        auto refused = configure(tool);
        ASSERT_FALSE(refused) << tool;
        EXPECT_EQ(refused.error().message(), account::kSignInToConnect) << tool;
    }
    EXPECT_FALSE(fs::exists(root_ / "home/.gemini"));
}

}  // namespace
}  // namespace kavex::agents
