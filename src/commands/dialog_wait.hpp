#pragma once
// A system dialog asked from a command: shown by the host on the window's
// thread, its one answer awaited on the calling thread (a blocking-pool
// thread, never the runtime's).

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

using DialogAnswerFn = std::function<void(shell::SaveDialogAnswer)>;

// Hands `show` the callback and waits for its answer; none when every copy of
// the callback went away without one (the dialog closed without answering).
std::optional<shell::SaveDialogAnswer> wait_for_dialog(const std::function<void(DialogAnswerFn)>& show);

inline constexpr std::string_view kFolderDialogClosed = "文件夹对话框已关闭";

// The folder the user picked in a folder dialog with this title, none when
// cancelled. A dialog that ends without an answer is IO "文件夹对话框已关闭";
// a pick that is not a local path is IO `unusable`.
Result<std::optional<std::filesystem::path>> pick_folder(const shell::AppHandle* app, std::string_view title,
                                                         std::string_view unusable);

}  // namespace kavex::commands
