#include "commands/settings_commands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "app/desktop_config_refresh.hpp"
#include "core/url.hpp"
#include "settings/settings_file.hpp"
#include "shell/setup.hpp"

namespace kavex::commands {

namespace {

using settings::Settings;

Result<bool> read_autostart(const shell::AutostartFacility& facility) {
    if (!facility.is_enabled) return fail(ErrorCode::INTERNAL, "autostart is not available");
    return facility.is_enabled();
}

Status switch_autostart(const shell::AutostartFacility& facility, bool on) {
    const auto& op = on ? facility.enable : facility.disable;
    if (!op) return fail(ErrorCode::INTERNAL, "autostart is not available");
    return op();
}

void apply_patch(Settings& s, const SettingsPatch& patch) {
    if (patch.theme && (*patch.theme == "light" || *patch.theme == "dark" || *patch.theme == "system"))
        s.theme = *patch.theme;
    if (patch.language) s.language = *patch.language;
    if (patch.close_to_tray) s.close_to_tray = *patch.close_to_tray;
    if (patch.autostart) s.autostart = *patch.autostart;
    if (patch.notify_enabled) s.notify.enabled = *patch.notify_enabled;
    if (patch.threshold_usd) s.notify.threshold_raw_units = threshold_raw_units(*patch.threshold_usd, s.quota_per_unit);
    if (patch.selection_group) s.selection_group = *patch.selection_group;
    if (patch.selection_model) s.selection_model = *patch.selection_model;
    if (patch.disclosure_accepted) s.disclosure_accepted = *patch.disclosure_accepted;
    if (patch.relay_base_url) s.relay_base_url = *patch.relay_base_url;
}

void apply_theme(const shell::AppHandle& handle, const std::string& theme) {
    shell::ShellHost* host = handle.host;
    if (host == nullptr) return;
    host->post([host, t = shell::theme_from_setting(theme)] { host->set_theme(t); });
}

}  // namespace

// Each key is read on its own, so one of the wrong type leaves the others.
SettingsPatch read_settings_patch(const json::Value& patch) {
    SettingsPatch out;
    if (!patch.is_object()) return out;
    json::detail::for_each_field(json::record_desc<SettingsPatch>(), [&](const auto& f) {
        using F = typename std::remove_cvref_t<decltype(f)>::value_type;
        if (auto v = json::from_value<F>(patch[f.key])) out.*f.member = std::move(*v);
    });
    return out;
}

std::int64_t threshold_raw_units(double usd, std::int64_t quota_per_unit) {
    const double raw = std::round(usd * static_cast<double>(quota_per_unit));
    if (std::isnan(raw)) return 0;
    // 2^63 is the first double at or above the largest 64-bit integer.
    constexpr double kTop = 9223372036854775808.0;
    if (raw >= kTop) return std::numeric_limits<std::int64_t>::max();
    if (raw < -kTop) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(raw);
}

async::Task<app::Snapshot> snapshot_with_shell(app::App& core, const shell::AppHandle& handle,
                                               async::asio::thread_pool& blocking) {
    app::Snapshot snapshot = co_await app::build_snapshot(core, blocking);
    const auto& facility = handle.facilities.autostart;
    Result<bool> system = co_await async::run_blocking(blocking, [&facility] { return read_autostart(facility); });
    if (system) snapshot.settings.autostart = *system;
    if (handle.host != nullptr) snapshot.tray_shown = handle.host->tray_shown();
    co_return snapshot;
}

async::Task<Result<Settings>> update_settings(app::App& core, const shell::AppHandle& handle, const json::Value& patch,
                                              async::asio::thread_pool& blocking) {
    // A patch that is not an object changes nothing; answering ok would say it was saved.
    if (!patch.is_object())
        co_return fail(refusal_error("设置的更改必须是 JSON 对象，未保存任何设置。", RefusalReason::input_invalid));
    const SettingsPatch change = read_settings_patch(patch);
    auto operation = co_await core.operation_lock.lock();

    // Tool configuration follows relay_base_url, and keys go where it points:
    // only an address of one of the site's own lines is taken.
    if (const auto& relay = change.relay_base_url) {
        bool known = false;
        {
            auto site = co_await core.site.read();
            // "https://a.example/" is the address of line "https://a.example".
            const auto wanted = url::trim_trailing_slashes(*relay);
            known = std::any_of(site->lines.begin(), site->lines.end(), [wanted](const LineConfig& line) {
                return url::trim_trailing_slashes(line.base_url) == wanted;
            });
        }
        if (!known) co_return fail(ErrorCode::CONFIG_AMBIGUOUS, std::string(kRelayNotALine));
    }

    Settings restore;
    {
        auto current = co_await core.settings.read();
        restore = *current;
    }

    // The registration is switched before the settings change, whether or not it differs.
    const auto& facility = handle.facilities.autostart;
    std::optional<bool> registration_before;
    if (const auto& wanted = change.autostart) {
        Result<bool> before = co_await async::run_blocking(blocking, [&facility] { return read_autostart(facility); });
        if (!before) co_return fail(ErrorCode::IO, std::string(kAutostartReadFailed));
        const bool on = *wanted;
        Status switched =
            co_await async::run_blocking(blocking, [&facility, on] { return switch_autostart(facility, on); });
        if (!switched) co_return fail(ErrorCode::IO, std::string(kAutostartUpdateFailed));
        registration_before = *before;
    }

    std::optional<Settings> saved;
    std::optional<KavexError> save_error;
    {
        auto live = co_await core.settings.write();
        apply_patch(*live, change);
        const Settings& to_save = *live;
        Status written =
            co_await async::run_blocking(blocking, [&to_save] { return settings::save_settings(to_save); });
        if (written)
            saved = *live;
        else
            save_error = std::move(written).error();
    }

    if (saved) {
        apply_theme(handle, saved->theme);
        co_return std::move(*saved);
    }

    if (registration_before) {
        const bool on = *registration_before;
        Status restored =
            co_await async::run_blocking(blocking, [&facility, on] { return switch_autostart(facility, on); });
        if (!restored) save_error->with_param("autostart_restore_error", json::Value(kAutostartRestoreFailed));
    }
    {
        auto live = co_await core.settings.write();
        *live = std::move(restore);
    }
    co_return std::unexpected(std::move(*save_error));
}

async::Task<app::Snapshot> refresh_desktop_config(app::App& core, const shell::AppHandle& handle, bool force,
                                                  async::asio::thread_pool& blocking) {
    {
        auto operation = co_await core.operation_lock.lock();
        // The outcome is recorded in the App's status view, which the snapshot shows.
        auto refreshed = co_await app::refresh_published_desktop_config(core, force, &blocking);
        (void)refreshed;
    }
    co_return co_await snapshot_with_shell(core, handle, blocking);
}

void add_settings_commands(CommandBodies& bodies) {
    bodies.add_task_result("get_snapshot", [](const CommandCall& call) -> async::Task<Result<app::Snapshot>> {
        co_return co_await snapshot_with_shell(*call.states.core, *call.states.app, call.runtime.blocking_pool());
    });
    bodies.add_task_result("update_settings", [](const CommandCall& call) -> async::Task<Result<Settings>> {
        co_return co_await update_settings(*call.states.core, *call.states.app, call.args.raw("patch"),
                                           call.runtime.blocking_pool());
    });
    bodies.add_task_result("refresh_desktop_config", [](const CommandCall& call) -> async::Task<Result<app::Snapshot>> {
        co_return co_await refresh_desktop_config(*call.states.core, *call.states.app,
                                                  call.args.opt_bool("force").value_or(false),
                                                  call.runtime.blocking_pool());
    });
}

}  // namespace kavex::commands
