#pragma once
// AppEvent: what any part of the back end raises for the front end while no
// command waits for it, carried on the App's broadcast channel and written as
// the payload of the front-end event "app-event".

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "lines/probe_records.hpp"

namespace kavex::app {

struct AuthChanged {
    bool signed_in = false;
};
struct LoginFailed {
    std::string code;  // upper-case code name, "INTERNAL" when it has none
    std::string message;
};
struct InstallProgress {
    std::string stage;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};
struct QuotaUpdated {
    std::int64_t quota = 0;
    bool unlimited = false;
    std::string band;  // "healthy", "warn", "critical" or "zero"
    double usd = 0;    // written as null when not finite
};
struct NotifyEvent {
    std::string title;
    std::string body;
    std::string band;
};
struct LineSwitched {
    std::optional<std::string> from;
    std::string to;
};
struct ErrorEvent {
    std::string code;  // UpperCamelCase code name ("Io", "DiskFull")
    std::string message;
};
// A probe run's progress, as the runner reports it.
using LineProbeProgress = lines::LineProbeProgress;

using AppEvent = std::variant<AuthChanged, LoginFailed, InstallProgress, QuotaUpdated, NotifyEvent, LineSwitched,
                              ErrorEvent, LineProbeProgress>;

// "auth_changed", "login_failed", ...
std::string_view app_event_kind(const AppEvent& event) noexcept;
// {"kind": ..., members in their order; none as null}
json::Value app_event_to_value(const AppEvent& event);
std::string app_event_to_json(const AppEvent& event);

// The error variants from an error value.
LoginFailed login_failed_event(const KavexError& error);
ErrorEvent error_event(const KavexError& error);

}  // namespace kavex::app
