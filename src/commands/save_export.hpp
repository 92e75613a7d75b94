#pragma once
// Saving a text the user exports through the shell's save dialog: the
// dialog's answer, the check that the chosen target is a plain file (or
// nothing yet), and an atomic write. Blocking: it waits for the user, so it
// runs on the blocking pool, never on the runtime.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

inline constexpr std::string_view kSaveDialogClosed = "保存对话框已关闭";
inline constexpr std::string_view kSaveLocationUnusable = "无法使用所选保存位置";
inline constexpr std::string_view kSaveTargetNotAFile = "保存目标不是普通文件";

// The saved path in display form, or none when the user cancelled.
Result<std::optional<std::string>> save_through_dialog(const shell::AppHandle* app, shell::SaveDialogRequest request,
                                                       std::string_view text);

}  // namespace kavex::commands
