#pragma once
// The low-balance watcher: every few minutes while a session is stored and
// the window is not in front of the user, it loads the account's quota view
// and raises a notice when the band got worse than the one last reported, or
// when a notice is due again after 12 hours. What it remembers lives in the
// settings' notify record, so a restart neither repeats nor forgets a notice.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "account/quota.hpp"
#include "app/events.hpp"
#include "settings/settings_records.hpp"

namespace kavex::account {

inline constexpr std::chrono::seconds kNoticeRepeat{43200};

// 300 s, then 600, 1200 and from the third counted failure on 1800 s.
std::chrono::seconds low_balance_interval(std::uint32_t failures);
// "warn" 1, "critical" 2, "zero" 3, anything else 0.
int band_rank(std::string_view band);
// The notice's title and body in the settings' language ("zh…" Chinese, else English).
app::NotifyEvent low_balance_notice(std::string_view language, std::string_view band, double usd);

// Steps on the notify record after a successful fetch; true when the record
// changed (and is to be saved). A notice to send comes back in `notice`.
bool apply_low_balance_view(settings::Settings& settings, const AccountQuotaView& view, SystemTime now,
                            std::optional<app::NotifyEvent>& notice);

struct LowBalanceHooks {
    // Sleeps for the interval; false ends the watcher (the process is ending).
    std::function<async::Task<bool>(std::chrono::seconds)> sleep;
    // Window `main` exists, is visible and has the focus; a failed question is a no.
    std::function<bool()> window_in_front;
};

// One round after the sleep: nothing while signed out or while the window is
// in front; a RATE_LIMITED fetch counts as a failure, other failures keep the
// count, a success resets it.
async::Task<void> check_low_balance(app::App& app, const AccountEnv& env, const LowBalanceHooks& hooks,
                                    std::uint32_t& failures);
// Runs until the sleep hook says to stop.
async::Task<void> watch_low_balance(app::App& app, AccountEnv env, LowBalanceHooks hooks);

}  // namespace kavex::account
