#pragma once
// A world of its own for the connection-mode tests, their crash helper and
// the browser test's server: temp home, Codex home, Claude folder, data
// folder and vault file; the user's providers for Codex and Claude Code
// saved in settings.json with their keys in the vault; the local proxy's
// configuration on a port of its own; and the App loaded over all of it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/connection_modes.hpp"
#include "app/app.hpp"
#include "binding_harness.hpp"
#include "core/async/runtime.hpp"
#include "core/paths.hpp"
#include "core/vault.hpp"
#include "official/endpoints.hpp"
#include "proxy/config.hpp"
#include "proxy/state.hpp"
#include "settings/settings_file.hpp"

namespace kavex::agents::modetest {

namespace fs = std::filesystem;
using bindingtest::file_text;
using bindingtest::plant_file;
using bindingtest::point_env_at;

inline constexpr std::string_view kTestProxyToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

inline std::string provider_key(std::string_view id) { return "sk-provider-" + std::string(id) + "-0123456789abcdef"; }

inline settings::LocalProvider mode_provider(std::string id, std::string agent, std::string base_url,
                                             std::string model) {
    settings::LocalProvider p;
    p.id = std::move(id);
    p.revision = "r1";
    p.agent = std::move(agent);
    p.name = "服务商 " + p.id;
    p.base_url = std::move(base_url);
    p.model = std::move(model);
    p.masked_key = "sk-pro…cdef";
    p.vault_handle = "local-provider-" + p.id;
    return p;
}

// The providers every world starts with: two for Codex, two for Claude Code,
// all answered by the fake model provider at `base_url`.
inline std::vector<settings::LocalProvider> standard_providers(const std::string& base_url) {
    return {mode_provider("cx1", "codex", base_url, "gpt-test"), mode_provider("cx2", "codex", base_url, "gpt-second"),
            mode_provider("cl1", "claude", base_url, "claude-test"),
            mode_provider("cl2", "claude", base_url, "claude-second")};
}

// Writes the world's settings, vault entries and proxy configuration under
// `root` (the environment must already point at it). Settings with the
// providers; the proxy configuration on `port`.
inline Status plant_world(const std::vector<settings::LocalProvider>& providers, std::uint16_t port) {
    settings::Settings s = settings::default_settings_from_site();
    for (const auto& p : providers) s.local_providers.insert_or_assign(p.id, p);
    TRY(settings::save_settings(s));
    Vault vault = open_vault(nullptr, data_dir());
    for (const auto& p : providers) TRY(vault_put(vault, p.vault_handle, provider_key(p.id)));
    // A fixed access token, so that what a route writes is the same in every world.
    TRY(vault_put(vault, proxy::kAccessTokenEntry, kTestProxyToken));
    proxy::LocalProxyConfig config = proxy::default_local_proxy_config();
    config.port = port;
    fs::create_directories(proxy::local_proxy_dir());
    return proxy::save_local_proxy_config(proxy::local_proxy_config_path(), config);
}

// `clear_client_leftovers`: the start's sweep of the clients' folders, as the program runs it.
inline std::shared_ptr<app::App> load_mode_app(std::function<void()> clear_client_leftovers = {}) {
    app::LoadEnv env;
    env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
    env.clear_client_leftovers = std::move(clear_client_leftovers);
    auto loaded = app::App::load(env);
    return loaded ? *loaded : nullptr;
}

// Builds the proxy's state from the App's saved providers and vault, with
// the official accounts `official` gives (none: there are none) at `endpoints`.
inline proxy::PrepareState test_prepare(std::shared_ptr<app::App> app, boost::asio::any_io_executor executor,
                                        std::function<Result<proxy::ProviderTable>()> official = {},
                                        official::OfficialEndpoints endpoints = {}) {
    return [app, executor, official, endpoints](
               proxy::LocalProxyConfig config) -> async::Task<Result<std::shared_ptr<proxy::ProxyState>>> {
        proxy::StartInputs in;
        {
            auto s = co_await app->settings.read();
            in.local_providers = proxy::ProviderTable(s->local_providers.begin(), s->local_providers.end());
        }
        in.official_providers = official;
        in.official_endpoints = endpoints;
        in.vault = app->vault;
        in.network = http::Network{executor};
        in.network.system_proxy_allowed = false;
        in.usage_dir = proxy::local_proxy_dir();
        co_return proxy::start_proxy_server(std::move(in), std::move(config));
    };
}

// The env of the tests: everything on the calling task, no stored environment.
inline ModeEnv test_mode_env(std::shared_ptr<app::App> app, async::Runtime& runtime) {
    ModeEnv env;
    env.proxy_runtime = proxy::ProxyRuntime{runtime.executor(), nullptr};
    env.prepare = test_prepare(std::move(app), runtime.executor());
    env.environment = [] { return std::vector<binding::StoredEnvironment>{}; };
    return env;
}

// The files a client's connection touches, as they stand.
struct ClientFiles {
    std::optional<std::string> codex_config, codex_auth, claude_settings, claude_config, catalog, proxy_config, settings;
    friend bool operator==(const ClientFiles&, const ClientFiles&) = default;
};

inline ClientFiles snapshot_files() {
    return {file_text(codex_config_path()),
            file_text(codex_auth_path()),
            file_text(claude_settings_path()),
            file_text(claude_config_dir() / "config.json"),
            file_text(binding::connection_catalog_path("codex")),
            file_text(proxy::local_proxy_config_path()),
            file_text(settings_path())};
}

// Hand-written client files, as a user may have them before any mode.
inline void plant_user_files() {
    plant_file(codex_config_path(),
               "# my codex settings\nmodel = \"gpt-mine\"\nmodel_provider = \"openai\"\n\n[profiles.work]\nmodel = \"o3\"\n");
    plant_file(codex_auth_path(), "{\n  \"OPENAI_API_KEY\": \"sk-user-own-openai-key-000\",\n  \"tokens\": null\n}\n");
    plant_file(claude_settings_path(),
               "{\n  \"env\": {\n    \"KEEP\": \"1\"\n  },\n  \"modelPicker\": {\n    \"options\": []\n  }\n}\n");
}

}  // namespace kavex::agents::modetest
