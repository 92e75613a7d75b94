#pragma once
// The application handle that commands and background work are given: the
// host of window `main` (window, tray, events) and the system facilities.

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/shell_host.hpp"

namespace kavex::shell {

struct SystemFacilities {
    // Hands a checked target (an address or an absolute path) to the system's default handler.
    std::function<Status(const std::string& target)> open;
    // Shows a system notification.
    std::function<Status(std::string_view title, std::string_view body)> notify;
};

// The desktop's own: xdg-open (or gio) and the notification service.
SystemFacilities system_facilities();

struct AppHandle {
    // Set once the host exists, before the first command can arrive.
    ShellHost* host = nullptr;
    SystemFacilities facilities;
};

}  // namespace kavex::shell
