#pragma once
// An App of its own for the binding tests and their crash helper: temp home,
// Codex home, Claude folder, data folder and vault file; a site whose two
// relay lines are https names pinned to loopback fakes (one test CA); a
// published desktop configuration in the cache; and a stored session. Last,
// the fixture the binding tests share: all of that with a user signed in to
// the fake platform.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_ops.hpp"
#include "agents/binding_flow.hpp"
#include "agents/client_homes.hpp"
#include "api/api_client.hpp"
#include "app/app.hpp"
#include "app/desktop_config_refresh.hpp"
#include "core/url.hpp"
#include "auth/session.hpp"
#include "core/async/runtime.hpp"
#include "core/site_config.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/pki.hpp"
#include "settings/desktop_config_cache.hpp"
#include "settings/desktop_config_validate.hpp"

namespace kavex::agents::bindingtest {

namespace fs = std::filesystem;

inline constexpr std::string_view kMainHost = "relay-main.test";
inline constexpr std::string_view kBackupHost = "relay-backup.test";

// Where the relay lines listen and the CA that signed their certificate.
struct RelayEndpoints {
    std::uint16_t main_port = 0;
    std::uint16_t backup_port = 0;
    std::string ca_pem;
    std::string platform_origin;  // the fake platform's (plain http on loopback); may be empty
    // Names the lines go by; a real client, which resolves names itself, needs "localhost".
    std::string main_host = std::string(kMainHost);
    std::string backup_host = std::string(kBackupHost);

    [[nodiscard]] std::string main_url() const { return "https://" + main_host + ":" + std::to_string(main_port); }
    [[nodiscard]] std::string backup_url() const { return "https://" + backup_host + ":" + std::to_string(backup_port); }
};

inline void plant_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::optional<std::string> file_text(const fs::path& p) {
    if (!fs::exists(fs::symlink_status(p))) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The environment of one test root: every folder a binding touches.
inline void point_env_at(const fs::path& root) {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
    ::setenv("KAVEX_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("KAVEX_VAULT_FILE", (root / "vault.json").c_str(), 1);
    ::setenv("CODEX_HOME", (root / "home" / ".codex").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (root / "home" / ".claude").c_str(), 1);
}

inline SiteConfig test_site(const RelayEndpoints& relays) {
    SiteConfig site = site_config();
    site.relay_base_url = relays.main_url();
    site.lines = {LineConfig{"main", "主线路", relays.main_url(), 100, std::nullopt},
                  LineConfig{"backup", "备用线路", relays.backup_url(), 90, std::nullopt}};
    return site;
}

// A published configuration over the given lines, the first the default.
inline settings::PublishedDesktopConfig published_test_config(std::vector<settings::DesktopRelayLine> lines) {
    settings::PublishedDesktopConfig c;
    c.product = std::string(settings::kDesktopConfigProduct);
    c.schema_version = 1;
    c.config_version = 7;
    c.published_at = "2026-01-01T00:00:00Z";
    c.config.codex = {"gpt-5.1", "high", "fast", "morvane", "Morvane", settings::WindowsDefaults{"unelevated"}};
    c.config.claude.default_model = "claude-opus";
    c.config.relay.default_line_id = lines.empty() ? std::string() : lines.front().id;
    c.config.relay.lines = std::move(lines);
    return c;
}

inline settings::PublishedDesktopConfig test_desktop_config(const RelayEndpoints& relays) {
    return published_test_config({{"main", "主线路", relays.main_url()}, {"backup", "备用线路", relays.backup_url()}});
}

inline Status store_session(const Vault& vault, const std::string& subject) {
    auth::Session session;
    session.refresh_token = SecretString("refresh-token-for-tests");
    session.sub = subject;
    session.family_started_at = 1;
    auto text = TRY(auth::write_oidc_session_json(session));
    return vault_put(vault, auth::kSessionEntry, text.view());
}

// Loads the App for the root (the environment must already point at it) as
// the program's start does (the clients' homes cleared as it clears them),
// and makes its platform client reach the fakes.
inline std::shared_ptr<app::App> load_app(async::Runtime& runtime, const RelayEndpoints& relays) {
    app::LoadEnv env;
    env.site = [relays] { return test_site(relays); };
    env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
    env.clear_client_leftovers = [] { (void)clear_client_leftovers_at_start(); };
    auto loaded = app::App::load(env);
    if (!loaded) return nullptr;
    std::shared_ptr<app::App> core = *loaded;
    // The desktop configuration's refresh stays on this machine: the issuer's
    // name leads to a loopback port where nothing listens.
    auto refresh = std::make_shared<app::DesktopConfigRefreshEnv>();
    http::Network quiet;
    quiet.executor = runtime.executor();
    quiet.system_proxy_allowed = false;
    if (auto issuer = url::parse(site_config().issuer))
        quiet.host_overrides.push_back(http::PinnedHost{issuer->host(), 443, {"127.0.0.1"}});
    refresh->network = quiet;
    core->desktop_config_refresh_env = refresh;
    auto ready = runtime.block_on([](app::App& app, RelayEndpoints r, async::asio::any_io_executor ex) -> async::Task<Status> {
        http::Network network;
        network.executor = ex;
        network.system_proxy_allowed = false;
        network.ca_bundle_pem = r.ca_pem;
        network.host_overrides = {http::PinnedHost{r.main_host, r.main_port, {"127.0.0.1"}},
                                  http::PinnedHost{r.backup_host, r.backup_port, {"127.0.0.1"}}};
        auto follow = api::platform_http_config(true);
        auto no_redirect = api::platform_http_config(false);
        follow.proxy = no_redirect.proxy = {};
        follow.total_timeout = no_redirect.total_timeout = http::Milliseconds(10000);
        const std::string platform = r.platform_origin.empty() ? std::string("http://127.0.0.1:1") : r.platform_origin;
        auto client = api::new_api_client(network, platform, r.main_url(), follow, no_redirect);
        if (!client) co_return fail(std::move(client).error());
        {
            auto held = co_await app.api_client.write();
            *held = std::move(*client);
        }
        {
            auto s = co_await app.settings.write();
            s->relay_base_url = r.main_url();
        }
        auto cache = co_await app.desktop_config.lock();
        co_return settings::store_published_config(*cache, test_desktop_config(r), std::nullopt);
    }(*core, relays, runtime.executor()));
    if (!ready) return nullptr;
    return core;
}

// The CLI key slot holding an imported ("external") key: the default credential.
inline Status import_external_key(async::Runtime& runtime, app::App& app, std::string_view key) {
    TRY(app::store_cli_key(app, key));
    return runtime.block_on([](app::App& a) -> async::Task<Status> {
        auto s = co_await a.settings.write();
        s->cli_key_source = "external";
        s->cli_key_issuer = s->issuer;
        s->cli_key_masked = "sk-…";
        co_return settings::save_settings(*s);
    }(app));
}

inline BindingEnv installed_clients_env(account::AccessTokenSource token) {
    BindingEnv env;
    env.token = std::move(token);
    env.detect_codex_cli = [] { return clients::Detection{true, "/usr/bin/codex", "0.177.3", {}, {}}; };
    env.detect_claude_code = [] { return clients::Detection{true, "/usr/bin/claude", "2.1.349", {}, {}}; };
    return env;
}

// The one way back the commands run (way_back), without a move back of the
// conversations: `action` is disconnect, restore_original or uninstall.
inline async::Task<Result<WayBackResult>> run_way_back_of(app::App& app, const BindingEnv& env, std::string agent,
                                                          std::string_view action, bool keep_provider_id = true) {
    WayBackEnv way;
    way.binding = env;
    // Named: g++ 12 moves a braced temporary into the coroutine's frame without its own buffer.
    WayBackRequest request{std::move(agent), std::string(action), keep_provider_id};
    co_return co_await run_way_back(app, way, std::move(request));
}

// A user signed in to the fake platform with one key (id 7), two relay lines
// over HTTPS (one test CA) accepting it, and the App loaded on a temp root
// with the user's session stored. Defined in binding_harness.cpp.
class SignedInFixture : public ::testing::Test {
protected:
    struct Setup {
        std::string root_prefix;  // the temp root is this and a random number
        std::string access_token;
        std::string key_name;
        std::vector<std::string> keys;    // both lines accept each; the first is the user's key 7
        std::vector<std::string> models;  // the lines' models, where not the fake's own
        // Runs once the environment points at the root, before the sign-in.
        std::function<void(const fs::path& root)> prepare;
    };

    explicit SignedInFixture(const Setup& setup);
    ~SignedInFixture() override;

    // Stops the runtime and lets the App go. The fixture's end does it too,
    // but a test's own members go first: a test whose members the running
    // tasks may use calls it in its own destructor.
    void stop();
    // The tools installed, with the signed-in user's access token.
    [[nodiscard]] BindingEnv clients_env() const;
    [[nodiscard]] settings::CredentialRef user_key(std::int64_t id = 7);
    std::string issuer();
    settings::Settings settings_now();

    fs::path codex_config() { return root_ / "home/.codex/config.toml"; }
    fs::path claude_settings() { return root_ / "home/.claude/settings.json"; }

    fs::path root_;
    fakes::TestPki pki_;
    fakes::FakePlatform platform_;
    fakes::FakeRelay main_;
    fakes::FakeRelay backup_;
    RelayEndpoints relays_;
    async::Runtime runtime_{2, 2};
    std::shared_ptr<app::App> app_;
};

}  // namespace kavex::agents::bindingtest
