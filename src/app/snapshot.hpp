#pragma once
// The Snapshot: the application state the front end shows, and the other
// read-only queries on the App that several subsystems share.

#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/async/runtime.hpp"

namespace kavex::app {

struct Snapshot {
    std::string version{kAppVersion};
    settings::Settings settings;
    bool signed_in = false;
    std::optional<std::string> username;
    std::optional<std::string> account_subject;
    std::optional<std::string> display_name;
    std::string vault_backend;
    bool has_cli_key = false;
    bool key_minting_available = false;
    bool user_key_read_available = false;
    bool user_key_write_available = false;
    SiteConfig site;
    settings::DesktopConfigStatus desktop_config;
    // Whether the desktop shows the tray icon (closing the window hides it
    // there, else ends the program); none while the window cannot tell.
    // The shell fills it in.
    std::optional<bool> tray_shown;

    static auto json_record() {
        using R = Snapshot;
        return json::record<R>(
            "Snapshot", json::lenient, json::field("version", &R::version), json::field("settings", &R::settings),
            json::field("signed_in", &R::signed_in), json::field("username", &R::username),
            json::field("account_subject", &R::account_subject), json::field("display_name", &R::display_name),
            json::field("vault_backend", &R::vault_backend), json::field("has_cli_key", &R::has_cli_key),
            json::field("key_minting_available", &R::key_minting_available),
            json::field("user_key_read_available", &R::user_key_read_available),
            json::field("user_key_write_available", &R::user_key_write_available), json::field("site", &R::site),
            json::field("desktop_config", &R::desktop_config), json::field("tray_shown", &R::tray_shown));
    }
};

// Never fails, never waits for the desktop-configuration cache (a refresh may
// hold it across the network: the last stored status is shown then), never
// touches the network. Vault reads run on the blocking pool.
async::Task<Snapshot> build_snapshot(App& app, async::asio::thread_pool& blocking);
// The same from a blocking caller.
Snapshot build_snapshot_blocking(App& app);

std::string snapshot_to_json(const Snapshot& snapshot);

// The published desktop configuration that applies to the current settings.
async::Task<Result<settings::PublishedDesktopConfig>> current_desktop_config(App& app);
// The same with the backend URL it was published under.
async::Task<Result<settings::PublishedConfigPair>> current_desktop_config_pair(App& app);

// The status shown for a backend other than the cache's.
settings::DesktopConfigStatus backend_changed_status(std::string backend_url);

bool claude_models_eq(const settings::ClaudeModels& a, const settings::ClaudeModels& b);
bool desktop_config_eq(const settings::DesktopConfig& a, const settings::DesktopConfig& b);

}  // namespace kavex::app

namespace kavex::app {
// The Codex model-provider id the program takes Codex to use: the applied
// binding's, else the single provider key the agents' manifest recorded for
// the Codex config, else the site's (the compiled one once Codex was bound,
// the App's copy otherwise). A manifest that cannot be read fails.
async::Task<Result<std::string>> inspect_codex_provider_config(App& app, async::asio::thread_pool& blocking);
// The provider decided by the manifest's entries alone (none when undecided).
std::optional<std::string> provider_from_manifest(const json::Value& manifest);
}  // namespace kavex::app
