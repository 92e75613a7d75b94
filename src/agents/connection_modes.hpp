#pragma once
// Connection modes of Codex and Claude Code: the client's own files point
// either at one of the user's providers directly ("direct") or at the local
// proxy, which forwards to an ordered list of providers ("route").
//
// A change is planned without writing anything (the preview shows the plan),
// then committed: every file it touches is copied into a backup folder with a
// ledger, and the client files, the proxy configuration and settings.json are
// written in one journaled transaction while the proxy's manager is locked,
// so that the running proxy changes with the files, and with them the record
// of what the mode set in each (agents/mode_writes.hpp). A restore puts the
// files of the first backup back the same way; a way back keeps what the
// user changed in them since. The copies hold the clients' keys:
// only the first backup stays while the mode does, and it goes with the
// mode's restore; the start drops those a kill left (codex/way_back.hpp).
//
// Lock order: the App's operation lock, then the proxy Manager's lock (which
// covers the transaction); the settings lock only to copy or replace them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "app/app.hpp"
#include "binding/client_config_files.hpp"
#include "binding/command_records.hpp"
#include "binding/connection_mode_files.hpp"
#include "core/async/runtime.hpp"
#include "core/secret.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "proxy/config.hpp"
#include "proxy/manager.hpp"
#include "settings/settings_records.hpp"

namespace kavex::agents {

inline constexpr std::string_view kModePreviewWarning = "此操作仅配置连接，不发起付费对话；客户端可能需要重启。";
inline constexpr std::string_view kModeProviderId = "kavex_local";

// What the connection-mode operations need besides the App and the proxy's
// manager; the defaults are the real ones where there is one.
struct ModeEnv {
    boost::asio::thread_pool* blocking = nullptr;  // file and vault work; none: on the task
    const Clock* clock = &real_clock();
    // Serves a started proxy and runs the commit step.
    proxy::ProxyRuntime proxy_runtime;
    // Builds a proxy state for a configuration (start_proxy_server with the App's inputs).
    proxy::PrepareState prepare;
    // The platform check of a provider that carries a platform binding; none: refused.
    std::function<async::Task<Status>(const settings::LocalProvider&)> validate_binding;
    // The signed-in official accounts the proxy can use (those with a chosen
    // model) as provider entries by id: a route may name them beside the
    // saved providers. None: no account is offered.
    std::function<async::Task<Result<proxy::ProviderTable>>()> official_providers;
    binding::EnvironmentStores environment = binding::system_environment_stores;
    // Tests: told each step of a commit or restore as it is reached.
    std::function<void(std::string_view step)> step;
};

struct ConnectionModePlan {
    settings::Settings settings;  // with the client's new mode and agent state
    proxy::LocalProxyConfig proxy_config;
    std::vector<ConfigChange> changes;  // the client's files, the catalog, the proxy configuration last
    std::vector<json::Value> models;
    SecretString key;  // what the client files carry
    std::string vault_handle;
};

// ---- fingerprints of what the user was shown

// [port, the client's route or null, the client's model table or null].
std::string fingerprint_route_selection(const proxy::LocalProxyConfig& config, std::string_view client);
// [the saved providers, the connection modes, the whole proxy configuration].
Result<std::string> fingerprint_proxy_setup(const settings::Settings& settings, const proxy::LocalProxyConfig& config);

// ---- view and guard

// Whether the tool's files still carry the binding saved for it ("claude"
// is looked up as "claude_code"); the mismatch refusal when not.
async::Task<Status> inspect_tool_connection_state(app::App& app, const ModeEnv& env, std::string tool);
// True when the client's saved mode was undone or altered from outside.
async::Task<bool> detect_mode_conflict(app::App& app, const ModeEnv& env, std::string client,
                                       settings::ConnectionMode saved, std::string current_fingerprint);
async::Task<Result<binding::ConnectionModeStatus>> build_connection_mode_view(app::App& app,
                                                                               proxy::Manager& manager,
                                                                               const ModeEnv& env,
                                                                               std::string client);

// ---- plan, preview, commit, restore

// The caller holds the App's operation lock.
async::Task<Result<ConnectionModePlan>> apply_connection_mode_plan(app::App& app, const ModeEnv& env,
                                                                  binding::ConnectionModeRequest request);
// Under the operation lock: the plan as the user is shown it (no secret).
async::Task<Result<binding::ConnectionModePreview>> preview_connection_mode(app::App& app, const ModeEnv& env,
                                                                           binding::ConnectionModeRequest request);
// Plans and commits a mode, starting, updating in place or stopping the proxy with the files.
async::Task<Result<binding::ConnectionModeStatus>> ensure_route_mode_proxy(app::App& app, proxy::Manager& manager,
                                                                           const ModeEnv& env,
                                                                           binding::ConnectionModeRequest request);
// Puts back the client's files from before its first mode, whole (a change
// of the user's since is confirmed first: `accept_conflicts`), and drops the
// mode with its records.
async::Task<Result<binding::ConnectionModeStatus>> restore_from_mode_backup(app::App& app, proxy::Manager& manager,
                                                                            const ModeEnv& env,
                                                                            binding::ConnectionModeRequest request);

// ---- the modes' part of a way back (the caller holds the operation lock)

// "Codex" or "Claude Code": the client a mode manages, as the user reads it.
std::string_view mode_client_label(std::string_view client);

// Whether the mode of each client that one manages can be taken back (its
// first backup read and proven): the refusal says which and why, what the
// user can do, and that nothing was changed. What the modes' way back would
// leave in the files it writes (their texts and the permissions given back).
async::Task<Result<binding::PlannedFiles>> check_modes_way_back(app::App& app, const ModeEnv& env,
                                                                std::vector<std::string> clients);
// Takes the client's mode back, whatever its files hold now: each gets its
// copy from before the mode while it holds what the mode last wrote; one
// changed since keeps the change, and only what the mode set there is taken
// back (agents/mode_writes.hpp). True when a mode managed it.
async::Task<Result<bool>> take_mode_back(app::App& app, proxy::Manager& manager, const ModeEnv& env,
                                         std::string client);

// ---- leaving every mode when Codex switches to its official login

struct CodexProxySwitch {
    std::string config_text;                 // config.toml as the switch writes it
    std::optional<std::string> config_before;  // config.toml as the caller read it (none: missing)
    std::optional<std::string> auth_before;    // auth.json as the caller read it
    // The Codex processes running now (their names); any refuses the commit.
    std::function<std::vector<std::string>()> codex_processes;
};

// Takes Codex out of its connection mode and the proxy's routes, committing
// config.toml, the proxy configuration and settings.json together after a
// backup; the running proxy takes the new configuration or stops.
async::Task<Status> prepare_codex_proxy_switch(app::App& app, proxy::Manager& manager, const ModeEnv& env,
                                               CodexProxySwitch request);

}  // namespace kavex::agents
