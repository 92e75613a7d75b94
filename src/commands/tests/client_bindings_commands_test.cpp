// Gemini CLI, OpenCode and the further clients switched through the
// commands and answered in their dialects. Gemini CLI and OpenCode are given
// the local proxy as a local provider (provision_local_proxy; the proxy routes
// them to the fake model provider); the further clients, whose files take
// only https addresses, each have a saved provider at the fake model
// provider over TLS. Each is switched (switch_local_provider) on a temp home,
// a request in its dialect, sent where its file now points with the key
// written there, is answered by the fake, and restore_local_client puts the
// original bytes back.

#include <gtest/gtest.h>

#include <future>
#include <span>
#include <thread>

#include "../../providers/tests/binding_world.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/dispatch_call.hpp"
#include "commands/provider_commands.hpp"
#include "commands/provider_tray.hpp"
#include "commands/shell_commands.hpp"
#include "core/http/client.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fakes/model_provider.hpp"
#include "fakes/scripted_server.hpp"
#include "proxy/config.hpp"
#include "proxy/state.hpp"
#include "providers/further_clients.hpp"
#include "settings/settings_file.hpp"
#include "shell/app_handle.hpp"
#include "shell/fake_host.hpp"

using namespace kavex;
using namespace kavex::commands;
using namespace kavex::providers::test;

namespace {

// Runs an App on a temp home with two fake upstreams: upstream_, which the local proxy sends
// requests on to, and direct_, which the further clients reach over TLS. Saved providers with ids
// starting "up-" belong to the first, those starting "via-" to the second, and later steps tell
// them apart by that prefix.
class ClientBindingCommands : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kavex-binding-cmd-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // Comes before the settings are saved and the App is loaded, so that both use the temp
        // home and not the user's own.
        point_env_at(root_);
        settings::Settings s = settings::default_settings_from_site();
        // One saved provider for each dialect. The proxy's routes in the test name them by these
        // ids, "up-openai_chat" and so on.
        for (std::string_view dialect : {"openai_chat", "openai_responses", "anthropic", "gemini_native"}) {
            settings::LocalProvider p;
            p.id = "up-" + std::string(dialect);
            p.revision = "r1";
            p.agent = dialect == "gemini_native" ? "gemini" : "codex";
            p.name = "上游 " + std::string(dialect);
            // The gemini_native provider gets the bare origin, because a request in that dialect
            // brings its own /v1beta path.
            p.base_url = dialect == "gemini_native" ? upstream_.origin() : upstream_.base_url();
            p.model = "upstream-model";
            p.api_format = std::string(dialect);
            p.masked_key = "sk-up…";
            // Only the name of a vault entry is stored here; the key itself is put under that name
            // once the App has opened its vault.
            p.vault_handle = "local-provider-key-" + p.id;
            s.local_providers[p.id] = p;
        }
        for (const auto& c : client_cases()) {
            // Clients bound to the proxy get no provider here, as provision_local_proxy makes
            // theirs during the test.
            if (is_bound_client(c.client)) continue;
            settings::LocalProvider p;
            p.id = "via-" + std::string(c.client);
            p.revision = "r1";
            p.agent = std::string(c.client);
            p.name = "经本地代理 " + std::string(c.client);
            p.base_url = direct_base(c.api_format);
            p.model = "upstream-model";
            p.api_format = std::string(c.api_format);
            p.masked_key = "••••";
            p.vault_handle = "local-provider-key-" + p.id;
            s.local_providers[p.id] = p;
        }
        ASSERT_TRUE(settings::save_settings(s));
        app::LoadEnv env;
        // A copy in a local variable, so the callback holds its own path and does not capture the
        // fixture.
        const fs::path root = root_;
        env.open_vault = [root](const fs::path&) { return world_vault(root); };
        core_ = app::App::load(env).value();
        // Runs after the load because the vault belongs to the App. The prefix of the id picks the
        // key: the one for direct_ under "via-", the upstream one for the rest.
        for (const auto& [id, p] : s.local_providers)
            ASSERT_TRUE(vault_put(*core_->vault, p.vault_handle, id.starts_with("via-") ? kDirectKey : "sk-upstream"));
        // The proxy's access token is set beforehand, so the test knows the exact text to look for
        // in the files of the bound clients.
        ASSERT_TRUE(vault_put(*core_->vault, proxy::kAccessTokenEntry, kToken));
        handle_.host = &host_;
        dispatcher_.emplace(runtime_, register_managed_states(core_, &handle_), built_command_bodies(),
                            built_record_checks());
    }
    void TearDown() override {
        // A switch leaves a tray rebuild running after it has answered. It is waited for first, so
        // that it does not read client files or the App while these are being taken down.
        if (dispatcher_) kavex::commands::test::wait_for_tray_rebuild(runtime_, *dispatcher_);
        (void)call("stop_local_proxy", "{}");
        runtime_.shutdown();
        dispatcher_.reset();
        core_.reset();
        // With an error code, a folder that cannot be removed does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Blocks until the command has answered. The arguments must be valid JSON text, as value() is
    // taken from the parse without a check.
    shell::InvokeOutcome call(std::string name, std::string_view args) {
        std::promise<shell::InvokeOutcome> answer;
        auto future = answer.get_future();
        dispatcher_->handler()(shell::InvokeRequest{std::move(name), json::parse_json_value(args).value()},
                               shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
        return future.get();
    }
    static std::string message(const shell::InvokeOutcome& o) { return json::compact_text(o.result()); }
    // The fake model provider over TLS, as a further client's provider names it.
    std::string direct_base(std::string_view dialect) const {
        // The base has to fit the path that dialect_request adds: anthropic adds /v1/messages to
        // the bare origin, while the others add /responses or /chat/completions to a base already
        // ending in /v1.
        return dialect == "anthropic" ? direct_.origin() : direct_.origin() + "/v1";
    }
    // Adds up both fakes, so one check covers clients that go through the proxy and clients that
    // go direct.
    std::size_t answers() const { return upstream_.request_count() + direct_.request_count(); }

    static constexpr std::string_view kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
    static constexpr std::string_view kDirectKey = "sk-direct-0123456789abcdef";
    // The first option turns on TLS. The certificate comes from the server's own authority, which
    // the test's HTTP client has to be told to trust.
    fakes::ScriptedServer direct_{fakes::ScriptedServer::Options{true, std::nullopt}};
    // Picked before the proxy runs, because the test needs the number twice: in the proxy's config
    // and in the address expected in the client files.
    std::uint16_t port_ = fakes::closed_port();

    fs::path root_;
    fakes::FakeModelProvider upstream_;
    async::Runtime runtime_{2, 2};
    std::shared_ptr<app::App> core_;
    shell::FakeHost host_{shell::HostCallbacks{}};
    shell::AppHandle handle_;
    std::optional<Dispatcher> dispatcher_;
};

// The request a client of the dialect sends to its base URL.
http::Request dialect_request(std::string_view dialect, const std::string& base, std::string_view key,
                              std::string_view model) {
    const std::string m(model);
    // Here the model is part of the URL and the body does not name it; the other dialects send it
    // in the body. The key's header differs too: x-goog-api-key here, x-api-key for anthropic, and
    // a bearer token for the rest.
    if (dialect == "gemini_native") {
        auto r = http::Request::post_json(base + "/v1beta/models/" + m + ":generateContent",
                                          R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
        r.header("x-goog-api-key", std::string(key));
        return r;
    }
    if (dialect == "anthropic") {
        auto r = http::Request::post_json(
            base + "/v1/messages",
            R"({"model":")" + m + R"(","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})");
        r.header("x-api-key", std::string(key));
        return r;
    }
    // Any dialect not matched so far and not openai_responses is sent as a chat completion.
    auto r = dialect == "openai_responses"
                 ? http::Request::post_json(base + "/responses", R"({"model":")" + m + R"(","input":"hi"})")
                 : http::Request::post_json(base + "/chat/completions",
                                            R"({"model":")" + m + R"(","messages":[{"role":"user","content":"hi"}]})");
    r.header("authorization", "Bearer " + std::string(key));
    return r;
}

}  // namespace

TEST_F(ClientBindingCommands, EachSwitchedClientIsAnsweredInItsDialect) {
    json::Object routes;
    // Each route gets a list holding one provider id, for example codex gets
    // "up-openai_responses". With no second provider to turn to, an answer shows that this very
    // route works.
    for (auto [route, dialect] : {std::pair{"codex", "openai_responses"}, std::pair{"claude", "anthropic"},
                                  std::pair{"gemini", "gemini_native"}, std::pair{"opencode", "openai_chat"}}) {
        json::Array ids;
        ids.push_back(json::Value("up-" + std::string(dialect)));
        routes.insert_or_assign(route, json::Value(std::move(ids)));
    }
    // Starts from the default config, turned into JSON, and replaces only the port and the routes,
    // so the other settings stay as the proxy's defaults have them.
    auto config = json::parse_json_value(json::to_compact(proxy::default_local_proxy_config()).value()).value();
    config.as_object_mut().insert_or_assign("port", json::Value::from_u64(port_));
    config.as_object_mut().insert_or_assign("routes", json::Value(std::move(routes)));
    json::Object config_args{{"config", config}};
    auto saved = call("save_local_proxy", json::compact_text(json::Value(std::move(config_args))));
    ASSERT_TRUE(saved.ok) << message(saved);
    // Start takes no config of its own, so the save has to come first.
    auto started = call("start_local_proxy", "{}");
    ASSERT_TRUE(started.ok) << message(started);
    direct_.set_handler([](const fakes::RecordedRequest& r) { return fakes::model_provider_reply(r, {}, {}); });
    http::Network network{runtime_.executor()};
    // Without this authority, the client would refuse the certificate of direct_ and no further
    // client could be answered.
    network.ca_bundle_pem = direct_.pki().ca_cert_pem;
    auto client = *http::Client::create(network, {});

    std::size_t answered = 0;
    for (const auto& c : client_cases()) {
        SCOPED_TRACE(std::string(c.client));
        // Gives the client files of its own before the switch; their texts are compared with
        // c.originals at the end of the round.
        plant_originals(c);
        // As wide as a user's own files usually are.
        for (const auto& path : client_paths(c.client))
            if (fs::exists(path)) fs::permissions(path, fs::perms(0644));
        if (is_bound_client(c.client)) {
            auto provisioned = call("provision_local_proxy", R"({"client":")" + std::string(c.client) + R"("})");
            ASSERT_TRUE(provisioned.ok) << message(provisioned);
        }
        auto listed = call("list_local_providers", R"({"agent":")" + std::string(c.client) + R"("})");
        ASSERT_TRUE(listed.ok) << message(listed);
        const json::Value views = listed.result();
        const json::Value* view = nullptr;
        // Finds the provider meant for this client, by the name the provisioning gives it or by
        // the "via-" id. view points into views, which therefore stays alive for the whole round.
        for (const auto& v : *views.if_array())
            if (v["profile"]["name"].as_str().starts_with("Kavex 本地代理 /") || v["profile"]["id"].as_str().starts_with("via-"))
                view = &v;
        ASSERT_NE(view, nullptr) << json::compact_text(views);
        // Before the switch, the provider is only saved and not yet in use by the client.
        EXPECT_EQ((*view)["status"].as_str(), "saved");
        const std::string base((*view)["profile"]["base_url"].as_str());
        const std::string model((*view)["profile"]["model"].as_str());
        const std::string dialect((*view)["profile"]["api_format"].as_str());
        EXPECT_EQ(dialect, c.api_format);

        // The id goes with the revision and config fingerprint from the listing just read, so the
        // request says which state of the provider and of the client's files it was made for.
        json::Object req{{"id", (*view)["profile"]["id"]},
                         {"expected_revision", (*view)["profile"]["revision"]},
                         {"expected_config", (*view)["config_fingerprint"]}};
        json::Object switch_args{{"req", json::Value(req)}};
        auto switched = call("switch_local_provider", json::compact_text(json::Value(std::move(switch_args))));
        if (needs_context_window(c.client)) {
            // Its file names the model's context window, which the proxy's provider does not
            // carry: refused, and switched here with a window of its own to test the dialect.
            ASSERT_FALSE(switched.ok);
            // The refusal has to be the one asking for the model's largest context as a positive
            // whole number, not just any error.
            EXPECT_NE(message(switched).find("请填写该模型的实际最大上下文（正整数）。"), std::string::npos);
            settings::LocalProvider p;
            {
                // The guard ends with this block, and p is a copy, so the settings are free again
                // before the provider is applied.
                auto s = core_->settings.try_read().value();
                p = s->local_providers.at(std::string((*view)["profile"]["id"].as_str()));
            }
            // Changes only the local copy; the saved provider stays without a context window.
            p.platform.emplace();
            p.platform->advanced.model_context_window = 65536;
            // The tray rebuild the refused switch started reads this client's state under its
            // lock (which never waits): a busy lock is tried again, as a user would.
            Result<providers::ProviderSwitchResult> applied = fail(internal_error("not tried"));
            // At most 50 tries with 100 ms between them, so about five seconds of waiting. The
            // digest is read afresh on each try, since the client's state may have moved on.
            // Success ends the loop, and so does any error other than the busy lock, which is then
            // reported below.
            for (int tries = 0; tries < 50; ++tries) {
                auto digest = providers::current_client_state_digest(*core_->vault, c.client);
                if (digest) applied = providers::apply_provider_to_further_client(*core_->vault, p, kDirectKey, *digest);
                else applied = std::unexpected(std::move(digest).error());
                if (applied || applied.error().message() != "另一个助手正在更改客户端配置，请稍后重试。") break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ASSERT_TRUE(applied) << applied.error().message();
        } else {
            ASSERT_TRUE(switched.ok) << message(switched);
        }

        // The client's file now names the proxy's address for it and the proxy's key.
        std::string written;
        // All the client's files are joined into one text, because the address and the key may be
        // in different ones. A missing file counts as empty.
        for (const auto& text : client_texts(c.client)) written += text.value_or("");
        const std::string key(is_bound_client(c.client) ? kToken : kDirectKey);
        const std::string address =
            is_bound_client(c.client) ? "127.0.0.1:" + std::to_string(port_) + "/" + std::string(c.client)
                                      : direct_.origin().substr(8);
        EXPECT_NE(written.find(address), std::string::npos) << written;
        EXPECT_NE(written.find(key), std::string::npos) << written;
        // A file that now holds the key is the owner's alone.
        for (const auto& path : client_paths(c.client)) {
            // Only files that contain the key are checked. Those already present were set to 0644
            // above, so 0600 shows that the switch narrowed them.
            if (read_file_text(path).value_or("").find(key) != std::string::npos) {
                EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all), 0600u) << path;
            }
        }

        // Read just before the request, so the check below shows that exactly one request reached
        // a fake: the answer was not made up on the way, nor was the request sent twice.
        const std::size_t before = answers();
        // Uses the base, key and model a client would use after the switch, so a wrong address or
        // key in the provider shows up as a failed request.
        auto answer = client.fetch_sync(dialect_request(dialect, base, key, model));
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->status(), 200) << answer->body;
        // The fake's reply text, which has to come through whole in each dialect, non-ASCII
        // characters included.
        EXPECT_NE(answer->body.find("你好，世界"), std::string::npos) << answer->body;
        EXPECT_EQ(answers(), before + 1);
        if (answer->status() == 200) ++answered;

        // Listed again because the switch rewrote the client's files, so the fingerprint from the
        // first listing no longer describes them.
        auto relisted = call("list_local_providers", R"({"agent":")" + std::string(c.client) + R"("})");
        ASSERT_TRUE(relisted.ok);
        const json::Value again = relisted.result();
        for (const auto& v : *again.if_array()) {
            // Only the provider that was switched to is restored; other providers of the same
            // client are passed over.
            if (v["profile"]["id"] != (*view)["profile"]["id"]) continue;
            json::Object back{{"id", v["profile"]["id"]},
                              {"expected_revision", v["profile"]["revision"]},
                              {"expected_config", v["config_fingerprint"]}};
            json::Object restore_args{{"req", json::Value(std::move(back))}};
            auto restored = call("restore_local_client", json::compact_text(json::Value(std::move(restore_args))));
            ASSERT_TRUE(restored.ok) << message(restored);
        }
        // The files must hold their original text again, with neither the key nor the address left
        // behind.
        EXPECT_EQ(client_texts(c.client), c.originals);
    }
    // A wrong status does not end the loop, so this count confirms that every client in the table
    // was answered with a 200.
    EXPECT_EQ(answered, client_cases().size());
}
