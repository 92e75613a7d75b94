#pragma once
// System notifications through the desktop's notification service.

#include <expected>
#include <string>
#include <string_view>

namespace kavex::platform {

struct NotificationSender {
    std::string app_name;       // shown as the sender
    std::string desktop_entry;  // the program's desktop entry, for its icon
};

// Shows one notification; the failure is the service's own description (for
// example when no notification service runs).
std::expected<void, std::string> show_notification(const NotificationSender& sender, std::string_view title,
                                                   std::string_view body);

}  // namespace kavex::platform
