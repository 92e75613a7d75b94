#pragma once
// What the shell's own small commands do: open an address or a path with the
// system's default handler, and show a test notification.
//
// Only web and mail addresses (http, https, mailto) and existing local paths
// are handed on: any other text could start whatever program the desktop has
// registered for it.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace kavex::shell {

enum class OpenTargetKind { Url, Path };

inline constexpr std::string_view kTestNotificationTitle = "Kavex 助手";
inline constexpr std::string_view kTestNotificationBody = "通知功能正常";

// The text to hand to the system's handler: the address in its normal form,
// or the path as given. Refuses anything else with INTERNAL and a message.
Result<std::string> checked_open_target(OpenTargetKind kind, std::string_view text);

// Checks the text and hands it to the opener; returns once the system took the request.
Status open_with_system(const AppHandle& app, OpenTargetKind kind, std::string_view text);

Status show_test_notification(const AppHandle& app);

}  // namespace kavex::shell
