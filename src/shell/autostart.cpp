/*
 * Registers the program to start at login by writing, reading and deleting one desktop entry file.
 * xdg_autostart bundles three callbacks that share a way to find that file: enabling writes
 * freshly built text, disabling removes the file, and the query parses whatever is there now. No
 * state is cached, so edits made by the desktop or the user show up at the next query.
 */
#include "shell/autostart.hpp"

#include <cstdlib>

#include "core/atomic.hpp"
#include "core/paths.hpp"

namespace kavex::shell {

namespace {

constexpr std::string_view kEntryName = "kavex.desktop";
constexpr std::string_view kEntryGroup = "[Desktop Entry]";

std::filesystem::path config_home() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && *v != '\0') {
        // A relative value is ignored and the default under the home folder is used instead.
        std::filesystem::path p(v);
        if (p.is_absolute()) return p;
    }
    return home_dir() / ".config";
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

Result<std::filesystem::path> own_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(io_failure_from_code(ec));
    return exe;
}

}  // namespace

std::filesystem::path autostart_entry_path() {
    return config_home() / "autostart" / std::string(kEntryName);
}

// Two layers of escaping are applied in order, first for the quoted argument and then for the
// string value. A "$" becomes "\$" and then "\\$"; one backslash becomes two and then four.
// Swapping the passes would give different text.
std::string desktop_exec_argument(std::string_view argument) {
    // Inside double quotes, `"`, "`", "$" and "\" take a backslash; "%" would
    // start a field code.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The value of the Exec key is a string: its own escapes come on top.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            // A raw line break would end the Exec line early, so it is written as an escape.
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::string autostart_entry_text(const std::filesystem::path& executable) {
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Kavex\n";
    text += "Exec=" + desktop_exec_argument(executable.native()) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

// Reads line by line and lets the first line that switches the entry off decide, so a later
// Hidden=false does not undo an earlier Hidden=true. Text without such a line, even empty text,
// counts as enabled.
bool autostart_entry_enabled(std::string_view text) {
    bool in_entry = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Each group header switches the flag again, so keys in other groups, such as desktop
            // actions, have no effect.
            in_entry = line == kEntryGroup;
            continue;
        }
        if (!in_entry) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        // GNOME's own switch for start-up applications turns an entry off without hiding it.
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    return true;
}

AutostartFacility xdg_autostart(std::filesystem::path entry, std::filesystem::path executable) {
    auto where = [entry] { return entry.empty() ? autostart_entry_path() : entry; };
    return AutostartFacility{
        .is_enabled = [where]() -> Result<bool> {
            auto text = TRY(read_optional_file(where()));
            // A missing file must be caught here, because the parser would report empty text as
            // enabled.
            return text && autostart_entry_enabled(*text);
        },
        .enable = [where, executable]() -> Status {
            // With no executable given, the path is looked up at the moment of enabling, not when
            // the facility is built.
            std::filesystem::path exe = executable.empty() ? TRY(own_executable()) : executable;
            return atomic_write(where(), autostart_entry_text(exe), false);
        },
        .disable = [where]() -> Status { return remove_file_if_exists(where()); },
    };
}

}  // namespace kavex::shell
