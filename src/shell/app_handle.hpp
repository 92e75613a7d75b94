#pragma once
// The application handle that commands and background work are given: the
// host of window `main` (window, tray, events) and the system facilities.

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/shell_host.hpp"

namespace kavex::shell {

// The system's registration of this program to start when the user logs in.
struct AutostartFacility {
    std::function<Result<bool>()> is_enabled;
    std::function<Status()> enable;
    std::function<Status()> disable;
};

struct SystemFacilities {
    // Hands a checked target (an address or an absolute path) to the system's default handler.
    std::function<Status(const std::string& target)> open;
    // Shows a system notification.
    std::function<Status(std::string_view title, std::string_view body)> notify;
    AutostartFacility autostart;
};

// The desktop's own: xdg-open (or gio), the notification service and the XDG autostart entry.
SystemFacilities system_facilities();

struct AppHandle {
    // Set once the host exists, before the first command can arrive.
    ShellHost* host = nullptr;
    SystemFacilities facilities;
};

}  // namespace kavex::shell
