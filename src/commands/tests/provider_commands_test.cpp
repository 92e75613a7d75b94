// The provider commands through the dispatcher, and the tray's provider menu
// as the shell's tray model holds it: built from the saved providers, rebuilt
// after each command that changes them, and a click on a provider item
// switching its client (Codex written on a temp home) or saying why not.

#include "commands/provider_commands.hpp"
#include "dispatch_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binding/tool_files.hpp"
#include "commands/provider_tray.hpp"
#include "commands/proxy_commands.hpp"
#include "core/http/client.hpp"
#include "fakes/model_provider.hpp"
#include "providers/local_providers.hpp"
#include "providers/provider_records.hpp"
#include "commands/shell_commands.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/json/writer.hpp"
#include "fakes/balance_vendors.hpp"
#include "settings/settings_file.hpp"
#include "shell/app_handle.hpp"
#include "shell/fake_host.hpp"

using namespace kavex;
using namespace kavex::commands;
namespace fs = std::filesystem;

namespace {

settings::LocalProvider provider(std::string id, std::string agent, std::string name, std::string base_url) {
    settings::LocalProvider p;
    p.id = std::move(id);
    p.revision = "rev-" + p.id;
    p.agent = std::move(agent);
    p.name = std::move(name);
    p.base_url = std::move(base_url);
    p.model = "gpt-x";
    p.api_format = "openai_responses";
    p.masked_key = "••••••••";
    p.vault_handle = "local-provider-key-" + p.id;
    return p;
}

std::vector<std::string> texts(const std::vector<shell::TrayMenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.separator ? std::string("---") : i.text);
    return out;
}

const shell::TrayMenuItem* find_item(const shell::TrayMenu& menu, std::string_view id) {
    for (const auto& group : menu.items)
        for (const auto& i : group.submenu)
            if (i.id == id) return &i;
    return nullptr;
}

class ProviderCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("kavex-provider-cmd-" + std::to_string(random()));
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "home");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("KAVEX_VAULT_FILE", (root_ / "vault.json").c_str(), 1);
        ::setenv("CODEX_HOME", (root_ / "home" / ".codex").c_str(), 1);
        ::setenv("CLAUDE_CONFIG_DIR", (root_ / "home" / ".claude").c_str(), 1);
        settings::Settings s = settings::default_settings_from_site();
        for (auto p : {provider("a", "codex", "A & B", "https://a.test/v1"),
                       provider("b", "codex", "Beta", "https://b.test/v1"),
                       provider("o", "opencode", "Open", "http://o.test/v1"),
                       provider("w", "workbuddy", "Work", "https://api.deepseek.com/v1")})
            s.local_providers[p.id] = p;
        ASSERT_TRUE(settings::save_settings(s));
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        core_ = app::App::load(env).value();
        for (const char* id : {"a", "b", "o", "w"})
            ASSERT_TRUE(vault_put(*core_->vault, std::string("local-provider-key-") + id, kKey));
        handle_.host = &host_;
        dispatcher_.emplace(runtime_, register_managed_states(core_, &handle_), built_command_bodies(),
                            built_record_checks());
    }
    void TearDown() override {
        if (dispatcher_) kavex::commands::test::wait_for_tray_rebuild(runtime_, *dispatcher_);
        runtime_.shutdown();
        dispatcher_.reset();
        core_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    shell::InvokeOutcome call(std::string name, std::string_view args) {
        return kavex::commands::test::dispatch_call(*dispatcher_, std::move(name), args);
    }
    // The menu once `ready` holds for it (the rebuild runs in the background
    // and installs the menu on the host's loop).
    shell::TrayMenu menu_when(const std::function<bool(const shell::TrayMenu&)>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            host_.loop().run_pending();
            auto menu = host_.tray_menu();
            if (menu && ready(*menu)) return *menu;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the tray menu never got ready";
                return menu.value_or(shell::TrayMenu{});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The payloads of "provider-tray-result" so far.
    std::vector<std::string> tray_results() {
        std::vector<std::string> out;
        for (const auto& e : host_.events())
            if (e.event == "provider-tray-result") out.emplace_back(e.payload.as_str());
        return out;
    }
    std::vector<std::string> results_when(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tray_results().size() < n && std::chrono::steady_clock::now() < deadline) {
            host_.loop().run_pending();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return tray_results();
    }
    // The user picks a tray item; the host hands it over as the program's host does.
    void choose(const std::string& id) { host_.choose_tray_item(id); }

    static constexpr std::string_view kKey = "sk-provider-key-0123456789";
    fs::path root_;
    shell::FakeHost host_{shell::HostCallbacks{
        .on_tray_item = [this](const std::string& id) { handle_tray_menu_event(dispatcher_->states(), runtime_, id); }}};
    shell::AppHandle handle_;
    async::Runtime runtime_{2, 2};
    std::shared_ptr<app::App> core_;
    std::optional<Dispatcher> dispatcher_;
};

}  // namespace

TEST_F(ProviderCommands, TheTrayMenuListsProvidersPerClientAndAClickSwitchesThem) {
    choose("refresh-providers");
    auto menu = menu_when([](const shell::TrayMenu& m) { return m.items.size() == 8; });
    EXPECT_EQ(texts(menu.items), (std::vector<std::string>{"打开 Kavex 助手", "Codex", "Claude Code", "Gemini CLI",
                                                           "OpenCode", "---", "刷新服务商状态", "退出"}));
    // Codex and Claude Code lead with their connection mode; providers are
    // sorted by name within the client, "&" doubled so that the menu shows it.
    EXPECT_EQ(texts(menu.items[1].submenu), (std::vector<std::string>{"当前直连模式", "A && B", "Beta"}));
    EXPECT_EQ(texts(menu.items[2].submenu), (std::vector<std::string>{"当前直连模式", "尚未保存服务商"}));
    EXPECT_FALSE(menu.items[2].submenu[1].enabled);
    EXPECT_EQ(texts(menu.items[4].submenu), std::vector<std::string>{"Open"});  // WorkBuddy's is not in the tray
    const auto* a = find_item(menu, "provider:a");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->enabled);
    EXPECT_EQ(a->checked, std::optional<bool>(false));

    choose("provider:a");
    EXPECT_EQ(results_when(1), std::vector<std::string>{std::string(kTraySwitched)});
    std::ifstream config(binding::tool_config_paths("codex").front());
    const std::string written{std::istreambuf_iterator<char>(config), {}};
    EXPECT_NE(written.find("base_url = \"https://a.test/v1\""), std::string::npos) << written;
    menu = menu_when([](const shell::TrayMenu& m) {
        const auto* i = find_item(m, "provider:a");
        return i && i->checked == std::optional<bool>(true);
    });
    EXPECT_FALSE(find_item(menu, "provider:a")->enabled);  // the one in use is not offered again
    EXPECT_TRUE(find_item(menu, "provider:b")->enabled);
    bool changed_event = false;
    for (const auto& e : host_.events()) changed_event = changed_event || e.event == "local-providers-changed";
    EXPECT_TRUE(changed_event);

    // OpenCode is switched from the tray as well: its file now names the provider.
    choose("provider:o");
    EXPECT_EQ(results_when(2).back(), kTraySwitched);
    std::ifstream opencode(opencode_config_path().value());
    const std::string opencode_text{std::istreambuf_iterator<char>(opencode), {}};
    EXPECT_NE(opencode_text.find("\"baseURL\": \"http://o.test/v1\""), std::string::npos) << opencode_text;

    // A command that changes the providers rebuilds the menu.
    auto deleted = call("delete_local_provider", R"({"id":"b","expectedRevision":"rev-b"})");
    ASSERT_TRUE(deleted.ok) << json::compact_text(deleted.result());
    EXPECT_TRUE(deleted.result().is_null());
    menu_when([](const shell::TrayMenu& m) { return m.items.size() == 8 && !find_item(m, "provider:b"); });
    // The provider in use cannot be deleted.
    auto refused = call("delete_local_provider", R"({"id":"a","expectedRevision":"rev-a"})");
    EXPECT_FALSE(refused.ok);
}

// A menu item holds no tooltip: a long name is cut to a menu line with "…",
// never inside a character, and an "&" kept up to the cut is still doubled.
TEST(ProviderTrayMenu, ALongNameIsCutToAMenuLine) {
    const std::string long_name = "团队网关" + std::string(34, 'G') + "&" + std::string(183, 'X');
    std::vector<providers::ProviderImportView> views;
    for (const auto& [id, name] : {std::pair{"long", long_name}, std::pair{"short", std::string(40, 'S')}}) {
        providers::ProviderImportView v;
        v.profile.id = id;
        v.profile.agent = "gemini";
        v.profile.name = name;
        v.status = "saved";
        v.key_present = true;
        views.push_back(std::move(v));
    }
    const auto built = build_provider_menu(views, {});
    EXPECT_EQ(texts(built.menu.items[3].submenu),
              (std::vector<std::string>{"团队网关" + std::string(34, 'G') + "&&\u2026", std::string(40, 'S')}));
}

TEST_F(ProviderCommands, CommandsAnswerWithTheirRecordsAndRefusals) {
    auto listed = call("list_local_providers", R"({"agent":"codex"})");
    ASSERT_TRUE(listed.ok) << json::compact_text(listed.result());
    const std::string text = json::compact_text(listed.result());
    ASSERT_EQ(listed.result().if_array()->size(), 2u) << text;
    const json::Value listed_value = listed.result();
    const json::Value& first = listed_value.if_array()->at(0);
    EXPECT_EQ(first["profile"]["name"].as_str(), "A & B");
    EXPECT_EQ(first["status"].as_str(), "saved");
    EXPECT_EQ(text.find("vault_handle"), std::string::npos);
    EXPECT_EQ(text.find(kKey), std::string::npos);
    auto all = call("list_local_providers", "{}");
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(all.result().if_array()->size(), 4u);
    // The plain-http address is saved, and said so.
    auto open = call("list_local_providers", R"({"agent":"opencode"})");
    ASSERT_TRUE(open.ok);
    EXPECT_NE(json::compact_text(open.result().if_array()->at(0)["warnings"]).find(providers::kClearTextAddress), std::string::npos)
        << json::compact_text(open.result());

    struct Case {
        std::string name;
        std::string args;
        std::string message;
    } refusals[] = {
        {"save_provider_gateway",
         R"({"input":{"name":"g","api_key":"k","clients":{}}})", ""},
        {"restore_local_client",
         R"({"req":{"id":"a","expected_revision":"rev-a","expected_config":""}})",
         "服务商已变化或客户端不支持此恢复入口。"},
        {"restore_local_client",
         R"({"req":{"id":"gone","expected_revision":"rev-a","expected_config":""}})", "服务商已删除，请刷新。"},
        {"switch_local_provider",
         R"({"req":{"id":"a","expected_revision":"stale","expected_config":""}})", ""},
        {"query_provider_balance", R"({"id":"a","expectedRevision":"rev-a"})",
         "该服务商没有适配余额接口，请在服务商网站查看。"},
        {"query_provider_balance", R"({"id":"w","expectedRevision":"old"})", "服务商已变化，请刷新列表后再查询。"},
    };
    for (const auto& c : refusals) {
        auto r = call(c.name, c.args);
        EXPECT_FALSE(r.ok) << c.name;
        if (!r.ok && !c.message.empty()) {
            EXPECT_EQ(r.result()["message"].as_str(), c.message) << c.name << c.args;
        }
        if (!r.ok) {
            EXPECT_EQ(r.result()["code"].as_str(), "CONFIG_AMBIGUOUS") << c.name << json::compact_text(r.result());
        }
    }
    auto gateways = call("list_provider_gateways", "{}");
    ASSERT_TRUE(gateways.ok);
    EXPECT_EQ(json::compact_text(gateways.result()), "[]");
}

TEST_F(ProviderCommands, TheBalanceCommandAsksTheVendorThroughTheServicesNetwork) {
    fakes::FakeBalanceVendors vendors;
    vendors.accept_key(std::string(kKey));
    auto services = std::make_shared<ProviderServices>(*dispatcher_->states().tray->services);
    services->balance_network = [&vendors](async::Runtime& runtime) {
        http::Network net;
        net.executor = runtime.executor();
        net.ca_bundle_pem = vendors.ca_pem();
        net.system_proxy_allowed = false;
        for (const auto& host : fakes::FakeBalanceVendors::hosts())
            net.host_overrides.push_back(http::PinnedHost{host, 443, {"127.0.0.1"}, vendors.port()});
        return net;
    };
    dispatcher_->states().tray->services = services;
    auto r = call("query_provider_balance", R"({"id":"w","expectedRevision":"rev-w"})");
    ASSERT_TRUE(r.ok) << json::compact_text(r.result());
    EXPECT_EQ(r.result()["provider_id"].as_str(), "w");
    EXPECT_EQ(json::compact_text(r.result()["result"]),
              R"({"success":true,"data":[{"planName":"USD","isValid":true,"remaining":5.2,"unit":"USD"}]})");
    EXPECT_EQ(vendors.request_count(), 1u);
}

TEST_F(ProviderCommands, ASavedProviderAnswersAClientThroughTheLocalProxyInItsOwnDialect) {
    // An Anthropic Messages provider saved as the provider save stores it
    // (key in the vault), and Codex, which speaks Responses, routed to it.
    fakes::FakeModelProvider upstream;
    providers::SaveProvider form;
    form.agent = "opencode";
    form.name = "Messages upstream";
    form.base_url = upstream.base_url();
    form.model = "claude-x";
    form.api_format = "anthropic";
    form.api_key = SecretString("sk-upstream-0123456789");
    const providers::ProviderEnv env{nullptr, &runtime_.blocking_pool()};
    auto saved = runtime_.block_on(providers::upsert_local_provider(*core_, env, std::move(form), std::nullopt));
    ASSERT_TRUE(saved) << saved.error().display();

    proxy::Manager manager;
    proxy::LocalProxyConfig config = proxy::default_local_proxy_config();
    config.port = fakes::closed_port();
    config.routes["codex"] = {saved->profile.id};
    ASSERT_TRUE(runtime_.block_on(save_local_proxy(*core_, manager, config, runtime_.blocking_pool())));
    auto started = runtime_.block_on(start_local_proxy(core_, manager, runtime_));
    ASSERT_TRUE(started) << started.error().display();

    auto token = vault_get(*core_->vault, proxy::kAccessTokenEntry).value().value();
    auto client = *http::Client::create(http::Network{runtime_.executor()}, {});
    auto request = http::Request::post_json("http://127.0.0.1:" + std::to_string(config.port) + "/codex/v1/responses",
                                            R"({"model":"claude-x","input":"hello"})");
    request.header("authorization", "Bearer " + token.str());
    auto answer = client.fetch_sync(std::move(request));
    runtime_.block_on(proxy::stop_local_proxy(manager));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status(), 200) << answer->body;
    // The client reads Responses; the provider was asked in Messages, with its own key.
    EXPECT_EQ(json::parse_json_value(answer->body).value()["object"].as_str(), "response") << answer->body;
    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& asked = seen.front();
    EXPECT_TRUE(asked.target.ends_with("/v1/messages")) << asked.target;
    EXPECT_EQ(asked.header("x-api-key"), std::optional<std::string>("sk-upstream-0123456789"));
    EXPECT_EQ(json::parse_json_value(asked.body).value()["model"].as_str(), "claude-x");

    // The route names the provider: its key is not deleted out from under it.
    const std::string args = R"({"id":")" + saved->profile.id + R"(","expectedRevision":")" + saved->profile.revision + R"("})";
    auto refused = call("delete_local_provider", args);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.result()["message"].as_str(), "服务商仍被本地代理路由使用，请先在代理路由中移除。");
    config.routes.clear();
    config.routes["gemini"] = {"w"};
    ASSERT_TRUE(runtime_.block_on(save_local_proxy(*core_, manager, config, runtime_.blocking_pool())));
    auto deleted = call("delete_local_provider", args);
    EXPECT_TRUE(deleted.ok) << json::compact_text(deleted.result());
}
