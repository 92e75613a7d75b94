/*
 * Prepares the desktop shell at start and answers later window, tray, second-start, context-menu
 * and link events. setup_desktop_shell configures the web view and theme before fit_initial_window
 * sizes, centres and shows the window, then runs the optional start steps and sets the tray menu.
 * Sizes are worked out in logical pixels and handed to the host in physical ones. The functions
 * keep no state of their own and act through the host and callbacks they are given.
 */
#include "shell/setup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace kavex::shell {

namespace {

constexpr double kWorkAreaShare = 0.85;
constexpr double kMaxPreferredWidth = 1120, kMaxPreferredHeight = 780;
constexpr double kMinWidth = 768, kMinHeight = 600;
constexpr double kMaxMargin = 32;
constexpr double kFrameAllowanceWidth = 16, kFrameAllowanceHeight = 40;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// NaN fails the first test and becomes 0. Both bounds are needed because casting a double outside
// the target's range is undefined.
std::uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(kU32Max)) return static_cast<std::uint32_t>(kU32Max);
    return static_cast<std::uint32_t>(v);
}

std::uint32_t floor_at_least_one(double v) { return std::max<std::uint32_t>(1, clamp_u32(std::floor(v))); }

// One axis in logical pixels: the minimum and the preferred inner size.
std::pair<double, double> fit_axis(double area, double frame, double scale, double min_size, double max_preferred) {
    // Area and frame arrive in physical pixels. An area of 1920 with frame 16 at scale 1 leaves
    // 1840 after margins and gives {768, 1120} for the width; an area of 800 leaves 720, below the
    // usual minimum, and gives {720, 720}.
    double a = area / scale;
    double room = a - frame / scale;
    // The margin shrinks on tiny areas so that one pixel remains: a room of 41 gets a margin of
    // 20, not 32.
    double margin = std::clamp((room - 1) * 0.5, 0.0, kMaxMargin);
    room = std::max(room - 2 * margin, 1.0);
    double min = std::min(room, min_size);
    double target = std::min(a * kWorkAreaShare, max_preferred);
    // The minimum may raise the target above its share of the area, but the room left has the last
    // word.
    target = std::min(std::max(target, min), room);
    return {min, target};
}

std::int32_t centre_axis(std::int32_t origin, std::uint32_t area, std::uint32_t outer) {
    // Signed 64-bit arithmetic lets the offset go negative, so a window larger than the area
    // overhangs both sides evenly. An area of 1920 and a window of 1136 give 392.
    std::int64_t offset = (static_cast<std::int64_t>(area) - static_cast<std::int64_t>(outer)) / 2;
    return static_cast<std::int32_t>(static_cast<std::int64_t>(origin) + offset);
}

}  // namespace

// Any unknown text falls back to the system theme.
Theme theme_from_setting(std::string_view theme) {
    if (theme == "light") return Theme::Light;
    if (theme == "dark") return Theme::Dark;
    return Theme::System;
}

// The ids "show" and "quit" are the ones handle_tray_menu_item compares against, so both places
// must change together.
TrayMenu initial_tray_menu() {
    return TrayMenu{"Kavex Desktop", {TrayMenuItem{"show", "打开 Kavex 助手"}, TrayMenuItem{"quit", "退出"}}};
}

std::optional<InitialGeometry> initial_window_geometry(const MonitorArea& area, std::optional<PixelSize> inner,
                                                       std::optional<PixelSize> outer) {
    const double s = area.scale;
    PixelSize frame;
    if (inner && outer) {
        // Guards the unsigned subtraction, which would wrap if the outer size were the smaller
        // one.
        frame.width = outer->width > inner->width ? outer->width - inner->width : 0;
        frame.height = outer->height > inner->height ? outer->height - inner->height : 0;
    } else {
        // Without both measured sizes an assumed frame is scaled to physical pixels: 16 by 40 at
        // scale 1.5 becomes 24 by 60.
        frame.width = clamp_u32(kFrameAllowanceWidth * s);
        frame.height = clamp_u32(kFrameAllowanceHeight * s);
    }
    // Must come before fit_axis, which divides by the scale.
    if (area.width == 0 || area.height == 0 || !std::isfinite(s) || s <= 0) return std::nullopt;
    auto [min_w, target_w] = fit_axis(area.width, frame.width, s, kMinWidth, kMaxPreferredWidth);
    auto [min_h, target_h] = fit_axis(area.height, frame.height, s, kMinHeight, kMaxPreferredHeight);
    return InitialGeometry{
        .min_inner = {floor_at_least_one(min_w * s), floor_at_least_one(min_h * s)},
        .inner = {floor_at_least_one(target_w * s), floor_at_least_one(target_h * s)},
        .frame = frame,
    };
}

std::pair<std::int32_t, std::int32_t> centred_position(const MonitorArea& area, PixelSize outer) {
    return {centre_axis(area.x, area.width, outer.width), centre_axis(area.y, area.height, outer.height)};
}

// Sizing is best effort: without a monitor, usable geometry or a willing host, the window is still
// shown and the result is success.
Status fit_initial_window(ShellHost& host) {
    auto monitor = host.current_monitor();
    if (!monitor) monitor = host.primary_monitor();
    if (monitor) {
        auto geometry = initial_window_geometry(*monitor, host.window_inner_size(), host.window_outer_size());
        if (geometry) {
            auto sized = [&]() -> bool {
                if (!host.set_window_min_inner_size(geometry->min_inner)) return false;
                if (!host.set_window_inner_size(geometry->inner)) return false;
                // Asked again after resizing, since centring needs the new outer size. If the host
                // cannot tell, inner size plus frame stands in, summed in 64 bits and capped.
                auto outer = host.window_outer_size();
                if (!outer) {
                    outer = PixelSize{
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(
                            std::uint64_t{geometry->inner.width} + geometry->frame.width, kU32Max)),
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(
                            std::uint64_t{geometry->inner.height} + geometry->frame.height, kU32Max))};
                }
                auto [x, y] = centred_position(*monitor, *outer);
                return host.set_window_position(x, y);
            }();
            if (!sized) spdlog::warn("Initial window sizing unavailable; showing configured window");
        }
    }
    host.show_window();
    return {};
}

Status setup_desktop_shell(ShellHost& host, const PreferencesProbe& preferences, const SetupSteps& steps) {
    host.configure_webview();
    // With no probe or no stored preferences the host's theme is left untouched.
    if (auto prefs = preferences ? preferences() : std::nullopt) host.set_theme(theme_from_setting(prefs->theme));
    TRY(fit_initial_window(host));
    for (const auto* step : {&steps.connect_deep_links, &steps.start_event_relay, &steps.start_low_balance_watch,
                             &steps.start_update_check}) {
        // An empty step is skipped; the others run in the order listed.
        if (*step) (*step)();
    }
    host.set_tray_menu(initial_tray_menu());
    if (steps.refresh_provider_tray) steps.refresh_provider_tray();
    return {};
}

CloseAction handle_main_window_close(const PreferencesProbe& preferences) {
    auto prefs = preferences ? preferences() : std::nullopt;
    // Only preferences that were read and turn close_to_tray off close the window; missing ones
    // mean hide.
    if (prefs && !prefs->close_to_tray) return CloseAction::Close;
    return CloseAction::Hide;
}

void handle_tray_menu_item(ShellHost& host, std::string_view id) {
    if (id == "show") {
        host.show_window();
        host.unminimize_window();
        host.focus_window();
    } else if (id == "quit") {
        host.quit(0);
    }
}

void handle_second_instance(ShellHost& host, const std::vector<std::string>& args,
                            const std::function<void(std::string_view)>& offer_link) {
    if (offer_link) {
        // Starts at 1 to pass over the program path. Every other argument is offered unfiltered,
        // so telling links apart is left to the callback.
        for (std::size_t i = 1; i < args.size(); ++i) offer_link(args[i]);
    }
    host.show_window();
    host.unminimize_window();
    host.focus_window();
}

// No value means the menu is not filtered, either because the target is not editable or because no
// allowed item would remain. An empty list means every item stays.
std::optional<std::vector<std::size_t>> filter_context_menu(bool editable, std::span<const std::string> item_names) {
    if (!editable) return std::nullopt;
    std::vector<std::size_t> removed;
    std::size_t kept = 0;
    // Walks backwards so that indices come out in descending order, for example {3, 1}; removing
    // items in that order does not shift the ones still to go.
    for (std::size_t i = item_names.size(); i-- > 0;) {
        bool allowed = std::find(kEditMenuItems.begin(), kEditMenuItems.end(), item_names[i]) != kEditMenuItems.end();
        if (allowed) ++kept;
        else removed.push_back(i);
    }
    if (kept == 0) return std::nullopt;
    return removed;
}

bool opens_in_system_handler(const LinkClick& click) {
    if (!click.primary_button || click.alt || click.meta) return false;
    // A plain click qualifies only when the link targets a new window; otherwise Ctrl or Shift
    // must be held.
    if (!click.target_blank && !click.ctrl && !click.shift) return false;
    auto colon = click.address.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(click.address.substr(0, colon));
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace kavex::shell
