#pragma once
// The application handle that commands and background work are given: the
// host of window `main` (window, tray, events) and the system facilities.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>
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

// A save dialog's question and the user's answer.
struct SaveDialogRequest {
    std::string title;
    std::string default_name;
    std::string filter_name;
    std::vector<std::string> extensions;  // without the dot
};
struct SaveDialogAnswer {
    enum class Kind { Cancelled, Chosen, NotAFile } kind = Kind::Cancelled;
    std::filesystem::path path;  // when chosen
};
// Shows the dialog (on the window's thread) and calls `answer` once, from any
// thread. An `answer` dropped without a call means the dialog went away.
using SaveDialogFacility =
    std::function<void(SaveDialogRequest request, std::function<void(SaveDialogAnswer)> answer)>;
// A folder picker with a title (no start folder, no filters), answered as a
// save dialog is: cancelled, a chosen folder, or an item that is no local path.
using FolderDialogFacility = std::function<void(std::string title, std::function<void(SaveDialogAnswer)> answer)>;

struct SystemFacilities {
    // Hands a checked target (an address or an absolute path) to the system's default handler.
    std::function<Status(const std::string& target)> open;
    // Shows a system notification.
    std::function<Status(std::string_view title, std::string_view body)> notify;
    AutostartFacility autostart;
    // Puts text on the system clipboard.
    std::function<Status(std::string_view text)> clipboard_write;
    SaveDialogFacility save_dialog;
    // One existing file to open, asked as a save dialog is (no proposed name).
    SaveDialogFacility open_dialog;
    FolderDialogFacility folder_dialog;
};

// The desktop's own: xdg-open (or gio), the notification service and the XDG autostart entry.
SystemFacilities system_facilities();

struct AppHandle {
    // Set once the host exists, before the first command can arrive.
    ShellHost* host = nullptr;
    SystemFacilities facilities;
};

}  // namespace kavex::shell
