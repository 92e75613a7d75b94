#include "platform/notification.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace kavex::platform {

std::expected<void, std::string> show_notification(const NotificationSender& sender, std::string_view title,
                                                   std::string_view body) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!notify_is_initted() && !notify_init(sender.app_name.c_str()))
        return std::unexpected(std::string("the notification service cannot be initialised"));
    std::string title_text(title);
    std::string body_text(body);
    NotifyNotification* n = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
    if (n == nullptr) return std::unexpected(std::string("the notification cannot be created"));
    if (!sender.desktop_entry.empty())
        notify_notification_set_hint_string(n, "desktop-entry", sender.desktop_entry.c_str());
    GError* error = nullptr;
    gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
        std::string text = error != nullptr && error->message != nullptr ? error->message
                                                                         : "the notification could not be shown";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

}  // namespace kavex::platform
