#pragma once
// Start at login through an XDG autostart entry: the program is registered
// while its entry exists and is not hidden.

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"

namespace kavex::shell {

// $XDG_CONFIG_HOME/autostart/kavex.desktop (an absolute XDG_CONFIG_HOME only),
// else ~/.config/autostart/kavex.desktop.
std::filesystem::path autostart_entry_path();

// One argument of an Exec line: quoted, with the characters that are special
// inside quotes escaped, "%" doubled, and the escapes of a string value applied.
std::string desktop_exec_argument(std::string_view argument);

// The entry that starts `executable` without arguments.
std::string autostart_entry_text(const std::filesystem::path& executable);

// False for a missing entry or one with Hidden=true or X-GNOME-Autostart-enabled=false
// in its [Desktop Entry] group.
bool autostart_entry_enabled(std::string_view text);

// The facility over the entry at `entry` (resolved on every call when empty)
// that starts `executable` (this program's own file when empty).
AutostartFacility xdg_autostart(std::filesystem::path entry = {}, std::filesystem::path executable = {});

}  // namespace kavex::shell
