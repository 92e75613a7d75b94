// The relay-line commands through the dispatcher, against three fake lines
// over HTTPS (one test CA, names pinned to loopback) of different speed and
// health and the fake platform that reveals the user's key: connection
// measurement, the quick check kept in lines.json, and a probe run started,
// followed by its events and snapshot, recommending the fast line, and a
// second run cancelled. A line that redirects gets neither the quick check
// nor a probe sample through to where it points, so the key stays on the line.
// The final diagnostics of a connected Codex over the same lines: each line's
// category, the recommendation, the retry that moves Codex to the recommended
// line through the line switch, and the text report without the key.

#include "commands/line_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "../../agents/tests/binding_harness.hpp"
#include "agents/binding_flow.hpp"
#include "commands/diagnose_commands.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/url.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/pki.hpp"
#include "fakes/relay_line.hpp"
#include "lines/lines_store.hpp"
#include "lines/statistics.hpp"

namespace kavex::commands {
namespace {

namespace fs = std::filesystem;
using namespace agents::bindingtest;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr std::string_view kKey = "sk-linecommandkey0123456789abcdefAB";
const std::vector<std::string> kHosts = {"line-fast.test", "line-slow.test", "line-down.test"};

class LineCommands : public ::testing::Test {
protected:
    LineCommands() : pki_(fakes::make_test_pki(kHosts)) {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("kavex-line-cmd-" + std::to_string(random()));
        fs::create_directories(root_ / "data");
        point_env_at(root_);
        for (std::size_t i = 0; i < kHosts.size(); ++i) {
            lines_.push_back(std::make_unique<fakes::FakeRelayLine>(fakes::ScriptedServer::Options{true, pki_}, 7 + i));
            if (i < 2) lines_.back()->accept_key(std::string(kKey));
        }
        fakes::LineKnobs slow;
        slow.latency = Ms(100);
        slow.first_delta = Ms(500);
        lines_[1]->set_knobs(slow);
        fakes::LineKnobs down;
        down.status_ok = false;
        lines_[2]->set_knobs(down);

        platform_.sign_in("fake-access-token-lines", "user-1");
        fakes::FakeUserKey key;
        key.id = 7;
        key.secret = std::string(kKey);
        key.name = "线路密钥";
        platform_.edit_account("user-1", [&](fakes::FakeAccount& a) { a.user_keys.push_back(key); });
        load();

        const std::string token = platform_.token();
        LineCommandEnv env;
        env.tokens = [token](std::shared_ptr<app::App>) -> account::AccessTokenSource {
            return [token]() -> async::Task<Result<SecretString>> { co_return SecretString(token); };
        };
        env.probe = [](lines::ProbeEnv& p) { p.window = 6s; };
        CommandBodies bodies;
        DiagnoseCommandEnv diagnose;
        diagnose.tokens = env.tokens;
        diagnose.detect_codex = [] { return installed_cli(); };
        diagnose.line_switch = [](agents::LineSwitchEnv& s) { s.binding.detect_codex_cli = [] { return installed_cli(); }; };
        add_diagnose_commands(bodies, std::move(diagnose));
        add_line_commands(bodies, env);
        dispatcher_.emplace(runtime_, register_managed_states(core_, nullptr), std::move(bodies));
    }
    ~LineCommands() override {
        dispatcher_.reset();
        runtime_.shutdown();
        core_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string url(std::size_t i) { return "https://" + kHosts[i] + ":" + std::to_string(lines_[i]->port()); }
    static clients::Detection installed_cli() { return clients::Detection{true, "/usr/bin/codex", "0.177.3", {}, {}}; }

    void load() {
        app::LoadEnv env;
        SiteConfig site = site_config();
        site.relay_base_url = url(0);
        site.lines = {LineConfig{"fast", "快线路", url(0), 100, std::nullopt},
                      LineConfig{"slow", "慢线路", url(1), 90, std::nullopt},
                      LineConfig{"down", "坏线路", url(2), 80, std::nullopt}};
        env.site = [site] { return site; };
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        auto loaded = app::App::load(env);
        ASSERT_TRUE(loaded) << loaded.error().display();
        core_ = *loaded;
        ASSERT_TRUE(store_session(*core_->vault, "user-1"));
        http::Network network;
        network.executor = runtime_.executor();
        network.system_proxy_allowed = false;
        network.ca_bundle_pem = pki_.ca_cert_pem;
        for (std::size_t i = 0; i < kHosts.size(); ++i)
            network.host_overrides.push_back(http::PinnedHost{kHosts[i], lines_[i]->port(), {"127.0.0.1"}});
        auto follow = api::platform_http_config(true);
        auto no_redirect = api::platform_http_config(false);
        follow.proxy = no_redirect.proxy = {};
        auto client = api::new_api_client(network, platform_.origin(), url(0), follow, no_redirect);
        ASSERT_TRUE(client);
        // The desktop configuration's refresh stays on this machine: nothing listens where it would ask.
        auto refresh = std::make_shared<app::DesktopConfigRefreshEnv>();
        http::Network quiet;
        quiet.executor = runtime_.executor();
        quiet.system_proxy_allowed = false;
        if (auto issuer = url::parse(site.issuer))
            quiet.host_overrides.push_back(http::PinnedHost{issuer->host(), 443, {"127.0.0.1"}});
        refresh->network = quiet;
        core_->desktop_config_refresh_env = refresh;
        auto published = published_test_config({{"fast", "快线路", url(0)}, {"slow", "慢线路", url(1)}, {"down", "坏线路", url(2)}});
        auto ready = runtime_.block_on(
            [](app::App& app, api::ApiClient c, settings::PublishedDesktopConfig config, std::string base) -> async::Task<Status> {
                {
                    auto held = co_await app.api_client.write();
                    *held = std::move(c);
                }
                {
                    auto s = co_await app.settings.write();
                    s->relay_base_url = std::move(base);
                }
                auto cache = co_await app.desktop_config.lock();
                co_return settings::store_published_config(*cache, config, std::nullopt);
            }(*core_, std::move(*client), std::move(published), url(0)));
        ASSERT_TRUE(ready) << ready.error().display();
        issuer_ = site.issuer;
    }

    shell::InvokeOutcome call(std::string_view name, std::string_view args = "{}") {
        std::promise<shell::InvokeOutcome> done;
        auto future = done.get_future();
        shell::InvokeRequest request{std::string(name), json::parse_json_value(args).value()};
        shell::Reply reply([&done](shell::InvokeOutcome o) { done.set_value(std::move(o)); });
        EXPECT_TRUE(dispatcher_->dispatch(request, reply));
        return future.get();
    }
    static std::string text(const shell::InvokeOutcome& o) { return json::compact_text(o.result()); }
    static std::string message(const shell::InvokeOutcome& o) {
        EXPECT_FALSE(o.ok);
        const json::Value r = o.result();
        auto* m = r.if_object() ? r.if_object()->find("message") : nullptr;
        return m && m->is_string() ? std::string(m->as_str()) : text(o);
    }
    std::string credential() {
        return R"({"source":"user","issuer":)" + json::compact_text(json::Value(issuer_)) +
               R"(,"subject":"user-1","id":7})";
    }
    // Asks for the run's snapshot until it is no longer running.
    json::Value finished_snapshot(const std::string& run_id) {
        for (int i = 0; i < 600; ++i) {
            auto got = call("get_line_probe", R"({"runId":")" + run_id + "\"}");
            EXPECT_TRUE(got.ok) << text(got);
            if (!got.ok || !got.result()["running"].as_bool()) return got.result();
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the run did not end";
        return {};
    }

    fs::path root_;
    fakes::TestPki pki_;
    std::vector<std::unique_ptr<fakes::FakeRelayLine>> lines_;
    fakes::FakePlatform platform_;
    async::Runtime runtime_{3, 2};
    std::shared_ptr<app::App> core_;
    std::optional<Dispatcher> dispatcher_;
    std::string issuer_;

    settings::Settings settings_now() {
        return runtime_.block_on([](app::App& a) -> async::Task<settings::Settings> {
            auto s = co_await a.settings.read();
            co_return *s;
        }(*core_));
    }
};

TEST_F(LineCommands, MeasureAndQuickCheck) {
    auto all = call("measure_line_connections");
    ASSERT_TRUE(all.ok) << text(all);
    const json::Value all_rows = all.result();
    const auto& rows = *all_rows.if_array();
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"fast", "healthy"}, {"slow", "healthy"}, {"down", "failed"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i]["line_id"].as_str(), expected[i].first);
        EXPECT_EQ(rows[i]["status"].as_str(), expected[i].second) << text(all);
        EXPECT_EQ(rows[i]["samples"].if_array()->size(), 3u);
    }
    EXPECT_GE(rows[1]["http_ms"].as_u64(), 100u);

    auto one = call("measure_line_connection", R"({"lineId":"slow"})");
    ASSERT_TRUE(one.ok) << text(one);
    EXPECT_EQ(one.result()["base_url"].as_str(), url(1));
    EXPECT_EQ(message(call("measure_line_connection", R"({"lineId":"gone"})")), "未知线路，请刷新后重试");

    EXPECT_EQ(message(call("probe_lines", "{}")), "请先在配置步骤选择用于线路检测的密钥");
    auto checked = call("probe_lines", R"({"credentialRef":)" + credential() + "}");
    ASSERT_TRUE(checked.ok) << text(checked);
    const json::Value checked_rows = checked.result();
    const auto& verdicts = *checked_rows.if_array();
    ASSERT_EQ(verdicts.size(), 3u);
    EXPECT_EQ(verdicts[0]["status"].as_str(), "verified");
    EXPECT_EQ(verdicts[1]["status"].as_str(), "verified");
    EXPECT_EQ(verdicts[2]["status"].as_str(), "auth_failed");
    EXPECT_EQ(text(checked).find(kKey), std::string::npos);

    auto stored = lines::load_lines_state();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->lines.size(), 3u);
    EXPECT_EQ(stored->lines["down"].history.back().status, "auth_failed");
}

TEST_F(LineCommands, ProbeRunStartFollowAndCancel) {
    auto events = core_->events.subscribe();
    EXPECT_EQ(message(call("start_line_probe", R"({"req":{"duration_seconds":25}})")),
              "duration must be one of 20, 30, 60, or 120 seconds");
    EXPECT_EQ(message(call("start_line_probe", R"({"req":{"line_ids":["fast","nope"],"credential_ref":)" +
                                                   credential() + "}}")),
              "line selection is not present in signed site inventory");

    auto started = call("start_line_probe", R"({"req":{"line_ids":["fast","slow"],"credential_ref":)" + credential() + "}}");
    ASSERT_TRUE(started.ok) << text(started);
    const std::string run_id(started.result()["run_id"].as_str());
    const std::string scope(started.result()["scope_fingerprint"].as_str());
    EXPECT_TRUE(started.result()["snapshot"]["running"].as_bool());
    EXPECT_EQ(started.result()["snapshot"]["summaries"].if_array()->size(), 2u);

    const json::Value done = finished_snapshot(run_id);
    EXPECT_NE(done["terminal_reason"].as_str(), "cancelled") << json::compact_text(done);
    for (const auto& s : *done["summaries"].if_array()) EXPECT_EQ(s["recommendation"].as_str(), "fast");
    EXPECT_GE(lines_[0]->probe_samples(), 2u);
    EXPECT_EQ(lines_[2]->probe_samples(), 0u) << "a line not asked for is not probed";

    // The front end heard the run, its terminal event last.
    std::vector<std::string> seen;
    while (auto got = events.try_recv())
        if (auto* e = std::get_if<app::AppEvent>(&*got))
            if (auto* p = std::get_if<app::LineProbeProgress>(e)) {
                EXPECT_EQ(p->run_id, run_id);
                EXPECT_EQ(p->scope_fingerprint, scope);
                seen.emplace_back(json::enum_name(p->phase));
            }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "terminal");

    // The history keeps the run's summaries under its scope (written just
    // after the terminal event went out).
    bool recorded = false;
    for (int i = 0; i < 100 && !recorded; ++i) {
        auto history = lines::load_probe_history();
        ASSERT_TRUE(history) << history.error().display();
        recorded = history->summaries.count(scope) == 1;
        if (!recorded) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(recorded);
    EXPECT_TRUE(call("get_line_probe", R"({"runId":")" + run_id + "\"}").ok);

    // A second run, cancelled; a cancel of an unknown run changes nothing.
    auto second = call("start_line_probe", R"({"req":{"duration_seconds":30,"credential_ref":)" + credential() + "}}");
    ASSERT_TRUE(second.ok) << text(second);
    const std::string second_id(second.result()["run_id"].as_str());
    EXPECT_NE(second_id, run_id);
    auto unknown = call("cancel_line_probe", R"({"runId":"line-probe-0-0"})");
    ASSERT_TRUE(unknown.ok);
    EXPECT_EQ(text(unknown), R"({"run_id":"line-probe-0-0","cancelled":false,"snapshot":null})");
    auto cancelled = call("cancel_line_probe", R"({"runId":")" + second_id + "\"}");
    ASSERT_TRUE(cancelled.ok) << text(cancelled);
    EXPECT_TRUE(cancelled.result()["cancelled"].as_bool());
    EXPECT_EQ(finished_snapshot(second_id)["terminal_reason"].as_str(), "cancelled");

    // The first run's result was read; the next start drops it.
    auto third = call("start_line_probe", R"({"req":{"credential_ref":)" + credential() + "}}");
    ASSERT_TRUE(third.ok);
    EXPECT_EQ(message(call("get_line_probe", R"({"runId":")" + run_id + "\"}")), "line-probe run is no longer available");
    // Ended before the test's runtime goes, so no probe is left in flight.
    const std::string third_id(third.result()["run_id"].as_str());
    call("cancel_line_probe", R"({"runId":")" + third_id + "\"}");
    finished_snapshot(third_id);
}

TEST_F(LineCommands, FinalDiagnosticsRecommendALineThatAnswersAndTheRetryMovesCodexThere) {
    // Codex connected on the fast line with the user's key 7.
    agents::BindingEnv binding = installed_clients_env([token = platform_.token()]() -> async::Task<Result<SecretString>> {
        co_return SecretString(token);
    });
    agents::ConfigRequest request;
    request.target_tools = {"codex"};
    request.credential_ref = settings::CredentialRef{"user", issuer_, "user-1", 7, std::nullopt};
    request.model = "gpt-5.1";
    request.codex_cli_only = true;
    auto preview = runtime_.block_on(agents::build_agent_config_preview(*core_, binding, request));
    ASSERT_TRUE(preview) << preview.error().display();
    auto applied = runtime_.block_on(agents::apply_previewed_agent_config(*core_, binding, preview->preview_id, std::nullopt));
    ASSERT_TRUE(applied) << applied.error().display();
    ASSERT_EQ(applied->targets.at(0).status, "success");
    const fs::path config = root_ / "home" / ".codex" / "config.toml";

    // Now the fast line sends every request elsewhere; the slow one answers
    // late; the broken one does not know the key.
    fakes::ScriptedServer elsewhere(fakes::ScriptedServer::Options{});
    elsewhere.set_handler([](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "{}"); });
    for (int i = 0; i < 20; ++i) lines_[0]->server().enqueue(fakes::Reply::redirect(307, elsewhere.origin() + "/v1/models"));

    auto checked = call("codex_final_diagnostics");
    ASSERT_TRUE(checked.ok) << text(checked);
    const json::Value d = checked.result();
    EXPECT_FALSE(d["ok"].as_bool());
    EXPECT_EQ(d["current_base_url"].as_str(), url(0));
    EXPECT_EQ(d["model"].as_str(), "gpt-5.1");
    ASSERT_EQ(d["lines"].if_array()->size(), 3u) << text(checked);
    struct Want {
        const char* id;
        bool models_ok, responses_ok;
        const char* category;
    } want[] = {{"fast", false, false, "API_ERROR"}, {"slow", true, true, "OK"}, {"down", false, false, "API_KEY_INVALID"}};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const json::Value& line = (*d["lines"].if_array())[i];
        EXPECT_EQ(line["line_id"].as_str(), want[i].id);
        EXPECT_EQ(line["models_ok"].as_bool(), want[i].models_ok) << want[i].id;
        EXPECT_EQ(line["responses_ok"].as_bool(), want[i].responses_ok) << want[i].id;
        EXPECT_EQ(line["category"].as_str(), want[i].category) << json::compact_text(line);
    }
    EXPECT_EQ(d["recommendation"]["line_id"].as_str(), "slow");
    EXPECT_EQ(d["recommendation"]["base_url"].as_str(), url(1));
    const std::string report(d["report"].as_str());
    EXPECT_NE(report.find("Overall: CHECK_NEEDED\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n慢线路 (" + url(1) + "): OK; models=OK (2 models); responses=OK\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Recommendation: 慢线路 (" + url(1) + ")"), std::string::npos) << report;
    EXPECT_EQ(text(checked).find(kKey), std::string::npos) << "the key is nowhere in the result";
    EXPECT_TRUE(elsewhere.requests().empty()) << "the key followed a redirect";

    // The retry: refused for another recommendation or a changed binding, with nothing written.
    const std::string before = file_text(config).value();
    const std::string binding_json = json::to_compact(settings_now().agents.at("codex").applied_binding.value()).value();
    auto other = call("codex_final_diagnostics_retry", R"({"expectedLineId":"down","expectedBinding":)" + binding_json + "}");
    EXPECT_FALSE(other.ok);
    auto changed = binding_json;
    changed.replace(changed.find("gpt-5.1"), 7, "gpt-4.1");
    EXPECT_FALSE(call("codex_final_diagnostics_retry", R"({"expectedLineId":"slow","expectedBinding":)" + changed + "}").ok);
    EXPECT_EQ(file_text(config).value(), before);

    auto retried = call("codex_final_diagnostics_retry", R"({"expectedLineId":"slow","expectedBinding":)" + binding_json + "}");
    ASSERT_TRUE(retried.ok) << text(retried);
    const json::Value r = retried.result();
    EXPECT_TRUE(r["ok"].as_bool()) << text(retried);
    EXPECT_TRUE(r["recommended_retry_applied"].as_bool());
    EXPECT_EQ(r["current_base_url"].as_str(), url(1));
    EXPECT_NE(r["report"].as_str().find("Recommended retry applied: true"), std::string::npos);
    EXPECT_NE(file_text(config).value().find(url(1)), std::string::npos) << "config.toml names the slow line";
    EXPECT_EQ(settings_now().agents.at("codex").applied_binding->relay_base_url, url(1));
    EXPECT_EQ(text(retried).find(kKey), std::string::npos);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(LineCommands, ARedirectingLineKeepsTheKey) {
    fakes::ScriptedServer elsewhere(fakes::ScriptedServer::Options{});
    elsewhere.set_handler([](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "{}"); });
    for (int i = 0; i < 200; ++i)
        lines_[0]->server().enqueue(fakes::Reply::redirect(307, elsewhere.origin() + "/v1/anything"));

    auto checked = call("probe_lines", R"({"credentialRef":)" + credential() + "}");
    ASSERT_TRUE(checked.ok) << text(checked);
    const json::Value verdicts = checked.result();
    EXPECT_NE((*verdicts.if_array())[0]["status"].as_str(), "verified") << text(checked);
    EXPECT_EQ((*verdicts.if_array())[1]["status"].as_str(), "verified");

    auto started = call("start_line_probe", R"({"req":{"line_ids":["fast"],"credential_ref":)" + credential() + "}}");
    ASSERT_TRUE(started.ok) << text(started);
    const json::Value done = finished_snapshot(std::string(started.result()["run_id"].as_str()));
    for (const auto& s : *done["summaries"].if_array()) EXPECT_EQ(s["completed"].as_u64(), 0u) << json::compact_text(done);
    EXPECT_EQ(lines_[0]->probe_samples(), 0u);
    EXPECT_TRUE(elsewhere.requests().empty()) << "a redirect was followed";
}

}  // namespace
}  // namespace kavex::commands
