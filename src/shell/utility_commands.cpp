/*
 * Connects requests to open something or show a notification with the platform's functions. A
 * target is checked first and only the checked form goes on to the facility stored in the app
 * handle, which tests can replace. system_facilities supplies the real ones and turns their
 * failures into internal errors.
 */
#include "shell/utility_commands.hpp"

#include <fmt/format.h>

#include "core/url.hpp"
#include "platform/file.hpp"
#include "platform/notification.hpp"
#include "platform/opener.hpp"
#include "shell/app_config.hpp"
#include "shell/autostart.hpp"

namespace kavex::shell {

Result<std::string> checked_open_target(OpenTargetKind kind, std::string_view text) {
    if (kind == OpenTargetKind::Url) {
        auto parsed = url::parse(text);
        if (!parsed) {
            return fail(ErrorCode::INTERNAL,
                        fmt::format("无法打开该地址：{}。", url::parse_error_text(parsed.error())));
        }
        const std::string& scheme = parsed->scheme();
        if (scheme != "http" && scheme != "https" && scheme != "mailto")
            return fail(ErrorCode::INTERNAL, "只能打开 http、https 或 mailto 地址。");
        return parsed->href();
    }
    // Requiring a leading slash also turns away relative names, addresses and texts such as "-n"
    // that a program could read as an option.
    if (text.empty() || text.front() != '/') return fail(ErrorCode::INTERNAL, "只能打开本机上的完整路径。");
    // The zero byte is looked for first, since a system call would read "/tmp\0/x" only as far as
    // "/tmp" and find that it exists.
    if (text.find('\0') != std::string_view::npos || !platform::stat_follow(std::string(text)))
        return fail(ErrorCode::INTERNAL, "要打开的路径不存在。");
    return std::string(text);
}

Status open_with_system(const AppHandle& app, OpenTargetKind kind, std::string_view text) {
    // A refused target returns here, before the opener is looked at, so the caller gets the reason
    // for the refusal even when no opener is set.
    auto target = TRY(checked_open_target(kind, text));
    if (!app.facilities.open) return fail(ErrorCode::INTERNAL, "no opener is available");
    return app.facilities.open(target);
}

Status show_test_notification(const AppHandle& app) {
    if (!app.facilities.notify) return fail(ErrorCode::INTERNAL, "notifications are not available");
    return app.facilities.notify(kTestNotificationTitle, kTestNotificationBody);
}

SystemFacilities system_facilities() {
    return SystemFacilities{
        .open = [](const std::string& target) -> Status {
            auto opened = platform::open_with_default_handler(target);
            if (!opened) return fail(ErrorCode::INTERNAL, std::move(opened).error());
            return {};
        },
        .notify = [](std::string_view title, std::string_view body) -> Status {
            // Created on the first notification and kept for the later ones; the language makes
            // this initialisation happen once even with several threads.
            static const platform::NotificationSender sender{std::string(kProductName), std::string(kIdentifier)};
            auto shown = platform::show_notification(sender, title, body);
            if (!shown) return fail(ErrorCode::INTERNAL, std::move(shown).error());
            return {};
        },
        .autostart = xdg_autostart(),
    };
}

}  // namespace kavex::shell
