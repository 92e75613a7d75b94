#pragma once
// The application state for the front end and changes of the user settings:
// get_snapshot, update_settings and refresh_desktop_config.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/snapshot.hpp"
#include "commands/dispatcher.hpp"
#include "core/json/codec.hpp"
#include "core/json/value.hpp"
#include "settings/settings_records.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

inline constexpr std::string_view kAutostartReadFailed = "无法读取系统开机启动状态";
inline constexpr std::string_view kAutostartUpdateFailed = "无法更新系统开机启动设置";
inline constexpr std::string_view kAutostartRestoreFailed = "系统开机启动状态恢复失败，请重新检查";
inline constexpr std::string_view kRelayNotALine = "中转地址不是本站的线路地址，请从线路列表中选择。";

// The snapshot with what the shell knows: `autostart` as the system reports
// it (the stored value when the system cannot tell) and whether the desktop
// shows the tray. Changes nothing.
async::Task<app::Snapshot> snapshot_with_shell(app::App& core, const shell::AppHandle& handle,
                                               async::asio::thread_pool& blocking);

// The keys a settings change may carry. A key of another JSON type than its
// own is ignored, as is every key of a change that is not an object.
struct SettingsPatch {
    std::optional<std::string> theme;  // "light", "dark" or "system"; any other is ignored
    std::optional<std::string> language;
    std::optional<bool> close_to_tray;
    std::optional<bool> autostart;
    std::optional<bool> notify_enabled;
    std::optional<double> threshold_usd;
    std::optional<std::string> selection_group;
    std::optional<std::string> selection_model;
    std::optional<bool> disclosure_accepted;
    std::optional<std::string> relay_base_url;
    static auto json_record() {
        using R = SettingsPatch;
        return json::record<R>(
            "SettingsPatch", json::lenient, json::field("theme", &R::theme), json::field("language", &R::language),
            json::field("close_to_tray", &R::close_to_tray), json::field("autostart", &R::autostart),
            json::field("notify_enabled", &R::notify_enabled), json::field("threshold_usd", &R::threshold_usd),
            json::field("selection_group", &R::selection_group), json::field("selection_model", &R::selection_model),
            json::field("disclosure_accepted", &R::disclosure_accepted),
            json::field("relay_base_url", &R::relay_base_url));
    }
};

SettingsPatch read_settings_patch(const json::Value& patch);

// Applies a partial change (any JSON value; only an object has keys), keeps
// the autostart registration in step, saves settings.json and applies the
// theme. After a failed save the registration and the in-memory settings are
// as before. Replies with the saved settings.
async::Task<Result<settings::Settings>> update_settings(app::App& core, const shell::AppHandle& handle,
                                                        const json::Value& patch, async::asio::thread_pool& blocking);

// Asks the platform for its published desktop configuration (forced or
// not) under the operation lock, then answers with the snapshot; the outcome
// of the refresh shows only in the snapshot's desktop_config.
async::Task<app::Snapshot> refresh_desktop_config(app::App& core, const shell::AppHandle& handle, bool force,
                                                  async::asio::thread_pool& blocking);

// quota_per_unit × usd rounded half away from zero, saturated to 64 bits; NaN gives 0.
std::int64_t threshold_raw_units(double usd, std::int64_t quota_per_unit);

// get_snapshot, update_settings and refresh_desktop_config.
void add_settings_commands(CommandBodies& bodies);

}  // namespace kavex::commands
