// Connection modes against temp homes, the real proxy on loopback and the
// fake model provider: view, preview, commit (direct and route), restore to
// the byte, the refusals of the plan and of an untrusted backup, a failed
// commit put back, and Codex leaving its mode for the official login.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "agents/agent_ops.hpp"
#include "agents/client_homes.hpp"
#include "agents/connection_modes.hpp"
#include "clients/manifest.hpp"
#include "codex/config_writer.hpp"
#include "codex/site_migration.hpp"
#include "codex/way_back.hpp"
#include "core/digest.hpp"
#include "core/http/client.hpp"
#include "core/json/reader.hpp"
#include "core/toml/document.hpp"
#include "fakes/model_provider.hpp"
#include "official/account.hpp"
#include "mode_checks.hpp"
#include "mode_harness.hpp"
#include "settings/settings_file.hpp"
#include "../../core/tests/step_faults.hpp"
#include "../../core/tests/temp_dir.hpp"

namespace kavex::agents {
namespace {

using namespace modetest;
using binding::ConnectionModeRequest;
using binding::ConnectionModeStatus;

struct Answer {
    int status = 0;
    std::string body;
};

class ConnectionModes : public ::testing::Test {
protected:
    test::TempDir tmp;
    // One thread: the file calls a test counts are all of the operation's.
    async::Runtime rt{1, 1};
    fakes::FakeModelProvider provider;
    std::uint16_t port = fakes::closed_port();
    std::shared_ptr<app::App> app;
    proxy::Manager manager;
    ModeEnv env;
    ClientFiles before;

    void SetUp() override {
        point_env_at(tmp.path());
        ASSERT_TRUE(plant_world(standard_providers(provider.base_url()), port));
        plant_user_files();
        app = load_mode_app();
        ASSERT_TRUE(app);
        env = test_mode_env(app, rt);
        before = snapshot_files();
    }
    void TearDown() override { rt.block_on(proxy::stop_local_proxy(manager)); }

    ConnectionModeStatus view(std::string client) {
        auto v = rt.block_on(build_connection_mode_view(*app, manager, env, client));
        EXPECT_TRUE(v) << v.error().display();
        return v.value_or(ConnectionModeStatus{});
    }
    // A request carrying the fingerprints of a fresh view, as the page sends it.
    ConnectionModeRequest request(std::string client, std::string mode, std::string first,
                                  std::vector<std::string> members = {}, bool accept = false) {
        auto v = view(client);
        if (members.empty()) members = {first};
        return ConnectionModeRequest{client, mode, first, members, v.config_fingerprint, v.state_fingerprint, accept};
    }
    Result<ConnectionModeStatus> apply(ConnectionModeRequest r) {
        return rt.block_on(ensure_route_mode_proxy(*app, manager, env, std::move(r)));
    }
    Result<ConnectionModeStatus> restore(std::string client, bool accept = false) {
        auto r = request(client, "direct", "", {""}, accept);
        return rt.block_on(restore_from_mode_backup(*app, manager, env, std::move(r)));
    }
    settings::Settings settings_now() {
        return rt.block_on([](app::App& a) -> async::Task<settings::Settings> {
            auto s = co_await a.settings.read();
            co_return *s;
        }(*app));
    }
    // The vault entries of modes' credentials.
    std::size_t mode_handles() {
        auto content = parse_vault_file(file_text(tmp / "vault.json").value_or("{}"));
        return std::count_if(content.secrets.begin(), content.secrets.end(),
                             [](const auto& e) { return e.first.starts_with("tool-credential-mode-"); });
    }
    // The vault entries of what the modes set in the clients' files.
    std::size_t mode_record_entries() {
        auto content = parse_vault_file(file_text(tmp / "vault.json").value_or("{}"));
        return std::count_if(content.secrets.begin(), content.secrets.end(),
                             [](const auto& e) { return e.first.starts_with("manifest.connection_mode_"); });
    }
    static std::vector<std::string> mode_record_scopes() {
        std::vector<std::string> out;
        const clients::Manifest manifest = clients::load_manifest().value();
        for (const auto& [scope, _] : manifest.files)
            if (scope.starts_with("connection_mode_")) out.push_back(scope);
        return out;
    }
    // The world as it was before any mode: the user's files, no mode, no record.
    void expect_no_mode_left() {
        EXPECT_TRUE(settings_now().connection_modes.empty());
        EXPECT_EQ(backup_folders(), std::set<std::string>{});
        EXPECT_EQ(holding_a_mode_key(), std::vector<std::string>{});
        EXPECT_EQ(mode_record_scopes(), std::vector<std::string>{});
        EXPECT_EQ(mode_record_entries(), 0u);
        EXPECT_EQ(mode_handles(), 0u);
    }
    std::string vault_text(std::string_view handle) {
        auto v = vault_get(*app->vault, handle).value();
        return v ? std::string(v->view()) : std::string();
    }
    Answer post(std::string path, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
        auto client = http::Client::create(http::Network{rt.executor()}, http::ClientConfig{}).value();
        auto req = http::Request::post_json("http://127.0.0.1:" + std::to_string(port) + path, std::move(body));
        for (auto& [n, v] : headers) req.header(n, v);
        auto r = client.fetch_sync(std::move(req));
        if (!r) return Answer{0, r.error().display()};
        return Answer{r->status(), r->body};
    }
    // Codex's provider entry as written: base_url and token.
    std::pair<std::string, std::string> codex_endpoint() {
        auto doc = toml::parse_document(*file_text(codex_config_path())).value();
        const toml::Table* entry = doc.root().get_table_like("model_providers")->get_table_like("kavex_local");
        return {*entry->get_value("base_url")->as_string(), *entry->get_value("experimental_bearer_token")->as_string()};
    }
    static std::set<std::string> backup_folders() { return mode_backup_folders(); }
    std::vector<std::string> holding_a_mode_key() const { return modetest::holding_a_mode_key(tmp.path()); }
    Result<WayBackResult> way_back(std::string agent, std::string_view action, bool move_back,
                                   std::function<Result<migrate::RecoverReport>()> moved = {}) {
        WayBackEnv way;
        way.proxy = &manager;
        way.modes = env;
        if (moved) way.plan_move_back = [moved] { return Result<PlannedMoveBack>(PlannedMoveBack(moved)); };
        return rt.block_on(
            run_way_back(*app, way, WayBackRequest{std::move(agent), std::string(action), true, move_back}));
    }
    std::pair<std::string, std::string> claude_endpoint() {
        auto root = json::parse_json_value(*file_text(claude_settings_path())).value();
        const json::Object& e = *root.if_object()->find("env")->if_object();
        return {std::string(e.find("ANTHROPIC_BASE_URL")->as_str()), std::string(e.find("ANTHROPIC_AUTH_TOKEN")->as_str())};
    }
};

TEST(ModeFingerprints, RouteSelectionCountsOnlyThePortAndTheClientsOwnEntries) {
    proxy::LocalProxyConfig config = proxy::default_local_proxy_config();
    ASSERT_EQ(config.port, 15721);
    EXPECT_EQ(fingerprint_route_selection(config, "codex"), sha256_hex("[15721,null,null]"));
    config.routes["codex"] = {"p1", "p2"};
    EXPECT_EQ(fingerprint_route_selection(config, "codex"), sha256_hex("[15721,[\"p1\",\"p2\"],null]"));

    // Another client's route changes the setup but not Codex's selection.
    settings::Settings settings;
    const std::string codex = fingerprint_route_selection(config, "codex");
    const std::string setup = fingerprint_proxy_setup(settings, config).value();
    config.routes["claude"] = {"p3"};
    EXPECT_EQ(fingerprint_route_selection(config, "codex"), codex);
    EXPECT_NE(fingerprint_proxy_setup(settings, config).value(), setup);
    // So does a provider's new revision.
    const std::string with_claude = fingerprint_proxy_setup(settings, config).value();
    settings.local_providers["p1"] = modetest::mode_provider("p1", "codex", "https://p.example/v1", "m");
    const std::string with_provider = fingerprint_proxy_setup(settings, config).value();
    EXPECT_NE(with_provider, with_claude);
    settings.local_providers["p1"].revision = "r2";
    EXPECT_NE(fingerprint_proxy_setup(settings, config).value(), with_provider);
    config.port = 15722;
    EXPECT_NE(fingerprint_route_selection(config, "codex"), codex);
}

TEST_F(ConnectionModes, RouteBothClientsThenDirectThenRestoreToTheByte) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto first = view("codex");
    EXPECT_EQ(first.status, "saved");
    EXPECT_EQ(first.mode, "direct");
    EXPECT_FALSE(first.running);
    EXPECT_EQ(view("claude").status, "saved");

    // The preview writes nothing and never shows the token.
    auto shown = rt.block_on(preview_connection_mode(*app, env, request("codex", "route", "cx1", {"cx2", "cx1"})));
    ASSERT_TRUE(shown) << shown.error().display();
    ASSERT_EQ(shown->files.size(), 3u);
    EXPECT_EQ(shown->files[0].path, codex_config_path());
    EXPECT_EQ(shown->files[2].path, proxy::local_proxy_config_path());
    EXPECT_NE(shown->files[2].after.find("\"cx2\""), std::string::npos);
    EXPECT_EQ(shown->warnings, std::vector<std::string>{std::string(kModePreviewWarning)});
    EXPECT_TRUE(shown->models.empty());
    const std::string token = vault_text(proxy::kAccessTokenEntry);
    ASSERT_EQ(token.size(), 64u);
    for (const auto& f : shown->files) EXPECT_EQ((f.before + f.after).find(token), std::string::npos);
    EXPECT_EQ(snapshot_files(), before);

    auto routed = apply(request("codex", "route", "cx1", {"cx2", "cx1"}));
    ASSERT_TRUE(routed) << routed.error().display();
    EXPECT_EQ(routed->status, "active");
    EXPECT_EQ(routed->mode, "route");
    EXPECT_TRUE(routed->running);
    EXPECT_EQ(routed->members, (std::vector<std::string>{"cx2", "cx1"}));
    EXPECT_EQ(codex_endpoint(), std::pair(base + "/codex/v1", token));
    EXPECT_EQ(file_text(codex_auth_path()), "{\n  \"tokens\": null\n}\n");
    EXPECT_EQ(proxy::load_local_proxy_config()->routes.at("codex"), (std::vector<std::string>{"cx1", "cx2"}));

    // Codex's dialect through the proxy to the default provider.
    auto answered = post("/codex/v1/responses", R"({"model":"gpt-test","input":"hi"})",
                         {{"authorization", "Bearer " + token}});
    EXPECT_EQ(answered.status, 200) << answered.body;
    ASSERT_EQ(provider.request_count(), 1u);
    EXPECT_EQ(provider.requests()[0].target, "/v1/responses");
    EXPECT_EQ(provider.requests()[0].header("authorization"), "Bearer " + provider_key("cx1"));

    auto claude = apply(request("claude", "route", "cl1"));
    ASSERT_TRUE(claude) << claude.error().display();
    EXPECT_EQ(claude->status, "active");
    EXPECT_EQ(claude_endpoint(), std::pair(base + "/claude", token));
    answered = post("/claude/v1/messages",
                    R"({"model":"claude-test","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})",
                    {{"authorization", "Bearer " + token}, {"anthropic-version", "2023-06-01"}});
    EXPECT_EQ(answered.status, 200) << answered.body;
    ASSERT_EQ(provider.request_count(), 2u);
    EXPECT_EQ(provider.requests()[1].target, "/v1/messages");
    EXPECT_EQ(provider.requests()[1].header("x-api-key"), provider_key("cl1"));

    // Codex goes direct to its second provider; the proxy keeps serving Claude Code.
    const std::string backup_id = settings_now().connection_modes.at("codex").backup_id;
    auto direct = apply(request("codex", "direct", "cx2", {"whatever"}));
    ASSERT_TRUE(direct) << direct.error().display();
    EXPECT_EQ(direct->mode, "direct");
    EXPECT_EQ(direct->status, "active");
    EXPECT_EQ(direct->members, std::vector<std::string>{"cx2"});
    EXPECT_EQ(direct->default_provider, "cx2");
    EXPECT_TRUE(direct->running);
    EXPECT_EQ(codex_endpoint(), std::pair(provider.base_url(), provider_key("cx2")));
    auto after = settings_now();
    EXPECT_EQ(after.connection_modes.at("codex").backup_id, backup_id);
    EXPECT_EQ(proxy::load_local_proxy_config()->routes.size(), 1u);
    const auto& binding = *after.agents.at("codex").applied_binding;
    EXPECT_EQ(binding.credential_ref.local_handle, "cx2");
    EXPECT_EQ(binding.verification, "configured");
    EXPECT_EQ(vault_text(binding.vault_handle), provider_key("cx2"));

    // Restoring the last routed client stops the proxy; files come back to the byte.
    auto back = restore("claude");
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->status, "saved");
    EXPECT_FALSE(back->running);
    auto now = snapshot_files();
    EXPECT_EQ(now.claude_settings, before.claude_settings);
    EXPECT_EQ(now.claude_config, before.claude_config);
    ASSERT_TRUE(restore("codex"));
    now = snapshot_files();
    EXPECT_EQ(now.codex_config, before.codex_config);
    EXPECT_EQ(now.codex_auth, before.codex_auth);
    EXPECT_EQ(now.catalog, std::nullopt);
    EXPECT_TRUE(settings_now().connection_modes.empty());
    EXPECT_FALSE(settings_now().agents.contains("codex"));
    EXPECT_TRUE(proxy::load_local_proxy_config()->routes.empty());
}

TEST_F(ConnectionModes, PlanRefusalsInOrder) {
    struct Case {
        std::string client, mode, first;
        std::vector<std::string> members;
        std::string message;
    };
    rt.block_on([](app::App& a) -> async::Task<void> {
        auto s = co_await a.settings.write();
        s->local_providers["proxy-own"] = mode_provider("proxy-own", "codex", "http://127.0.0.1:1/codex/v1", "m");
        s->local_providers["proxy-own"].name = "Kavex 本地代理 / codex";
        s->local_providers["nokey"] = mode_provider("nokey", "codex", "https://x.example/v1", "m");
    }(*app));
    for (const Case& c : std::vector<Case>{
             {"gemini", "direct", "cx1", {}, "此工具尚不支持配置。"},
             {"codex", "stack", "cx1", {}, "聚合模式已移除，请选择直连或路由。"},
             {"codex", "proxy", "cx1", {}, "未知接入模式。"},
             {"codex", "direct", "gone", {}, "默认服务商已删除。"},
             {"codex", "direct", "cl1", {}, "请选择对应客户端的真实服务商。"},
             {"codex", "direct", "proxy-own", {}, "请选择对应客户端的真实服务商。"},
             {"codex", "route", "cx1", {"cx2"}, "请选择 1 至 6 个成员，默认配置必须在其中。"},
             {"codex", "route", "cx1", {"cx1", "cx1"}, "请选择 1 至 6 个成员，默认配置必须在其中。"},
             {"codex", "route", "cx1", {"cx1", "a", "b", "c", "d", "e", "f"}, "请选择 1 至 6 个成员，默认配置必须在其中。"},
             {"codex", "route", "cx1", {"cx1", "gone"}, "成员已删除。"},
             {"codex", "route", "cx1", {"cx1", "cl1"}, "成员客户端不匹配。"},
             {"codex", "direct", "nokey", {}, "服务商凭据缺失。"},
         }) {
        auto r = request(c.client == "gemini" ? "codex" : c.client, c.mode, c.first, c.members);
        r.client = c.client;
        auto plan = rt.block_on(apply_connection_mode_plan(*app, env, r));
        ASSERT_FALSE(plan) << c.message;
        EXPECT_EQ(plan.error().message(), c.message);
        EXPECT_EQ(plan.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    }
    // Fingerprints of an older view.
    auto stale = request("codex", "direct", "cx1");
    plant_file(codex_auth_path(), "{}\n");
    EXPECT_EQ(rt.block_on(apply_connection_mode_plan(*app, env, stale)).error().message(),
              "配置或服务商已变化，请刷新后重新预览。");
    // A stored variable that would override the files, unless confirmed.
    env.environment = [] {
        return std::vector<binding::StoredEnvironment>{
            {"user", std::vector<std::pair<std::string, std::string>>{{"OPENAI_BASE_URL", "https://elsewhere"}}}};
    };
    EXPECT_EQ(rt.block_on(apply_connection_mode_plan(*app, env, request("codex", "direct", "cx1"))).error().message(),
              "环境变量可能覆盖接入配置，请确认后应用。");
    EXPECT_TRUE(rt.block_on(apply_connection_mode_plan(*app, env, request("codex", "direct", "cx1", {}, true))));
    EXPECT_EQ(snapshot_files().codex_config, before.codex_config);
}

TEST_F(ConnectionModes, HandEditsShowChangedAndKeepOrdinaryBindingsOut) {
    ASSERT_TRUE(apply(request("claude", "direct", "cl1")));
    EXPECT_EQ(view("claude").status, "active");
    // The ordinary binding operations leave a client a mode manages alone.
    EXPECT_EQ(binding::ensure_not_mode_managed(settings_now(), "claude_code").error().message(),
              "此客户端正在由接入模式管理，请先在接入配置中恢复原始配置，再执行此操作。");

    // A member edited since the commit leaves the mode pending.
    rt.block_on([](app::App& a) -> async::Task<void> {
        auto s = co_await a.settings.write();
        s->local_providers.at("cl1").revision = "r2";
    }(*app));
    EXPECT_EQ(view("claude").status, "pending");

    std::string edited = *file_text(claude_settings_path());
    edited.replace(edited.find(provider.base_url()), provider.base_url().size(), "https://elsewhere.example");
    plant_file(claude_settings_path(), edited);
    EXPECT_EQ(view("claude").status, "changed");
    EXPECT_EQ(apply(request("claude", "direct", "cl2")).error().message(), "外部配置或代理线路有变更，请确认后应用。");
    EXPECT_EQ(restore("claude").error().message(), "配置已在外部修改，请确认后恢复。");
    auto confirmed = apply(request("claude", "direct", "cl2", {}, true));
    ASSERT_TRUE(confirmed) << confirmed.error().display();
    EXPECT_EQ(confirmed->status, "active");
}

// The signed-in official accounts with a chosen model join a client's route
// beside its saved providers, where the proxy may send that client to them:
// the commit starts the proxy with them, a request the default provider
// cannot take is answered through the ChatGPT account with its own token,
// and the mode shows pending once the account is signed in again.
TEST_F(ConnectionModes, OfficialAccountsJoinARouteBesideTheSavedProviders) {
    const std::string chatgpt_id = "official-codex-" + sha256_hex("me@example.com");
    official::OfficialAccounts accounts;
    auto account = [&](std::string id, std::string kind, std::string label, std::string model) -> official::Account& {
        official::Account& a = accounts[id];
        a.id = std::move(id);
        a.kind = std::move(kind);
        a.label = std::move(label);
        a.access = SecretString("at-" + a.label);
        a.expires = now_unix_seconds() + 3600;
        a.updated = "2026-03-01T10:00:00+00:00";
        a.model = std::move(model);
        return a;
    };
    account(chatgpt_id, "codex", "me@example.com", "gpt-official").workspace = "ws-1";
    account("official-copilot-42", "copilot", "octo", "gpt-4.1");
    account("official-copilot-7", "copilot", "fresh", "");  // signed in, no model chosen: not offered
    ASSERT_TRUE(official::save_official_accounts(*app->vault, accounts));

    official::OfficialEndpoints endpoints;
    endpoints.chatgpt_codex = provider.origin() + "/backend-api/codex";
    auto entries = [this, endpoints]() -> Result<proxy::ProviderTable> {
        std::vector<official::AccountView> views;
        for (const auto& [id, a] : TRY(official::load_official_accounts(*app->vault)))
            views.push_back(official::account_view(a));
        auto presets = official::official_account_presets(views, endpoints);
        return proxy::ProviderTable(presets.begin(), presets.end());
    };
    int asked = 0;
    env.official_providers = [&asked, entries]() -> async::Task<Result<proxy::ProviderTable>> {
        ++asked;
        co_return entries();
    };
    env.prepare = test_prepare(app, rt.executor(), entries, endpoints);
    // A saved Codex provider nobody answers at, as a relay that is down.
    rt.block_on([](app::App& a) -> async::Task<void> {
        auto s = co_await a.settings.write();
        s->local_providers["down"] =
            mode_provider("down", "codex", "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/v1", "gpt-down");
    }(*app));
    ASSERT_TRUE(vault_put(*app->vault, "local-provider-down", provider_key("down")));

    struct Case {
        std::string client, first;
        std::vector<std::string> members;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"claude", "cl1", {"cl1", chatgpt_id}, "ChatGPT 会员当前只支持 Codex 或 OpenCode 的原生 Responses 流式请求。"},
             {"codex", "cx1", {"cx1", "official-copilot-7"}, "成员已删除。"},
             {"codex", "cx1", {"cx1", "official-codex-gone"}, "成员已删除。"},
             {"codex", chatgpt_id, {chatgpt_id}, "默认服务商已删除。"},
         }) {
        auto plan = rt.block_on(apply_connection_mode_plan(*app, env, request(c.client, "route", c.first, c.members)));
        ASSERT_FALSE(plan) << c.message;
        EXPECT_EQ(plan.error().message(), c.message);
    }
    // Claude Code may take the Copilot account, through the proxy's conversion.
    EXPECT_TRUE(rt.block_on(apply_connection_mode_plan(*app, env, request("claude", "route", "cl1", {"cl1", "official-copilot-42"}))));

    const std::vector<std::string> members{"down", chatgpt_id, "official-copilot-42"};
    auto routed = apply(request("codex", "route", "down", members));
    ASSERT_TRUE(routed) << routed.error().display();
    EXPECT_EQ(routed->status, "active");
    EXPECT_EQ(routed->members, members);
    EXPECT_EQ(proxy::load_local_proxy_config()->routes.at("codex"), members);
    EXPECT_EQ(settings_now().connection_modes.at("codex").member_revisions,
              (std::map<std::string, std::string>{{"down", "r1"},
                                                  {chatgpt_id, "2026-03-01T10:00:00+00:00"},
                                                  {"official-copilot-42", "2026-03-01T10:00:00+00:00"}}));

    // The relay is down: the ChatGPT account answers, with its own token and workspace.
    const std::size_t before_request = provider.request_count();
    auto answered = post("/codex/v1/responses", R"({"model":"gpt-down","input":"hi","stream":true})",
                         {{"authorization", "Bearer " + codex_endpoint().second}});
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_NE(answered.body.find("你好，世界"), std::string::npos) << answered.body;
    ASSERT_EQ(provider.request_count(), before_request + 1);
    const auto upstream = provider.requests().back();
    EXPECT_EQ(upstream.target, "/backend-api/codex/responses");
    EXPECT_EQ(upstream.header("authorization"), "Bearer at-me@example.com");
    EXPECT_EQ(upstream.header("chatgpt-account-id"), "ws-1");
    EXPECT_EQ(json::parse_json_value(upstream.body).value()["model"].as_str(), "gpt-official");

    // A mode of saved providers alone never reads the accounts.
    asked = 0;
    ASSERT_TRUE(apply(request("claude", "route", "cl1")));
    EXPECT_EQ(view("claude").status, "active");
    EXPECT_EQ(asked, 0);

    // Signed in again, the account has a new revision: the route waits to be applied again.
    EXPECT_EQ(view("codex").status, "active");
    accounts.at(chatgpt_id).updated = "2026-03-02T10:00:00+00:00";
    ASSERT_TRUE(official::save_official_accounts(*app->vault, accounts));
    EXPECT_EQ(view("codex").status, "pending");
    EXPECT_GT(asked, 0);
    auto again = apply(request("codex", "route", "down", members));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->status, "active");

    // Removed, it cannot be routed to any more.
    accounts.erase(chatgpt_id);
    ASSERT_TRUE(official::save_official_accounts(*app->vault, accounts));
    EXPECT_EQ(view("codex").status, "pending");
    EXPECT_EQ(rt.block_on(apply_connection_mode_plan(*app, env, request("codex", "route", "down", members))).error().message(),
              "成员已删除。");
}

TEST_F(ConnectionModes, AFailureAtAnyStepOfACommitPutsEveryFileBackAndNamesTheStep) {
    std::set<std::string> named;
    int failed = 0;
    for (int step = 1; step < 80; ++step) {
        test::StepFaults faults(step, test::StepFaults::Action::fail);
        auto r = request("codex", "route", "cx1");
        auto done = rt.block_on([&]() -> async::Task<Result<ConnectionModeStatus>> {
            ScopedFileOps scope(faults);
            co_return co_await ensure_route_mode_proxy(*app, manager, env, r);
        }());
        if (done) break;
        ++failed;
        if (const json::Value* target = done.error().params().find("target")) named.insert(std::string(target->as_str()));
        auto now = snapshot_files();
        EXPECT_EQ(now.codex_config, before.codex_config) << "step " << step;
        EXPECT_EQ(now.codex_auth, before.codex_auth) << "step " << step;
        EXPECT_EQ(now.proxy_config, before.proxy_config) << "step " << step;
        EXPECT_EQ(now.settings, before.settings) << "step " << step;
        EXPECT_FALSE(fs::exists(transaction_journal_path(settings_path()))) << "step " << step;
        EXPECT_FALSE(view("codex").running) << "step " << step;
        EXPECT_TRUE(settings_now().connection_modes.empty()) << "step " << step;
        EXPECT_EQ(mode_handles(), 0u) << "step " << step;
    }
    EXPECT_GT(failed, 8);
    // Failures after a client file was written name the step that failed.
    EXPECT_TRUE(named.contains("codex_aux")) << failed;
    EXPECT_TRUE(named.contains("proxy")) << failed;
}

TEST_F(ConnectionModes, APortHeldElsewhereRefusesBeforeAnythingIsWritten) {
    fakes::FakeModelProvider squatter;
    auto config = proxy::load_local_proxy_config().value();
    config.port = squatter.port();
    ASSERT_TRUE(proxy::save_local_proxy_config(proxy::local_proxy_config_path(), config));
    const auto planted = snapshot_files();
    auto failed = apply(request("codex", "route", "cx1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "代理端口被占用或无法监听，请修改端口。");
    EXPECT_EQ(snapshot_files(), planted);
    EXPECT_EQ(mode_handles(), 0u);
}

TEST_F(ConnectionModes, RestoreTrustsOnlyItsOwnLedger) {
    ASSERT_TRUE(apply(request("codex", "direct", "cx1")));
    const std::string id = settings_now().connection_modes.at("codex").backup_id;
    const fs::path folder = binding::mode_backups_dir() / id;
    const std::string ledger = *file_text(folder / "ledger.json");
    auto with_ledger = [&](std::function<void(binding::OperationBackup&)> edit) {
        auto parsed = binding::parse_operation_backup_json(ledger).value();
        edit(parsed);
        plant_file(folder / "ledger.json", json::to_pretty(parsed).value());
    };
    struct Case {
        std::function<void(binding::OperationBackup&)> edit;
        std::string message;
    };
    plant_file(folder.parent_path() / "outside.backup", *file_text(folder / "1.backup"));
    for (const Case& c : std::vector<Case>{
             {[](auto& l) { l.files.erase(l.files.begin() + 1); }, "原始配置备份不完整。"},
             {[&](auto& l) { l.files[1].backup = folder.parent_path() / "outside.backup"; }, "备份路径不可信。"},
             {[](auto& l) { l.files[0].sha256 = std::string(64, '0'); }, "原始配置备份校验失败。"},
             {[](auto& l) {
                  for (auto& r : l.files)
                      if (r.original == binding::connection_catalog_path("codex")) r.sha256 = std::string(64, '0');
              },
              "模型目录备份校验失败。"},
         }) {
        with_ledger(c.edit);
        auto refused = restore("codex");
        ASSERT_FALSE(refused) << c.message;
        EXPECT_EQ(refused.error().message(), c.message);
    }
    plant_file(folder / "ledger.json", ledger);
    for (const char* bad : {"", "1.2", "1\\2", "a-1", "../x"}) {
        rt.block_on([](app::App& a, std::string b) -> async::Task<void> {
            auto s = co_await a.settings.write();
            s->connection_modes.at("codex").backup_id = b;
        }(*app, bad));
        EXPECT_EQ(restore("codex").error().message(), "模式备份标识无效。") << bad;
    }
    rt.block_on([](app::App& a, std::string b) -> async::Task<void> {
        auto s = co_await a.settings.write();
        s->connection_modes.at("codex").backup_id = b;
    }(*app, id));
    ASSERT_TRUE(restore("codex"));
    EXPECT_EQ(snapshot_files().codex_config, before.codex_config);
    EXPECT_EQ(snapshot_files().codex_auth, before.codex_auth);
}

TEST_F(ConnectionModes, APlatformProvidersCodexOptionsReachTheActiveProfile) {
    settings::ProviderAdvanced advanced;
    advanced.reasoning_effort = "high";
    advanced.review_model = "gpt-second";
    advanced.approval_policy = "on-request";
    advanced.sandbox_mode = "workspace-write";
    advanced.model_context_window = 200000;
    advanced.model_auto_compact_token_limit = 150000;
    rt.block_on([](app::App& a, settings::ProviderAdvanced options, std::string base) -> async::Task<void> {
        auto s = co_await a.settings.write();
        settings::PlatformBinding platform;
        platform.line_base_url = base;
        platform.advanced = std::move(options);
        platform.models = {"gpt-test", "gpt-second"};
        s->local_providers.at("cx1").platform = std::move(platform);
    }(*app, advanced, provider.base_url()));
    env.validate_binding = [](const settings::LocalProvider&) -> async::Task<Status> { co_return Status{}; };

    const std::string own = "# mine\nmodel = \"gpt-mine\"\n";
    const std::string work = "\n[profiles.work]\nmodel = \"o3\"\napproval_policy = \"never\"\n";
    struct Case {
        std::string config;
        std::string table;  // the profile the options must land in; "" for the root table
    };
    for (const Case& c : std::vector<Case>{{own + work, ""}, {"profile = \"work\"\n" + own + work, "work"}}) {
        SCOPED_TRACE(c.config);
        plant_file(codex_config_path(), c.config);
        auto done = apply(request("codex", "direct", "cx1"));
        ASSERT_TRUE(done) << done.error().display();
        auto doc = toml::parse_document(*file_text(codex_config_path())).value();
        const toml::Table* target = &doc.root();
        if (!c.table.empty()) target = doc.root().get_table_like("profiles")->get_table_like(c.table);
        ASSERT_TRUE(target);
        EXPECT_EQ(*target->get_value("model_reasoning_effort")->as_string(), "high");
        EXPECT_EQ(*target->get_value("review_model")->as_string(), "gpt-second");
        EXPECT_EQ(*target->get_value("approval_policy")->as_string(), "on-request");
        EXPECT_EQ(*target->get_value("sandbox_mode")->as_string(), "workspace-write");
        EXPECT_EQ(target->get_value("model_context_window")->as_integer(), 200000);
        EXPECT_EQ(target->get_value("model_auto_compact_token_limit")->as_integer(), 150000);
        // The user's comment stays; the restore gives the bytes back.
        EXPECT_NE(file_text(codex_config_path())->find("# mine\n"), std::string::npos);
        ASSERT_TRUE(restore("codex"));
        EXPECT_EQ(file_text(codex_config_path()), c.config);
    }
}

TEST_F(ConnectionModes, CodexLeavesItsModeForTheOfficialLogin) {
    const std::string own = "# mine\nmodel = \"o3\"\nmodel_provider = \"own\"\n";
    plant_file(codex_config_path(), own);
    ASSERT_TRUE(apply(request("codex", "route", "cx1")));
    ASSERT_TRUE(apply(request("claude", "route", "cl1")));
    CodexProxySwitch sw;
    sw.config_before = file_text(codex_config_path());
    sw.auth_before = file_text(codex_auth_path());
    sw.config_text = "model = \"gpt-official\"\n";
    sw.codex_processes = [] { return std::vector<std::string>{}; };

    // auth.json changed since the caller read it.
    auto stale = sw;
    stale.auth_before = "{}";
    EXPECT_EQ(rt.block_on(prepare_codex_proxy_switch(*app, manager, env, stale)).error().message(),
              "Codex 登录状态已变化，请重试。");
    auto running = sw;
    running.codex_processes = [] { return std::vector<std::string>{"codex"}; };
    EXPECT_EQ(rt.block_on(prepare_codex_proxy_switch(*app, manager, env, running)).error().message(),
              "Codex 已启动，请保存工作并完全退出后重试。");

    auto done = rt.block_on(prepare_codex_proxy_switch(*app, manager, env, sw));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(file_text(codex_config_path()), "model = \"gpt-official\"\n");
    auto s = settings_now();
    EXPECT_FALSE(s.connection_modes.contains("codex"));
    EXPECT_FALSE(s.agents.at("codex").connected);
    EXPECT_TRUE(s.agents.at("codex").unmanaged_after_migration);
    EXPECT_FALSE(proxy::load_local_proxy_config()->routes.contains("codex"));
    // Claude Code is still served, by a state without Codex's route.
    EXPECT_TRUE(view("claude").running);
    const std::string token = vault_text(proxy::kAccessTokenEntry);
    EXPECT_EQ(post("/codex/v1/responses", R"({"model":"m","input":"x"})", {{"authorization", "Bearer " + token}}).status,
              404);

    // The mode is gone with its restore: the manifest keeps the copy the mode
    // made, and the restore of the originals gives back the user's own file.
    clients::Manifest manifest = clients::load_manifest().value();
    ASSERT_TRUE(manifest.files.contains("codex_config"));
    EXPECT_FALSE(manifest.files.at("codex_config").pinned_original);  // not the file the mode wrote
    auto restored =
        codex::restore_codex_originals("morvane", manifest, *app->vault, settings::settings_file_text(settings_now()));
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(file_text(codex_config_path()), own);
}

TEST_F(ConnectionModes, EveryApplyAndRestoreKeepsOnlyTheModesFirstBackupWhichGoesWithItsRestore) {
    ASSERT_TRUE(apply(request("codex", "direct", "cx1")));
    const std::string codex_backup = settings_now().connection_modes.at("codex").backup_id;
    EXPECT_EQ(backup_folders(), std::set<std::string>{codex_backup});
    // Each further apply backs the files up, and drops that copy once it is committed.
    ASSERT_TRUE(apply(request("codex", "route", "cx1", {"cx1", "cx2"})));
    ASSERT_TRUE(apply(request("codex", "direct", "cx2")));
    EXPECT_EQ(backup_folders(), std::set<std::string>{codex_backup});
    ASSERT_TRUE(apply(request("claude", "route", "cl1")));
    ASSERT_TRUE(apply(request("claude", "direct", "cl2")));
    const std::string claude_backup = settings_now().connection_modes.at("claude").backup_id;
    EXPECT_EQ(backup_folders(), (std::set<std::string>{codex_backup, claude_backup}));

    ASSERT_TRUE(restore("codex", true));
    EXPECT_EQ(backup_folders(), std::set<std::string>{claude_backup});
    ASSERT_TRUE(restore("claude", true));
    EXPECT_EQ(backup_folders(), std::set<std::string>{});
    EXPECT_EQ(holding_a_mode_key(), std::vector<std::string>{});
    EXPECT_EQ(snapshot_files().codex_config, before.codex_config);
    EXPECT_EQ(snapshot_files().claude_settings, before.claude_settings);
}

TEST_F(ConnectionModes, TheStartDropsEveryBackupNothingKeeps) {
    ASSERT_TRUE(apply(request("codex", "route", "cx1")));
    const std::string kept = settings_now().connection_modes.at("codex").backup_id;
    const std::vector<fs::path> files{codex_config_path(), codex_auth_path(), settings_path()};
    // A killed apply's or switch's backup, whole; one killed before its ledger;
    // one whose copy someone changed since; and a folder of another name.
    ASSERT_TRUE(binding::record_mode_backup(binding::mode_backups_dir() / "11-22-0", "11-22-0", files));
    plant_file(binding::mode_backups_dir() / "33-44-0" / "0.backup", *file_text(codex_config_path()));
    ASSERT_TRUE(binding::record_mode_backup(binding::mode_backups_dir() / "55-66-0", "55-66-0", files));
    plant_file(binding::mode_backups_dir() / "55-66-0" / "0.backup", "# my own notes\n");
    plant_file(binding::mode_backups_dir() / "notes" / "0.backup", "mine\n");

    const StartClearing cleared = clear_client_leftovers_at_start();
    EXPECT_TRUE(cleared.mode_backups) << cleared.mode_backups.error().display();
    EXPECT_EQ(backup_folders(), (std::set<std::string>{kept, "55-66-0", "notes"}));
    EXPECT_EQ(holding_a_mode_key(), std::vector<std::string>{"home/.codex/config.toml"});
    // The mode's own backup still gives the user's files back.
    ASSERT_TRUE(restore("codex", true));
    EXPECT_EQ(snapshot_files().codex_config, before.codex_config);
    EXPECT_EQ(backup_folders(), (std::set<std::string>{"55-66-0", "notes"}));
}

TEST_F(ConnectionModes, TheUninstallTakesEachModeBackThenTheConnectionsWayBack) {
    for (const char* mode : {"direct", "route"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(apply(request("codex", mode, "cx1")));
        ASSERT_TRUE(apply(request("claude", mode, "cl1")));
        int moves = 0;
        auto done = way_back("", kWayBackUninstall, true, [&]() -> Result<migrate::RecoverReport> {
            // The conversations go back first, while the modes still hold.
            EXPECT_TRUE(file_text(codex_config_path())->find("kavex_local") != std::string::npos);
            ++moves;
            return migrate::RecoverReport{};
        });
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(moves, 1);
        EXPECT_TRUE(done->moved);
        // What was taken back is said, a mode-only uninstall's too.
        EXPECT_EQ(done->lines, (std::vector<std::string>{"codex connection mode restored", "claude connection mode restored"}));
        expect_clients_as(snapshot_files(), before);
        EXPECT_TRUE(settings_now().connection_modes.empty());
        EXPECT_TRUE(settings_now().agents.empty());
        EXPECT_TRUE(proxy::load_local_proxy_config()->routes.empty());
        EXPECT_FALSE(view("codex").running);
        EXPECT_EQ(backup_folders(), std::set<std::string>{});
        EXPECT_EQ(holding_a_mode_key(), std::vector<std::string>{});
        EXPECT_EQ(mode_handles(), 0u);
    }
}

TEST_F(ConnectionModes, AnUninstallThatCannotTakeAModeBackSaysWhyAndChangesNothing) {
    ASSERT_TRUE(apply(request("codex", "route", "cx1")));
    ASSERT_TRUE(apply(request("claude", "direct", "cl1")));
    const fs::path copy = binding::mode_backups_dir() / settings_now().connection_modes.at("claude").backup_id / "0.backup";
    plant_file(copy, "{}\n");
    const ClientFiles planted = snapshot_files();
    const auto folders = backup_folders();
    bool moved = false;
    auto refused = way_back("", kWayBackUninstall, true, [&]() -> Result<migrate::RecoverReport> {
        moved = true;
        return migrate::RecoverReport{};
    });
    ASSERT_FALSE(refused);
    // The way on: the backup's folder to check, by name.
    EXPECT_EQ(refused.error().message(),
              "Claude Code 的接入模式无法恢复到进入前的配置：原始配置备份校验失败。未做任何修改。请检查接入模式的备份文件夹 " +
                  copy.parent_path().string() + "：其中的文件被删除或改动时，把它们放回原处后重试。");
    EXPECT_EQ(refused.error().reason(), "record_damaged");
    EXPECT_FALSE(moved);
    EXPECT_EQ(snapshot_files(), planted);
    EXPECT_EQ(backup_folders(), folders);
    EXPECT_EQ(settings_now().connection_modes.size(), 2u);
    EXPECT_TRUE(view("codex").running);
}

TEST_F(ConnectionModes, TheDisconnectAndTheRestoreOfAClientInAModeTakeTheModeBack) {
    struct Case {
        std::string client;
        std::string_view action;
    };
    for (const Case& c : {Case{"codex", kWayBackDisconnect}, Case{"codex", kWayBackRestore},
                          Case{"claude", kWayBackDisconnect}, Case{"claude", kWayBackRestore}}) {
        SCOPED_TRACE(c.client + " " + std::string(c.action));
        ASSERT_TRUE(apply(request(c.client, "route", c.client == "codex" ? "cx1" : "cl1")));
        int moves = 0;
        auto done = way_back(c.client, c.action, false, [&]() -> Result<migrate::RecoverReport> {
            ++moves;
            return migrate::RecoverReport{};
        });
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(moves, 0);
        EXPECT_FALSE(done->moved);
        expect_clients_as(snapshot_files(), before);
        EXPECT_TRUE(settings_now().connection_modes.empty());
        EXPECT_EQ(backup_folders(), std::set<std::string>{});
        EXPECT_EQ(holding_a_mode_key(), std::vector<std::string>{});
    }
    // Without a mode the restore of the originals is Codex's alone, as before.
    EXPECT_EQ(way_back("claude", kWayBackRestore, false).error().message(), "恢复原始配置仅适用于 Codex。");
    EXPECT_EQ(way_back("codex", "forget", false).error().message(), "未知的恢复操作。");
}

// A client file a mode wrote, edited by hand while the mode is on: a
// profile, a provider of the user's own or a comment in Codex's config.toml;
// a permissions entry or an env variable of the user's own in Claude Code's
// settings.json.
struct HandEdit {
    std::string client;
    const char* name;
    std::function<std::string(const std::string&)> edit;
};

std::function<std::string(const std::string&)> json_edit(std::function<void(json::Object&)> change) {
    return [change](const std::string& text) {
        json::Value doc = *json::parse_json_value(text);
        change(*doc.if_object());
        return json::pretty_text(doc) + "\n";
    };
}

const std::vector<HandEdit>& hand_edits() {
    static const std::vector<HandEdit> edits{
        {"codex", "a profile", [](const std::string& t) { return t + "\n[profiles.mine]\nmodel = \"o4\"\n"; }},
        {"codex", "a provider of their own",
         [](const std::string& t) {
             return t + "\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://mine.example/v1\"\n"
                        "experimental_bearer_token = \"sk-mine-0123456789abcdef\"\n";
         }},
        {"codex", "a comment", [](const std::string& t) { return "# my own note\n" + t; }},
        {"claude", "a permissions entry", json_edit([](json::Object& root) {
             root.insert_or_assign("permissions",
                                   json::Value(json::Object{{"allow", json::Value(json::Array{json::Value("Bash(ls)")})}}));
         })},
        {"claude", "an env variable of their own",
         json_edit([](json::Object& root) { root.find("env")->if_object()->insert_or_assign("MY_VAR", json::Value("mine")); })},
    };
    return edits;
}

fs::path edited_file(const std::string& client) { return client == "codex" ? codex_config_path() : claude_settings_path(); }

// Each client in each mode, its file edited by hand, then each way back (断开
// 接入, 恢复原始配置, the uninstall): the user's edit stays, the rest is as
// before the mode, and nothing of the mode is left: no backup, no record of
// what it set, no vault entry of it, no file of ours holding its key.
TEST_F(ConnectionModes, EveryWayBackOfAModeKeepsWhatTheUserEditedAndTakesBackTheRest) {
    for (const HandEdit& edit : hand_edits())
        for (const char* mode : {"direct", "route"})
            for (std::string_view action : {kWayBackDisconnect, kWayBackRestore, kWayBackUninstall}) {
                SCOPED_TRACE(edit.client + " in " + mode + " with " + edit.name + ", then " + std::string(action));
                plant_user_files();
                const fs::path file = edited_file(edit.client);
                fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
                ASSERT_TRUE(apply(request(edit.client, mode, edit.client == "codex" ? "cx1" : "cl1")));
                // Holding the mode's key, the file is its owner's alone.
                ASSERT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
                plant_file(file, edit.edit(*file_text(file)));

                auto done = way_back(action == kWayBackUninstall ? "" : edit.client, action, false);
                ASSERT_TRUE(done) << done.error().display();
                ClientFiles expected = before;
                auto& own = edit.client == "codex" ? expected.codex_config : expected.claude_settings;
                own = edit.edit(*own);
                expect_clients_as(snapshot_files(), expected);
                // The file has its permissions from before the mode again.
                EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
                expect_no_mode_left();
            }
}

// What the mode wrote and the user changed since: a member the user set
// stays the user's, and one still holding what the mode set goes back; a
// provider entry still carrying the mode's key goes whatever else the user
// changed in it, and so does the key the mode wrote in settings.json.
TEST_F(ConnectionModes, TheModesKeyGoesWithItsWayBackWhateverTheUserChangedBesideIt) {
    ASSERT_TRUE(apply(request("codex", "route", "cx1")));
    ASSERT_TRUE(apply(request("claude", "direct", "cl1")));
    std::string config = *file_text(codex_config_path());
    config.replace(config.find("model = \"gpt-test\""), 18, "model = \"gpt-mine-too\"");
    config.insert(config.find("[model_providers.kavex_local]\n") + 30, "request_max_retries = 2\n");
    plant_file(codex_config_path(), config);
    plant_file(claude_settings_path(), json_edit([](json::Object& root) {
                   root.find("env")->if_object()->insert_or_assign("ANTHROPIC_MODEL", json::Value("claude-mine"));
               })(*file_text(claude_settings_path())));

    auto done = way_back("", kWayBackUninstall, false);
    ASSERT_TRUE(done) << done.error().display();
    std::string own_config = *before.codex_config;
    own_config.replace(own_config.find("model = \"gpt-mine\""), 18, "model = \"gpt-mine-too\"");
    EXPECT_EQ(file_text(codex_config_path()), own_config);
    EXPECT_EQ(file_text(claude_settings_path()), json_edit([](json::Object& root) {
                  root.find("env")->if_object()->insert_or_assign("ANTHROPIC_MODEL", json::Value("claude-mine"));
              })(*before.claude_settings));
    EXPECT_EQ(file_text(codex_auth_path()), before.codex_auth);
    expect_no_mode_left();
}

// An edit made between two applies of the mode is the user's too; and the
// restore the user asks for (恢复接入前配置, confirmed over the edit) gives
// back the files from before the mode whole, as it always did.
TEST_F(ConnectionModes, AnEditBetweenTwoAppliesStaysAndTheConfirmedRestoreGivesBackTheCopiesWhole) {
    const HandEdit& profile = hand_edits()[0];
    const HandEdit& own_env = hand_edits()[4];
    ASSERT_TRUE(apply(request("codex", "direct", "cx1")));
    ASSERT_TRUE(apply(request("claude", "direct", "cl1")));
    for (const HandEdit* edit : {&profile, &own_env}) {
        const fs::path file = edited_file(edit->client);
        plant_file(file, edit->edit(*file_text(file)));
        auto again = apply(request(edit->client, "route", edit->client == "codex" ? "cx2" : "cl2",
                                   {edit->client == "codex" ? "cx2" : "cl2"}, true));
        ASSERT_TRUE(again) << again.error().display();
    }
    ASSERT_TRUE(way_back("codex", kWayBackDisconnect, false));
    EXPECT_EQ(file_text(codex_config_path()), profile.edit(*before.codex_config));
    EXPECT_EQ(file_text(codex_auth_path()), before.codex_auth);

    const HandEdit& permissions = hand_edits()[3];
    plant_file(claude_settings_path(), permissions.edit(*file_text(claude_settings_path())));
    EXPECT_EQ(restore("claude").error().message(), "配置已在外部修改，请确认后恢复。");
    ASSERT_TRUE(restore("claude", true));
    expect_clients_as(snapshot_files(), ClientFiles{profile.edit(*before.codex_config), before.codex_auth,
                                                    before.claude_settings, before.claude_config});
    expect_no_mode_left();
}

// A mode applied by the release before this one recorded nothing of what it
// set: its way back gives back the files from before it whole, as that
// release's did, and leaves no key of the mode.
TEST_F(ConnectionModes, AModeWithoutARecordOfWhatItSetGoesBackToItsCopiesWhole) {
    ASSERT_TRUE(apply(request("codex", "direct", "cx1")));
    ASSERT_TRUE(apply(request("claude", "route", "cl1")));
    // As the release before wrote it: no record of the mode's writes.
    clients::Manifest manifest = clients::load_manifest().value();
    ASSERT_EQ(mode_record_scopes().size(), 4u);
    for (const std::string& scope : mode_record_scopes()) manifest.files.erase(scope);
    ASSERT_TRUE(clients::save_manifest(manifest));
    for (const HandEdit* edit : {&hand_edits()[0], &hand_edits()[3]}) {
        const fs::path file = edited_file(edit->client);
        plant_file(file, edit->edit(*file_text(file)));
    }
    // A later apply keeps it so.
    ASSERT_TRUE(apply(request("codex", "route", "cx2", {"cx2"}, true)));
    EXPECT_EQ(mode_record_scopes(), std::vector<std::string>{});

    auto done = way_back("", kWayBackUninstall, false);
    ASSERT_TRUE(done) << done.error().display();
    expect_clients_as(snapshot_files(), before);
    EXPECT_EQ(holding_a_mode_key(), std::vector<std::string>{});
    EXPECT_EQ(backup_folders(), std::set<std::string>{});
}

// A file the user made read-only, or left unreadable, while the mode was on:
// the mode's way back could not write it, or cannot tell what the mode set
// from what the user changed, and refuses, saying why, before the
// conversations move, with nothing changed; the confirmed restore of the
// mode still gives back the copies from before it.
TEST_F(ConnectionModes, AWayBackOverAFileThatNoLongerReadsSaysWhyAndChangesNothing) {
    ASSERT_TRUE(apply(request("codex", "route", "cx1")));
    ASSERT_TRUE(apply(request("claude", "direct", "cl1")));
    bool moved = false;
    const auto move = [&moved] {
        moved = true;
        return Result<migrate::RecoverReport>(migrate::RecoverReport{});
    };
    fs::permissions(codex_config_path(), fs::perms(0444), fs::perm_options::replace);
    const ClientFiles connected = snapshot_files();
    auto read_only = way_back("codex", kWayBackDisconnect, true, move);
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error().message(), "客户端配置文件 " + codex_config_path().string() +
                                               " 是只读的，未更改。如需由本程序更改，请先取消它的只读属性。");
    EXPECT_FALSE(moved);
    EXPECT_EQ(snapshot_files(), connected);
    EXPECT_EQ(fs::status(codex_config_path()).permissions() & fs::perms::all, fs::perms(0444));
    EXPECT_EQ(settings_now().connection_modes.size(), 2u);
    fs::permissions(codex_config_path(), fs::perms(0600), fs::perm_options::replace);

    plant_file(codex_config_path(), *file_text(codex_config_path()) + "\n[profiles.mine\n");
    const ClientFiles planted = snapshot_files();
    auto refused = way_back("", kWayBackUninstall, true, move);
    EXPECT_FALSE(moved);
    ASSERT_FALSE(refused);
    // The way on: fix the file, or the access page's restore, which puts the copies back whole.
    const auto or_restore = [](std::string_view label) {
        return "也可以在「接入配置」中选择 " + std::string(label) +
               "，点击“恢复接入前配置”，把进入接入模式前的文件原样放回（之后在这些文件中所做的修改不会保留），再重试。";
    };
    EXPECT_EQ(refused.error().message(),
              "Codex 的接入模式无法恢复到进入前的配置：config.toml 无法解析，请修正后重试。未做任何修改。" + or_restore("Codex"));
    EXPECT_EQ(refused.error().reason(), "step_first");
    EXPECT_EQ(snapshot_files(), planted);
    EXPECT_EQ(settings_now().connection_modes.size(), 2u);

    plant_file(claude_settings_path(), "{\"env\": ");
    EXPECT_EQ(way_back("claude", kWayBackDisconnect, false).error().message(),
              "Claude Code 的接入模式无法恢复到进入前的配置：settings.json 无法解析，请修正后重试。未做任何修改。" +
                  or_restore("Claude Code"));
    for (const char* client : {"codex", "claude"}) ASSERT_TRUE(restore(client, true)) << client;
    expect_clients_as(snapshot_files(), before);
    expect_no_mode_left();
}

// The switch of Codex in its mode to the official login, after the user
// added a profile while the mode was on: the disconnect then gives back the
// file from before the mode with the user's profile, and with its
// permissions from before the mode. (A comment right above a line a write
// takes out goes with the line: this one stands apart.)
TEST_F(ConnectionModes, TheOfficialSwitchFromAModeKeepsTheUsersEditForTheDisconnect) {
    const std::string own = "# mine\n\nmodel = \"o3\"  # the model I like\napproval_policy = \"on-request\"\n";
    plant_file(codex_config_path(), own);
    fs::permissions(codex_config_path(), fs::perms(0644), fs::perm_options::replace);
    ASSERT_TRUE(apply(request("codex", "route", "cx1")));
    const HandEdit& profile = hand_edits()[0];
    plant_file(codex_config_path(), profile.edit(*file_text(codex_config_path())));
    CodexProxySwitch sw;
    sw.config_before = file_text(codex_config_path());
    sw.auth_before = file_text(codex_auth_path());
    sw.config_text = codex::inspect_codex_openai_provider(*sw.config_before).value();
    sw.codex_processes = [] { return std::vector<std::string>{}; };
    auto done = rt.block_on(prepare_codex_proxy_switch(*app, manager, env, sw));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(mode_record_scopes(), std::vector<std::string>{});
    EXPECT_EQ(mode_record_entries(), 0u);

    ASSERT_TRUE(way_back("codex", kWayBackDisconnect, false));
    // The switch took the mode's model out: the user's comes back, after the
    // keys that stayed.
    const std::string back = *file_text(codex_config_path());
    EXPECT_TRUE(toml::plain_equal(toml::parse_document(back)->root(), toml::parse_document(profile.edit(own))->root()))
        << back;
    EXPECT_NE(back.find("model = \"o3\"  # the model I like\n"), std::string::npos) << back;
    EXPECT_EQ(fs::status(codex_config_path()).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(file_text(codex_auth_path()), before.codex_auth);
    expect_no_mode_left();
}

}  // namespace
}  // namespace kavex::agents
