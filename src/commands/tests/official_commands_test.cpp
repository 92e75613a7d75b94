// The official account commands through the real dispatcher, against the
// fake sign-in services: device sign-in of a ChatGPT and a GitHub Copilot
// account, model choice, the proxy's provider table, requests through the
// running proxy with the accounts' tokens, the changes refused while it runs,
// and the Codex login imported and followed by the proxy.
#include "commands/official_commands.hpp"
#include "dispatch_call.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/proxy_commands.hpp"
#include "commands/shell_commands.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fakes/model_provider.hpp"
#include "fakes/official_auth.hpp"
#include "fakes/pki.hpp"
#include "official/account.hpp"
#include "proxy/manager.hpp"
#include "settings/settings_file.hpp"
#include "shell/app_handle.hpp"

using namespace kavex;
using namespace kavex::commands;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kGitHubClient = "Iv1.0123456789abcdef";

class OfficialCommands : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kavex-official-cmd-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "home" / ".codex");
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("KAVEX_VAULT_FILE", (root_ / "vault.json").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("CODEX_HOME", (root_ / "home" / ".codex").c_str(), 1);
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        core_ = app::App::load(env).value();
        handle_.facilities.open = [this](const std::string& url) -> Status {
            if (!opener_works_) return fail(ErrorCode::INTERNAL, "xdg-open: no method available");
            opened_.push_back(url);
            return {};
        };
        dispatcher_ = std::make_unique<Dispatcher>(runtime_, register_managed_states(core_, &handle_),
                                                   built_command_bodies(), built_record_checks());
        official::OfficialReach reach;
        reach.endpoints.openai_auth = auth_.origin();
        reach.endpoints.github_web = auth_.origin();
        reach.endpoints.github_api = auth_.origin();
        reach.endpoints.openai_client_id = "client-1";
        reach.endpoints.github_client_id = kGitHubClient;
        reach.endpoints.chatgpt_codex = chatgpt_.origin() + "/backend-api/codex";
        // The Copilot API under its fixed https name, served on loopback.
        reach.endpoints.copilot_api = "https://api.copilot.test";
        reach.ca_bundle_pem = copilot_.pki().ca_cert_pem;
        reach.host_overrides = {http::PinnedHost{"api.copilot.test", 443, {"127.0.0.1"}, copilot_.port()}};
        reach.system_proxy_allowed = false;
        reach.clock = &clock_;
        dispatcher_->states().manager->set_reach(reach);
        copilot_.set_handler([](const fakes::RecordedRequest& r) {
            return fakes::model_provider_reply(r, fakes::Persona{}, fakes::ProviderKnobs{});
        });
    }
    void TearDown() override {
        runtime_.block_on(proxy::stop_local_proxy(*dispatcher_->states().proxy));
        core_->events.close();
        runtime_.shutdown();
        ::unsetenv("KAVEX_DATA_DIR");
        ::unsetenv("KAVEX_VAULT_FILE");
        ::unsetenv("CODEX_HOME");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    shell::InvokeOutcome invoke(std::string name, std::string_view args = "{}") {
        return kavex::commands::test::dispatch_call(*dispatcher_, std::move(name), args);
    }
    json::Value ok(std::string name, std::string_view args = "{}") {
        auto o = invoke(name, args);
        EXPECT_TRUE(o.ok) << name << " " << json::compact_text(o.result());
        return o.result();
    }
    std::string refusal(std::string name, std::string_view args = "{}") {
        auto o = invoke(name, args);
        EXPECT_FALSE(o.ok) << name;
        return std::string(o.result()["message"].as_str());
    }
    std::string text(std::string name, std::string_view args = "{}") { return json::compact_text(ok(name, args)); }

    // Signs in through the device flow: start, the user confirms, poll.
    json::Value sign_in(const std::string& kind) {
        const json::Value login = ok("start_official_auth", R"({"kind":")" + kind + "\"}");
        const std::string code(login["user_code"].as_str());
        if (kind == "codex") EXPECT_TRUE(auth_.approve(code, fakes::ChatGptIdentity{"user-1", "ws-1", "me@example.com"}));
        else EXPECT_TRUE(auth_.approve(code, fakes::GitHubUser{42, "octo"}));
        const std::string handle = R"({"handle":")" + std::string(login["handle"].as_str()) + "\"}";
        EXPECT_EQ(text("poll_official_auth", handle), R"({"account":null,"interval":5})");
        clock_.advance(5s);
        return ok("poll_official_auth", handle)["account"];
    }
    Status route(const std::string& client, const std::string& id) {
        proxy::LocalProxyConfig c = proxy::default_local_proxy_config();
        c.port = port_;
        c.routes[client] = {id};
        return runtime_.block_on(save_local_proxy(*core_, *dispatcher_->states().proxy, c, runtime_.blocking_pool(),
                                                  official_reach(dispatcher_->states()).endpoints));
    }
    int post(const std::string& path, const std::string& body) {
        auto token = vault_get(*core_->vault, proxy::kAccessTokenEntry).value().value();
        auto client = *http::Client::create(http::Network{runtime_.executor()}, {});
        auto req = http::Request::post_json("http://127.0.0.1:" + std::to_string(port_) + path, body);
        req.header("authorization", "Bearer " + token.str());
        auto answer = client.fetch_sync(std::move(req));
        return answer ? answer->status() : -1;
    }
    official::Account stored(const std::string& id) {
        return official::load_official_accounts(*core_->vault).value().at(id);
    }
    void write_codex_login(const std::string& text) {
        std::ofstream(root_ / "home" / ".codex" / "auth.json", std::ios::trunc) << text;
    }

    fs::path root_;
    fakes::FakeOfficialAuth auth_{"client-1", kGitHubClient};
    fakes::FakeModelProvider chatgpt_;
    fakes::ScriptedServer copilot_{fakes::ScriptedServer::Options{true, fakes::make_test_pki({"api.copilot.test"})}};
    ManualClock clock_{std::chrono::system_clock::now()};
    std::uint16_t port_ = fakes::closed_port();
    std::vector<std::string> opened_;
    bool opener_works_ = true;
    async::Runtime runtime_{2, 2};
    shell::AppHandle handle_;
    std::shared_ptr<app::App> core_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

// A ChatGPT login in auth.json as Codex CLI 0.177 keeps it (pretty, two
// spaces; `codex login status` of 0.177.3 reads this text as "Logged in using ChatGPT").
std::string codex_chatgpt_login(const fakes::ChatGptIdentity& who, const std::string& access) {
    return "{\n  \"auth_mode\": \"chatgpt\",\n  \"OPENAI_API_KEY\": null,\n  \"tokens\": {\n    \"id_token\": \"" +
           fakes::fake_id_token(who) + "\",\n    \"access_token\": \"" + access +
           "\",\n    \"refresh_token\": \"rt_cli-refresh\",\n    \"account_id\": \"" + who.workspace.value_or("") +
           "\"\n  },\n  \"last_refresh\": \"2026-03-01T11:58:02.412345Z\"\n}";
}

}  // namespace

TEST_F(OfficialCommands, ChatGptAccountSignedInByDeviceCodeServesTheProxy) {
    EXPECT_EQ(text("list_official_accounts"), "[]");
    ASSERT_EQ(text("open_official_auth", R"({"kind":"codex"})"), "null");
    EXPECT_EQ(opened_, std::vector<std::string>{auth_.origin() + "/codex/device"});
    EXPECT_EQ(refusal("open_official_auth", R"({"kind":"gemini"})"), "不支持的官方授权类型。");
    opener_works_ = false;
    auto unopened = invoke("open_official_auth", R"({"kind":"copilot"})");
    EXPECT_EQ(json::compact_text(unopened.result()), R"({"code":"IO","message":"无法打开官方授权网页。"})");

    const json::Value account = sign_in("codex");
    const std::string id(account["id"].as_str());
    const std::string shown = json::compact_text(account);
    EXPECT_EQ(shown, R"({"id":")" + id + R"(","kind":"codex","label":"me@example.com","workspace":"ws-1","updated":")" +
                         stored(id).updated + R"(","model":"","imported":false})");
    EXPECT_EQ(text("list_official_accounts"), "[" + shown + "]");

    // Without a model the account is not offered to the proxy.
    EXPECT_EQ(text("local_proxy_providers"), "[]");
    EXPECT_EQ(refusal("set_official_account_model", R"({"id":")" + id + R"(","model":"gpt 5"})"),
              "模型 ID 仅支持英文字母、数字和 . _ - /，最长 160 字节。");
    EXPECT_EQ(refusal("set_official_account_model", R"({"id":"official-codex-0","model":"gpt-5"})"), "官方账户已移除。");
    EXPECT_EQ(text("set_official_account_model", R"({"id":")" + id + R"(","model":"gpt-5.1"})"), "null");
    EXPECT_EQ(text("local_proxy_providers"),
              R"([{"api_format":"openai_responses","id":")" + id + R"(","revision":")" + stored(id).updated +
                  R"(","agent":"codex","name":"ChatGPT 会员 · me@example.com","base_url":")" + chatgpt_.origin() +
                  R"(/backend-api/codex","model":"gpt-5.1","masked_key":"官方账户授权","vault_handle":""}])");

    const std::string listed = text("list_official_accounts");
    ASSERT_TRUE(route("codex", id));
    EXPECT_EQ(text("start_local_proxy"), "null");
    EXPECT_EQ(post("/codex/v1/responses", R"({"model":"x","input":"hi","stream":true})"), 200);
    ASSERT_EQ(chatgpt_.request_count(), 1u);
    const auto upstream = chatgpt_.requests().at(0);
    EXPECT_EQ(upstream.target, "/backend-api/codex/responses");
    EXPECT_EQ(upstream.header("authorization"), "Bearer " + stored(id).access.str());
    EXPECT_EQ(upstream.header("chatgpt-account-id"), "ws-1");
    EXPECT_EQ(json::parse_json_value(upstream.body).value()["model"].as_str(), "gpt-5.1");

    // While the proxy runs the accounts stay as they are; that comes before any other check.
    const std::string running = "请先停止代理，再修改官方账户或模型。";
    EXPECT_EQ(refusal("set_official_account_model", R"({"id":")" + id + R"(","model":"bad model"})"), running);
    EXPECT_EQ(refusal("remove_official_account", R"({"id":")" + id + "\"}"), running);
    EXPECT_EQ(refusal("import_official_codex"), running);
    EXPECT_EQ(text("list_official_accounts"), listed);
    EXPECT_EQ(text("stop_local_proxy"), "null");

    // A local provider under the same id cannot stand beside the account.
    {
        auto s = core_->settings.try_write().value();
        settings::LocalProvider clash;
        clash.id = id;
        clash.agent = "codex";
        s->local_providers[id] = clash;
    }
    EXPECT_EQ(refusal("local_proxy_providers"), "官方账户与本地服务商标识冲突。");
    core_->settings.try_write().value()->local_providers.clear();

    EXPECT_EQ(text("remove_official_account", R"({"id":")" + id + "\"}"), "null");
    EXPECT_EQ(refusal("remove_official_account", R"({"id":")" + id + "\"}"), "官方账户已移除。");
    EXPECT_EQ(text("list_official_accounts"), "[]");
}

TEST_F(OfficialCommands, CopilotAccountServesTheProxyWithItsCopilotToken) {
    const json::Value account = sign_in("copilot");
    ASSERT_EQ(account["id"].as_str(), "official-copilot-42");
    EXPECT_EQ(text("set_official_account_model", R"({"id":"official-copilot-42","model":"gpt-4.1"})"), "null");
    const json::Value providers = ok("local_proxy_providers");
    ASSERT_EQ(providers.if_array()->size(), 1u);
    const json::Value& entry = *providers.at(0);
    EXPECT_EQ(entry["api_format"].as_str(), "openai_chat");
    EXPECT_EQ(entry["agent"].as_str(), "opencode");
    EXPECT_EQ(entry["name"].as_str(), "GitHub Copilot · octo");
    EXPECT_EQ(entry["base_url"].as_str(), "https://api.copilot.test");

    ASSERT_TRUE(route("opencode", "official-copilot-42"));
    EXPECT_EQ(text("start_local_proxy"), "null");
    EXPECT_EQ(post("/opencode/v1/chat/completions", R"({"model":"x","messages":[{"role":"user","content":"hi"}]})"),
              200);
    ASSERT_EQ(copilot_.request_count(), 1u);
    const auto upstream = copilot_.requests().at(0);
    EXPECT_EQ(upstream.target, "/chat/completions");
    const auto saved = stored("official-copilot-42");
    ASSERT_TRUE(saved.copilot);
    EXPECT_EQ(upstream.header("authorization"), "Bearer " + saved.copilot->token.str());
    EXPECT_EQ(upstream.header("x-initiator"), "user");
}

TEST_F(OfficialCommands, CodexLoginIsImportedAndFollowedByTheProxy) {
    const fakes::ChatGptIdentity me{"user-1", "ws-1", "me@example.com"};
    // What `codex login --with-api-key` of Codex CLI 0.177.3 leaves is no ChatGPT membership.
    write_codex_login("{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-test-0123456789\"\n}");
    EXPECT_EQ(refusal("import_official_codex"), "当前 Codex 不是明确的 ChatGPT 会员登录。");
    // Nor is a login file that holds a key beside tokens, whatever its mode.
    write_codex_login("{\n  \"OPENAI_API_KEY\": \"sk-test-0123\",\n  \"tokens\": {}\n}");
    EXPECT_EQ(refusal("import_official_codex"), "当前 Codex 不是明确的 ChatGPT 会员登录。");
    fs::remove(root_ / "home" / ".codex" / "auth.json");
    EXPECT_EQ(invoke("import_official_codex").result()["code"].as_str(), "IO");

    const std::int64_t now = now_unix_seconds(clock_);
    const std::string first = fakes::fake_access_token(now + 3600);
    write_codex_login(codex_chatgpt_login(me, first));
    const json::Value imported = ok("import_official_codex");
    EXPECT_EQ(imported["imported"], json::Value(true));
    EXPECT_EQ(imported["model"].as_str(), "");
    const std::string id(imported["id"].as_str());
    EXPECT_FALSE(stored(id).refresh);
    EXPECT_FALSE(stored(id).id_token);
    EXPECT_EQ(text("list_official_accounts"), "[" + json::compact_text(imported) + "]");

    ASSERT_TRUE(ok("set_official_account_model", R"({"id":")" + id + R"(","model":"gpt-5"})").is_null());
    ASSERT_TRUE(route("codex", id));
    EXPECT_EQ(text("start_local_proxy"), "null");
    EXPECT_EQ(post("/codex/v1/responses", R"({"input":"hi","stream":true})"), 200);
    EXPECT_EQ(chatgpt_.requests().back().header("authorization"), "Bearer " + first);

    // The Codex CLI renewed its login: the proxy follows it, the model stays.
    const std::string second = fakes::fake_access_token(now + 7200);
    write_codex_login(codex_chatgpt_login(me, second));
    EXPECT_EQ(post("/codex/v1/responses", R"({"input":"again","stream":true})"), 200);
    EXPECT_EQ(chatgpt_.requests().back().header("authorization"), "Bearer " + second);
    EXPECT_EQ(stored(id).access, second);
    EXPECT_EQ(stored(id).model, "gpt-5");
    EXPECT_EQ(auth_.request_count(), 0u);  // an imported account is never refreshed with the CLI's token

    // Importing again replaces the account and keeps its model.
    EXPECT_EQ(text("stop_local_proxy"), "null");
    EXPECT_EQ(ok("import_official_codex")["model"].as_str(), "gpt-5");
}
