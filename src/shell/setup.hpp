#pragma once
// The setup step that turns the hidden, generically configured window `main`
// into the program's window, and the handler that keeps the program in the
// tray when the window is closed.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "shell/shell_host.hpp"

namespace kavex::shell {

// What the window needs of the settings. Read without waiting for the
// settings lock: none while a writer holds it or waits for it.
struct WindowPreferences {
    std::string theme;
    bool close_to_tray = false;
};
using PreferencesProbe = std::function<std::optional<WindowPreferences>()>;

// Work of other parts that the setup step starts, in this order; each
// returns at once and none can fail the setup.
struct SetupSteps {
    std::function<void()> connect_deep_links;
    std::function<void()> start_event_relay;
    std::function<void()> start_low_balance_watch;
    std::function<void()> start_update_check;
    std::function<void()> refresh_provider_tray;
};

// "light" and "dark" choose that theme; any other text follows the system.
Theme theme_from_setting(std::string_view theme);

// The tray icon's menu until the provider menu is first built.
TrayMenu initial_tray_menu();

// Runs once on the event loop's thread, after the host created window `main` hidden.
Status setup_desktop_shell(ShellHost& host, const PreferencesProbe& preferences, const SetupSteps& steps);

// A close request of window `main`: hide when the settings ask for the tray
// or cannot be read at once, close otherwise.
CloseAction handle_main_window_close(const PreferencesProbe& preferences);

// The chosen tray item: "show" brings the window back, "quit" ends the program.
void handle_tray_menu_item(ShellHost& host, std::string_view id);

// The program was started again: every argument but the program path is
// offered as a resource link, in order, then the window comes back.
void handle_second_instance(ShellHost& host, const std::vector<std::string>& args,
                            const std::function<void(std::string_view)>& offer_link);

// Initial size of window `main`, in physical pixels.
struct InitialGeometry {
    PixelSize min_inner;
    PixelSize inner;
    PixelSize frame;  // outer minus inner size as known or assumed
};

// None when the work area is empty or the scale factor unusable.
std::optional<InitialGeometry> initial_window_geometry(const MonitorArea& area, std::optional<PixelSize> inner,
                                                       std::optional<PixelSize> outer);

// Where the window's outer frame goes to be centred in the work area.
std::pair<std::int32_t, std::int32_t> centred_position(const MonitorArea& area, PixelSize outer);

// Sizes and centres window `main` on its monitor's work area, then shows it.
Status fit_initial_window(ShellHost& host);

// The context-menu items kept in text fields; no menu shows anywhere else.
inline constexpr std::array<std::string_view, 9> kEditMenuItems = {
    "cut", "copy", "paste", "pasteAsPlainText", "pasteAndMatchStyle", "undo", "redo", "delete", "selectAll"};

// Indices of the items to remove, last first, or none when no menu shows.
std::optional<std::vector<std::size_t>> filter_context_menu(bool editable, std::span<const std::string> item_names);

// A link the user clicked in window `main`.
struct LinkClick {
    std::string_view address;
    bool primary_button = true;
    bool target_blank = false;  // the link asks for a new window
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
};

// Whether the click goes to the system's default handler instead of the
// window: a primary-button click without Alt or Meta, on a link that asks for
// a new window or with Ctrl or Shift held, to a web page, mail address or
// telephone number.
bool opens_in_system_handler(const LinkClick& click);

}  // namespace kavex::shell
