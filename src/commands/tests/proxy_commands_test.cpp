#include "commands/proxy_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "core/http/client.hpp"
#include "core/json/writer.hpp"
#include "fakes/model_provider.hpp"
#include "official/account.hpp"
#include "settings/settings_file.hpp"
#include "held_task_threads.hpp"
#include "support/loopback_request.hpp"

using namespace kavex;
using namespace kavex::commands;
namespace fs = std::filesystem;

namespace {

class ProxyCommands : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kavex-proxy-cmd-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
        settings::Settings s = settings::default_settings_from_site();
        settings::LocalProvider p;
        p.id = "a";
        p.agent = "codex";
        p.base_url = upstream_.base_url();
        p.model = "m";
        p.vault_handle = "key-a";
        s.local_providers["a"] = p;
        ASSERT_TRUE(settings::save_settings(s));
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        auto loaded = app::App::load(env);
        ASSERT_TRUE(loaded) << loaded.error().display();
        core_ = *loaded;
        ASSERT_TRUE(vault_put(*core_->vault, "key-a", "secret-a"));
    }
    void TearDown() override {
        runtime_.block_on(proxy::stop_local_proxy(manager_));
        ::unsetenv("KAVEX_DATA_DIR");
        // The shared usage writer may still be closing its database (and
        // removing its WAL file) as the folder goes.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    Result<proxy::ProxyStatus> status() {
        return runtime_.block_on(proxy::read_proxy_status_snapshot(
            manager_, {runtime_.executor(), &runtime_.blocking_pool()}, proxy::local_proxy_dir(),
            [] { return proxy::load_local_proxy_config(); }));
    }
    Status save(proxy::LocalProxyConfig c) {
        return runtime_.block_on(save_local_proxy(*core_, manager_, std::move(c), runtime_.blocking_pool()));
    }
    // A route of codex to provider "a" on a free port, saved.
    std::uint16_t save_codex_route() {
        proxy::LocalProxyConfig c = proxy::default_local_proxy_config();
        c.port = fakes::closed_port();
        c.routes["codex"] = {"a"};
        EXPECT_TRUE(save(c));
        return c.port;
    }
    // A Responses request through the proxy, as codex sends it; the status
    // of its answer, 0 when the connection ends without one.
    std::future<unsigned> send_through_proxy(std::uint16_t port) {
        std::string token = vault_get(*core_->vault, proxy::kAccessTokenEntry).value()->str();
        return std::async(std::launch::async, [port, token] {
            try {
                return kavex::test::request(port, boost::beast::http::verb::post, "/codex/v1/responses",
                                            {{"authorization", "Bearer " + token}, {"content-type", "application/json"}},
                                            "{}")
                    .status;
            } catch (const std::exception&) {
                return 0u;
            }
        });
    }

    fs::path root_;
    fakes::FakeModelProvider upstream_;
    async::Runtime runtime_{2, 2};
    std::shared_ptr<app::App> core_;
    proxy::Manager manager_;
};

}  // namespace

TEST_F(ProxyCommands, SaveStartStatusStop) {
    auto stopped = status();
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->running);
    EXPECT_FALSE(stopped->endpoint);
    EXPECT_EQ(stopped->config.port, proxy::kDefaultProxyPort);
    auto text = json::to_compact(*stopped).value();
    EXPECT_NE(text.find(R"("endpoint":null,"config":{"stacks":{},"port":15721)"), std::string::npos) << text;

    proxy::LocalProxyConfig c = proxy::default_local_proxy_config();
    c.port = fakes::closed_port();
    c.routes["codex"] = {"gone"};
    EXPECT_EQ(save(c).error().message(), "路由服务商已被移除，请重新选择。");
    c.routes["codex"] = {"a"};
    ASSERT_TRUE(save(c));
    ASSERT_TRUE(runtime_.block_on(start_local_proxy(core_, manager_, runtime_)));

    auto running = status();
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->running);
    EXPECT_EQ(running->endpoint, "http://127.0.0.1:" + std::to_string(c.port));
    EXPECT_EQ(running->circuits.size(), 1u);
    EXPECT_EQ(save(c).error().message(), "请先停止代理，再修改路由或定价。");

    auto token = vault_get(*core_->vault, proxy::kAccessTokenEntry);
    ASSERT_TRUE(token && *token);
    auto client = *http::Client::create(http::Network{runtime_.executor()}, {});
    auto req = http::Request::post_json(*running->endpoint + "/codex/v1/responses", "{}");
    req.header("authorization", "Bearer " + (*token)->str());
    auto answer = client.fetch_sync(std::move(req));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(upstream_.requests().at(0).header("authorization"), "Bearer secret-a");

    runtime_.block_on(proxy::stop_local_proxy(manager_));
    auto after = status();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->running);
    EXPECT_EQ(after->usage.requests, 1u);
    EXPECT_TRUE(after->circuits.empty());
}

TEST_F(ProxyCommands, ProvisionOffersTheRunningProxyToFurtherClients) {
    auto& blocking = runtime_.blocking_pool();
    auto provision = [&](std::string client) {
        return runtime_.block_on(provision_local_proxy(*core_, manager_, std::move(client), blocking));
    };
    EXPECT_EQ(provision("codex").error().message(), "请在接入配置中预览并应用路由模式。");
    EXPECT_EQ(provision("gemini").error().message(), "请先启动代理。");

    proxy::LocalProxyConfig c = proxy::default_local_proxy_config();
    c.port = fakes::closed_port();
    c.routes["gemini"] = {"a"};
    c.routes["opencode"] = {"a"};
    ASSERT_TRUE(save(c));
    ASSERT_TRUE(runtime_.block_on(start_local_proxy(core_, manager_, runtime_)));
    EXPECT_EQ(provision("codex").error().message(), "请在接入配置中预览并应用路由模式。");
    EXPECT_EQ(provision("claude").error().message(), "请在接入配置中预览并应用路由模式。");
    EXPECT_EQ(provision("qwen").error().message(), "该客户端尚未配置代理路由。");

    const std::string origin = "http://127.0.0.1:" + std::to_string(c.port);
    auto offered = [&](std::string_view client) {
        std::vector<settings::LocalProvider> out;
        auto s = core_->settings.try_read().value();
        for (const auto& [id, p] : s->local_providers)
            if (p.agent == client) out.push_back(p);
        return out;
    };
    ASSERT_TRUE(provision("gemini"));
    ASSERT_TRUE(provision("opencode"));
    auto gemini = offered("gemini");
    ASSERT_EQ(gemini.size(), 1u);
    EXPECT_EQ(gemini[0].base_url, origin + "/gemini");
    EXPECT_EQ(gemini[0].api_format, "gemini_native");
    EXPECT_EQ(gemini[0].name, "Kavex 本地代理 / gemini");
    EXPECT_EQ(gemini[0].model, "m");
    auto opencode = offered("opencode");
    ASSERT_EQ(opencode.size(), 1u);
    // The first route provider names no format; its client (codex) speaks Responses.
    EXPECT_EQ(opencode[0].base_url, origin + "/opencode/v1");
    EXPECT_EQ(opencode[0].api_format, "openai_responses");
    auto token = vault_get(*core_->vault, proxy::kAccessTokenEntry);
    EXPECT_EQ(vault_get(*core_->vault, opencode[0].vault_handle).value()->str(), (*token)->str());

    // Again: the same provider, a new revision and key handle; the old handle is deleted.
    ASSERT_TRUE(provision("opencode"));
    auto again = offered("opencode");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, opencode[0].id);
    EXPECT_NE(again[0].revision, opencode[0].revision);
    EXPECT_FALSE(vault_get(*core_->vault, opencode[0].vault_handle).value());
    EXPECT_TRUE(core_->settings.try_read().value()->pending_local_credential_cleanup.empty());
}

TEST_F(ProxyCommands, StartTakesOfficialAccountsAndChecksPlatformBindings) {
    official::OfficialAccounts accounts;
    official::Account a;
    a.id = "official-copilot-5";
    a.kind = "copilot";
    a.label = "octo";
    a.access = SecretString("gh-token");
    a.updated = "2026-01-01T00:00:00+00:00";
    a.model = "gpt-z";
    accounts[a.id] = a;
    ASSERT_TRUE(official::save_official_accounts(*core_->vault, accounts));

    proxy::LocalProxyConfig c = proxy::default_local_proxy_config();
    c.port = fakes::closed_port();
    c.routes["opencode"] = {"official-copilot-5", "a"};
    // Saved as it is started: the account is a provider a route may name.
    ASSERT_TRUE(save(c)) << save(c).error().display();
    c.routes["opencode"] = {"official-copilot-6"};
    EXPECT_EQ(save(c).error().message(), "路由服务商已被移除，请重新选择。");
    c.routes["opencode"] = {"official-copilot-5", "a"};
    auto prepare = prepare_proxy_state(core_, http::Network{runtime_.executor()}, runtime_.blocking_pool());
    auto built = runtime_.block_on(prepare(c));
    ASSERT_TRUE(built) << built.error().display();
    const auto& entry = (*built)->upstreams.at("official-copilot-5");
    EXPECT_TRUE(entry.is_official);
    EXPECT_EQ(entry.provider.api_format, "openai_chat");
    EXPECT_EQ(entry.provider.model, "gpt-z");

    // A platform-bound provider is checked by the platform binding check
    // before anything is built: this one names no personal key.
    {
        auto s = core_->settings.try_write().value();
        auto& p = s->local_providers.at("a");
        p.platform.emplace();
    }
    c.routes["opencode"] = {"a"};
    EXPECT_EQ(runtime_.block_on(prepare(c)).error().message(), "请选择当前账户的个人密钥。");
    int checked = 0;
    auto counting = prepare_proxy_state(core_, http::Network{runtime_.executor()}, runtime_.blocking_pool(), {},
                                        [&](std::shared_ptr<app::App>,
                                            const settings::LocalProvider& p) -> async::Task<Status> {
                                            ++checked;
                                            EXPECT_EQ(p.id, "a");
                                            co_return fail(ErrorCode::CONFIG_AMBIGUOUS, "平台线路地址已变化，请重新保存服务商。");
                                        });
    EXPECT_EQ(runtime_.block_on(counting(c)).error().message(), "平台线路地址已变化，请重新保存服务商。");
    EXPECT_EQ(checked, 1);
}

// The proxy serves on a thread of its own: with every task thread held, a
// request is still accepted, relayed upstream and answered, by the first
// state, by one installed in its place, and after a stop and a new start.
TEST_F(ProxyCommands, ServesAndRelaysWhileEveryTaskThreadIsHeld) {
    const auto port = save_codex_route();
    auto answered_while_held = [&] {
        kavex::commands::test::HeldTaskThreads held(runtime_, 2);  // the fixture's task threads
        auto answer = send_through_proxy(port);
        const bool in_time = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        held.release();
        return in_time ? answer.get() : 0u;
    };
    ASSERT_TRUE(runtime_.block_on(start_local_proxy(core_, manager_, runtime_)));
    EXPECT_EQ(answered_while_held(), 200u);
    ASSERT_TRUE(runtime_.block_on(start_local_proxy(core_, manager_, runtime_)));  // in place
    EXPECT_EQ(answered_while_held(), 200u);
    runtime_.block_on(proxy::stop_local_proxy(manager_));
    ASSERT_TRUE(runtime_.block_on(start_local_proxy(core_, manager_, runtime_)));
    EXPECT_EQ(answered_while_held(), 200u);
    EXPECT_EQ(upstream_.requests().size(), 3u);
}

// The program closes while a request waits for its provider: the runtime's
// shutdown ends the proxy's thread and the request's frame, the client's
// connection is cut off once the proxy's states go, the row of the request
// answered before is written, and the port is free again.
TEST_F(ProxyCommands, QuitWithARequestInFlightEndsCleanly) {
    const auto port = save_codex_route();
    std::optional<async::Runtime> runtime(std::in_place, 2, 2);
    std::optional<proxy::Manager> manager(std::in_place);
    ASSERT_TRUE(runtime->block_on(start_local_proxy(core_, *manager, *runtime)));
    EXPECT_EQ(send_through_proxy(port).get(), 200u);
    upstream_.set_knobs({.hang = true});
    auto cut = send_through_proxy(port);
    ASSERT_TRUE(upstream_.wait_for_requests(2));

    runtime->shutdown();
    manager.reset();
    runtime.reset();
    ASSERT_EQ(cut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(cut.get(), 0u);
    auto usage = proxy::load_usage(proxy::local_proxy_dir());
    ASSERT_TRUE(usage) << usage.error().display();
    EXPECT_EQ(usage->requests, 1u);
    boost::asio::io_context io;
    EXPECT_TRUE(proxy::ProxyServer::listen(io.get_executor(), port));
}
