#pragma once
// The tray's provider menu: every saved provider of Codex, Claude Code,
// Gemini CLI and OpenCode with its state, a click switching the client to
// it. The menu is built as plain data (build_provider_menu); the host only
// draws it. Rebuilds never overlap, and one tray switch runs at a time.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/local_provider_tools.hpp"
#include "commands/connection_mode_commands.hpp"
#include "commands/states.hpp"
#include "commands/user_key_commands.hpp"
#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/http/types.hpp"
#include "providers/switch.hpp"
#include "shell/shell_host.hpp"

namespace kavex::commands {

inline constexpr std::string_view kTraySwitched = "本地服务商已切换，请在客户端中启动新会话。";
inline constexpr std::string_view kTrayNotSwitched = "服务商未切换。请打开接入配置检查配置变化或凭据后重试。";

// How the provider commands and the tray reach what lies outside the App.
struct ProviderServices {
    AccessTokens tokens = session_access_token;
    // The network of balance queries; none: the runtime's executor and the system's trust roots.
    std::function<http::Network(async::Runtime&)> balance_network;
    // The Codex and Claude Code switch (its blocking pool is the runtime's).
    agents::ToolSwitchEnv tool_switch;
    // Connection modes of Codex and Claude Code; none: the tools are switched directly.
    std::function<providers::ConnectionModes(const ManagedStates&, async::Runtime&)> modes = connection_modes_of;
};

// What a provider item of the menu now shown stands for.
struct TraySwitchTarget {
    std::string id;
    std::string revision;
    std::string config_fingerprint;
    friend bool operator==(const TraySwitchTarget&, const TraySwitchTarget&) = default;
};

struct ProviderTray {
    std::mutex targets_mutex;
    std::map<std::string, TraySwitchTarget> menu_targets;
    async::AsyncMutex rebuild_lock;
    std::atomic<bool> switching{false};
    std::shared_ptr<const ProviderServices> services = std::make_shared<ProviderServices>();
};

// One provider operation's environment; it keeps the client families alive.
struct ProviderCall {
    std::shared_ptr<providers::ClientAdapters> adapters;
    providers::SwitchEnv env;
};
ProviderCall provider_call(const ManagedStates& states, async::Runtime& runtime);

struct ProviderMenu {
    shell::TrayMenu menu;
    std::map<std::string, TraySwitchTarget> targets;
};
// The menu for the views (or the failure to read them) and the connection
// modes of Codex and Claude Code that could be read.
ProviderMenu build_provider_menu(const Result<std::vector<providers::ProviderImportView>>& views,
                                 const std::map<std::string, providers::ClientModeStatus>& modes);

// Starts a rebuild of the menu and returns at once.
void refresh_provider_tray(const ManagedStates& states, async::Runtime& runtime);
async::Task<void> rebuild_provider_menu(ManagedStates states, async::Runtime& runtime);
// The tray menu's handler: "show" and "quit" as the shell handles them,
// "refresh-providers" rebuilds, "provider:..." switches; any other id does nothing.
void handle_tray_menu_event(const ManagedStates& states, async::Runtime& runtime, std::string_view id);
// The switch a provider item started.
async::Task<void> switch_provider_from_tray(ManagedStates states, async::Runtime& runtime, TraySwitchTarget target);

}  // namespace kavex::commands
