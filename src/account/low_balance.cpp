#include "account/low_balance.hpp"

#include <fmt/format.h>

#include "settings/settings_file.hpp"

namespace kavex::account {

std::chrono::seconds low_balance_interval(std::uint32_t failures) {
    switch (failures) {
        case 0: return std::chrono::seconds(300);
        case 1: return std::chrono::seconds(600);
        case 2: return std::chrono::seconds(1200);
        default: return std::chrono::seconds(1800);
    }
}

int band_rank(std::string_view band) {
    if (band == "warn") return 1;
    if (band == "critical") return 2;
    if (band == "zero") return 3;
    return 0;
}

app::NotifyEvent low_balance_notice(std::string_view language, std::string_view band, double usd) {
    const bool chinese = language.size() >= 2 && language.substr(0, 2) == "zh";
    const std::string balance = fmt::format("{:.2f}", usd);
    app::NotifyEvent e;
    e.band = std::string(band);
    if (band == "zero") {
        e.title = chinese ? "morvane 余额已用完" : "morvane balance exhausted";
        e.body = chinese ? "Codex 和 Claude Code 的请求将失败，请充值。"
                         : "Codex and Claude Code requests will fail until you top up.";
    } else if (band == "critical") {
        e.title = chinese ? "morvane 余额严重不足" : "morvane balance critically low";
        e.body = chinese ? "当前余额约 $" + balance + "，请尽快充值。" : "About $" + balance + " left.";
    } else {
        e.title = chinese ? "morvane 余额偏低" : "morvane balance low";
        e.body = chinese ? "当前余额约 $" + balance + "。" : "About $" + balance + " left.";
    }
    return e;
}

bool apply_low_balance_view(settings::Settings& settings, const AccountQuotaView& view, SystemTime now,
                            std::optional<app::NotifyEvent>& notice) {
    auto& notify = settings.notify;
    if (!notify.enabled || view.quota.unlimited) return false;
    if (view.band == "healthy") {
        const std::int64_t t = notify.threshold_raw_units;
        std::int64_t recovered = 0;
        if (__builtin_add_overflow(t, t / 5, &recovered)) recovered = t >= 0 ? INT64_MAX : INT64_MIN;
        if (view.quota.quota >= recovered && notify.last_band) {
            notify.last_band.reset();
            return true;
        }
        return false;
    }
    bool due = true;
    if (notify.last_notified_at) {
        if (auto last = parse_rfc3339(*notify.last_notified_at)) {
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last->instant);
            due = elapsed >= kNoticeRepeat;
        }
    }
    const bool worse = band_rank(view.band) > band_rank(notify.last_band.value_or(""));
    if (!worse && !due) return false;
    notify.last_band = view.band;
    notify.last_notified_at = format_rfc3339_utc(now, UtcStyle::zulu);
    notice = low_balance_notice(settings.language, view.band, view.usd);
    return true;
}

async::Task<void> check_low_balance(app::App& app, const AccountEnv& env, const LowBalanceHooks& hooks,
                                    std::uint32_t& failures) {
    const app::App& core = app;
    auto signed_in = [&core] { return app::has_stored_session(core); };
    if (!co_await on_pool(env, std::move(signed_in))) co_return;
    if (hooks.window_in_front && hooks.window_in_front()) co_return;
    auto view = co_await load_account_quota(app, env);
    if (!view) {
        if (view.error().code() == ErrorCode::RATE_LIMITED) ++failures;
        co_return;
    }
    failures = 0;
    std::optional<app::NotifyEvent> notice;
    {
        auto settings = co_await app.settings.write();
        if (apply_low_balance_view(*settings, *view, env.clock->now(), notice)) {
            const settings::Settings& to_save = *settings;
            auto save = [&to_save] { return settings::save_settings(to_save); };
            // A failed save still sends the notice; the values stay in memory.
            (void)co_await on_pool(env, std::move(save));
        }
    }
    if (notice) app::emit_app_event(app, std::move(*notice));
}

async::Task<void> watch_low_balance(app::App& app, AccountEnv env, LowBalanceHooks hooks) {
    std::uint32_t failures = 0;
    while (co_await hooks.sleep(low_balance_interval(failures))) co_await check_low_balance(app, env, hooks, failures);
}

}  // namespace kavex::account
