#include "commands/provider_tray.hpp"

#include <spdlog/spdlog.h>

#include "account/platform_binding.hpp"
#include "core/text.hpp"
#include "providers/client_bindings.hpp"
#include "providers/dsh_library.hpp"
#include "providers/local_providers.hpp"
#include "proxy/config.hpp"
#include "shell/app_handle.hpp"
#include "shell/setup.hpp"

namespace kavex::commands {

namespace {

struct Group {
    std::string_view client;
    std::string_view text;
};
constexpr Group kGroups[] = {{"codex", "Codex"}, {"claude", "Claude Code"}, {"gemini", "Gemini CLI"},
                             {"opencode", "OpenCode"}};

std::string_view mode_word(std::string_view mode) {
    if (mode == "stack") return "聚合";
    if (mode == "route") return "路由";
    return "直连";
}

std::string_view mode_suffix(std::string_view status) {
    if (status == "changed") return " · 外部配置有变更";
    if (status == "pending") return " · 修改待应用";
    if (status == "stopped") return " · 代理未运行";
    return "";
}

std::string_view state_suffix(std::string_view state) {
    if (state == "changed") return "（配置有变更）";
    if (state == "pending") return "（待应用修改）";
    return "";
}

// As much of a name as a menu line shows: a menu item holds no tooltip for
// the rest, and a longer line would widen the menu past the screen.
constexpr std::size_t kMenuNameChars = 40;

// The menu shows "&" only when it is written twice.
std::string menu_text(std::string_view name) {
    const std::string shown =
        utf8_length(name) > kMenuNameChars ? take_chars(name, kMenuNameChars - 1) + "\u2026" : std::string(name);
    std::string out;
    for (char c : shown) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

shell::TrayMenuItem item(std::string id, std::string text, bool enabled = true) {
    shell::TrayMenuItem i;
    i.id = std::move(id);
    i.text = std::move(text);
    i.enabled = enabled;
    return i;
}

async::Task<std::map<std::string, providers::ClientModeStatus>> read_modes(const providers::ConnectionModes& modes) {
    std::map<std::string, providers::ClientModeStatus> found;
    if (!modes.view) co_return found;
    for (std::string client : {"codex", "claude"}) {
        // Made before it is awaited: the call's argument does not live across the suspension.
        auto viewing = modes.view(client);
        auto status = co_await std::move(viewing);
        if (status) found.emplace(client, std::move(*status));
    }
    co_return found;
}

// Whether a route of the saved proxy configuration names the provider.
Result<bool> proxy_routes_name(std::string_view provider_id) {
    auto config = TRY(proxy::load_local_proxy_config());
    for (const auto& [client, ids] : config.routes)
        if (std::find(ids.begin(), ids.end(), provider_id) != ids.end()) return true;
    return false;
}

}  // namespace

ProviderCall provider_call(const ManagedStates& states, async::Runtime& runtime) {
    const auto services = states.tray ? states.tray->services : std::make_shared<const ProviderServices>();
    ProviderCall call;
    call.adapters = std::make_shared<providers::ClientAdapters>();
    agents::ToolSwitchEnv tools = services->tool_switch;
    tools.blocking = &runtime.blocking_pool();
    call.adapters->tool = agents::tool_provider_adapter(std::move(tools));
    call.adapters->bound = providers::bound_client_adapter(runtime.blocking_pool());
    if (states.core)
        call.adapters->local_provider_client =
            providers::further_client_adapter(states.core->vault, runtime.blocking_pool());
    call.adapters->dsh = providers::dsh_provider_adapter(states.core, runtime.blocking_pool());
    call.env.providers = providers::ProviderEnv{call.adapters.get(), &runtime.blocking_pool(), proxy_routes_name};
    call.env.check_binding = [core = states.core, tokens = services->tokens](const settings::LocalProvider& provider) {
        return account::validate_platform_binding(*core, provider, tokens(core));
    };
    if (services->modes) call.env.modes = services->modes(states, runtime);
    return call;
}

ProviderMenu build_provider_menu(const Result<std::vector<providers::ProviderImportView>>& views,
                                 const std::map<std::string, providers::ClientModeStatus>& modes) {
    ProviderMenu built;
    built.menu.tooltip = "Kavex Desktop";
    built.menu.items.push_back(item("show", "打开 Kavex 助手"));
    if (!views) {
        built.menu.items.push_back(item("", "服务商不可读取，请打开主界面", false));
    } else {
        for (const Group& group : kGroups) {
            shell::TrayMenuItem submenu = item("", std::string(group.text));
            auto mode = modes.find(std::string(group.client));
            const providers::ClientModeStatus* status = mode == modes.end() ? nullptr : &mode->second;
            if (status) {
                std::string line = "当前" + std::string(mode_word(status->mode)) + "模式" +
                                   std::string(mode_suffix(status->status));
                submenu.submenu.push_back(item("", std::move(line), false));
            }
            bool any = false;
            for (const auto& view : *views) {
                if (view.profile.agent != group.client) continue;
                any = true;
                const bool is_default = status && status->default_provider == view.profile.id;
                const std::string& state = is_default ? status->status : view.status;
                std::string text = menu_text(view.profile.name);
                if (is_default && status->mode != "direct")
                    text += status->mode == "stack" ? "（聚合默认，点击直连）" : "（路由默认，点击直连）";
                text += state_suffix(state);
                const bool checked = state == "active";
                const bool leaves_mode = checked && is_default && status->mode != "direct";
                shell::TrayMenuItem entry = item("provider:" + view.profile.id, std::move(text),
                                                 view.key_present && (!checked || leaves_mode));
                entry.checked = checked;
                built.targets.insert_or_assign(
                    entry.id, TraySwitchTarget{view.profile.id, view.profile.revision, view.config_fingerprint});
                submenu.submenu.push_back(std::move(entry));
            }
            if (!any) submenu.submenu.push_back(item("", "尚未保存服务商", false));
            built.menu.items.push_back(std::move(submenu));
        }
    }
    shell::TrayMenuItem separator;
    separator.separator = true;
    built.menu.items.push_back(std::move(separator));
    built.menu.items.push_back(item("refresh-providers", "刷新服务商状态"));
    built.menu.items.push_back(item("quit", "退出"));
    return built;
}

void refresh_provider_tray(const ManagedStates& states, async::Runtime& runtime) {
    if (!states.core || !states.tray) return;
    runtime.spawn(rebuild_provider_menu(states, runtime), "provider tray rebuild");
}

async::Task<void> rebuild_provider_menu(ManagedStates states, async::Runtime& runtime) {
    auto held = co_await states.tray->rebuild_lock.lock();
    ProviderCall call = provider_call(states, runtime);
    auto views = co_await providers::collect_tray_provider_states(*states.core, call.env.providers);
    auto modes = co_await read_modes(call.env.modes);
    ProviderMenu built = build_provider_menu(views, modes);
    shell::ShellHost* host = states.app ? states.app->host : nullptr;
    if (!host) co_return;
    std::lock_guard targets(states.tray->targets_mutex);
    host->post([host, menu = std::move(built.menu)]() mutable { host->set_tray_menu(std::move(menu)); });
    states.tray->menu_targets = std::move(built.targets);
}

void handle_tray_menu_event(const ManagedStates& states, async::Runtime& runtime, std::string_view id) {
    if (id == "show" || id == "quit") {
        if (shell::ShellHost* host = states.app ? states.app->host : nullptr) shell::handle_tray_menu_item(*host, id);
        return;
    }
    if (!states.tray) return;
    if (id == "refresh-providers") {
        refresh_provider_tray(states, runtime);
        return;
    }
    if (!id.starts_with("provider:")) return;
    std::optional<TraySwitchTarget> target;
    {
        std::lock_guard held(states.tray->targets_mutex);
        auto it = states.tray->menu_targets.find(std::string(id));
        if (it != states.tray->menu_targets.end()) target = it->second;
    }
    if (!target) return;
    if (states.tray->switching.exchange(true)) return;  // a click during a running switch is ignored
    runtime.spawn(switch_provider_from_tray(states, runtime, std::move(*target)), "provider tray switch");
}

async::Task<void> switch_provider_from_tray(ManagedStates states, async::Runtime& runtime, TraySwitchTarget target) {
    ProviderCall call = provider_call(states, runtime);
    // A named request, not a braced temporary inside the awaited call: g++ 12
    // destroys such a temporary twice.
    providers::SwitchProvider request{target.id, target.revision, target.config_fingerprint};
    auto switching = providers::switch_client_provider(*states.core, call.env, std::move(request));
    auto switched = co_await std::move(switching);
    if (!switched) spdlog::info("the tray's provider switch did not happen");
    if (shell::ShellHost* host = states.app ? states.app->host : nullptr) {
        host->emit("provider-tray-result", json::Value(switched ? kTraySwitched : kTrayNotSwitched));
        host->emit("local-providers-changed", json::Value());
        if (!switched)
            host->post([host] {
                host->show_window();
                host->focus_window();
            });
    }
    co_await rebuild_provider_menu(states, runtime);
    states.tray->switching = false;
}

}  // namespace kavex::commands
