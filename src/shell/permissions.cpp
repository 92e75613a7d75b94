/*
 * Turns a fixed table of facility operations into a permission set and decides front-end calls
 * against such a set. build_permission_set copies the table into grants, which decide a call, and
 * into a catalogue, which only chooses the wording of a refusal. check_front_end_call takes names
 * without a dot on the page's origin alone; dotted names also need a grant whose window or
 * web-view pattern matches, and opener.open_url needs a URL within the opener scope as well. No
 * state is kept here, since the caller passes the set to each check.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

namespace kavex::shell {

namespace {

// One row of the table below. The views point at string literals and own nothing;
// build_permission_set makes the owned copies.
struct FacilityGrants {
    std::string_view facility;
    std::initializer_list<std::string_view> granted;
    // These names reach the catalogue but not the grants, so calling one is answered with "not
    // granted to window" instead of "no such operation".
    std::initializer_list<std::string_view> refused;  // defined by the facility, never granted
};

// The granted operations per facility, and the ones the facility defines that
// the front end may not call.
const std::initializer_list<FacilityGrants> kFacilities = {
    {"app",
     {"name", "version", "identifier", "shell_version", "installer_kind", "supports_multiple_windows",
      "register_listener", "remove_listener"},
     {"show", "hide", "default_window_icon", "set_app_theme", "fetch_data_store_identifiers",
      "remove_data_store", "set_dock_visibility"}},
    {"autostart", {"enable", "disable", "is_enabled"}, {}},
    {"dialog", {"message", "open", "save"}, {}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
    {"image", {"from_bytes", "from_path", "from_rgba", "rgba", "size"}, {}},
    {"menu",
     {"new", "create_default", "get", "append", "prepend", "insert", "remove", "remove_at", "items", "popup",
      "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon",
      "set_as_app_menu", "set_as_window_menu", "set_as_help_menu", "set_as_windows_menu"},
     {}},
    {"notification",
     {"notify", "batch", "cancel", "cancel_all", "get_pending", "get_active", "remove_active",
      "is_permission_granted", "permission_state", "request_permission", "create_channel", "delete_channel",
      "list_channels", "register_action_types", "register_listener", "remove_listener"},
     {}},
    {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}, {}},
    {"process", {"exit", "restart"}, {}},
    {"resources", {"close"}, {}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
     {}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
     {"create_webview", "create_webview_window", "set_webview_size", "set_webview_position", "set_webview_focus",
      "set_webview_zoom", "set_webview_background_color", "print", "reparent", "clear_all_browsing_data",
      "webview_close", "webview_hide", "webview_show"}},
    {"window",
     {"get_all_windows", "inner_position", "outer_position", "inner_size", "outer_size", "scale_factor",
      "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "title", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
      "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
      "activity_name", "scene_identifier", "show", "hide", "close", "minimize", "set_focus",
      "internal_toggle_maximize"},
     {"set_size", "set_position", "set_title", "maximize", "unmaximize", "set_fullscreen", "set_always_on_top",
      "set_decorations", "center", "start_dragging", "create", "destroy", "set_icon", "set_badge_count",
      "set_progress_bar", "set_cursor_icon", "set_effects"}},
    // Facilities with nothing granted to the front end.
    {"updater", {}, {"check", "download", "install", "download_and_install"}},
    {"clipboard", {}, {"read_text", "write_text", "read_image", "write_image", "write_html", "clear"}},
    {"deep_link", {}, {"get_current", "register", "unregister", "is_registered"}},
};

}  // namespace

// Each granted operation becomes its own grant, while granted and refused names together form the
// facility's catalogue entry. The "opener" row, for example, gives two grants and a catalogue
// entry of three operations.
PermissionSet build_permission_set() {
    PermissionSet set;
    for (const auto& facility : kFacilities) {
        FacilityCatalogue entry{std::string(facility.facility), {}};
        for (auto op : facility.granted) {
            // "main" holds no star and so matches that label alone. The web-view list is empty and
            // matches nothing, which leaves the window label to decide.
            set.grants.push_back(Grant{fmt::format("{}.{}", facility.facility, op), {"main"}, {}, PageOrigin::Local});
            entry.operations.emplace_back(op);
        }
        for (auto op : facility.refused) entry.operations.emplace_back(op);
        set.catalogue.push_back(std::move(entry));
    }
    set.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return set;
}

// A dot at any position counts. check_front_end_call relies on this when it later splits the name
// without testing for a missing dot.
bool is_facility_operation(std::string_view name) noexcept { return name.find('.') != std::string_view::npos; }

// `star` is the place of the latest '*' and `mark` the text position up to which that star has
// swallowed. With "*ab" on "aab", the first 'a' matches, 'b' fails against the second 'a', the
// star takes one byte, and "ab" then matches to the end.
bool wildcard_match(std::string_view pattern, std::string_view text) noexcept {
    // Greedy matching with one backtrack point, linear in practice.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // Tested before plain equality, so that a '*' standing in the text cannot use up the
        // pattern's star as an ordinary byte.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more byte and the pattern resumes just
            // behind it. Earlier stars need no retry, because a later start for them could not
            // match more.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here and trailing stars have matched nothing, so any pattern left over
    // means the text was too short.
    return p == pattern.size();
}

// The tests run from origin to grant to opener scope, and the first that fails supplies the
// refusal text.
std::expected<void, std::string> check_front_end_call(const PermissionSet& permissions, const FrontEndCall& call) {
    if (!is_facility_operation(call.name)) {
        // Neither the window label nor the catalogue is consulted for a plain command, so an
        // unknown name passes here too.
        if (call.origin == PageOrigin::Local) return {};
        return std::unexpected(fmt::format("command {} not allowed: the page is not served by the program", call.name));
    }
    if (call.origin != PageOrigin::Local) {
        return std::unexpected(fmt::format("{} not allowed: the page is not served by the program", call.name));
    }
    auto granted = std::find_if(permissions.grants.begin(), permissions.grants.end(), [&](const Grant& g) {
        // Only local calls get this far, so the origin test skips any grant marked Remote.
        if (g.operation != call.name || g.origin != call.origin) return false;
        bool window = std::any_of(g.window_patterns.begin(), g.window_patterns.end(),
                                  [&](const std::string& p) { return wildcard_match(p, call.window_label); });
        bool webview = std::any_of(g.webview_patterns.begin(), g.webview_patterns.end(),
                                   [&](const std::string& p) { return wildcard_match(p, call.webview_label); });
        // One matching label is enough, either the window's or the web view's.
        return window || webview;
    });
    // The call is already refused at this point; the catalogue lookup only picks the message.
    if (granted == permissions.grants.end()) {
        auto dot = call.name.find('.');
        // The name is split at its first dot: "window.show" gives "window" and "show", and "a.b.c"
        // would give "a" and "b.c".
        auto facility = call.name.substr(0, dot);
        auto op = call.name.substr(dot + 1);
        bool known = std::any_of(permissions.catalogue.begin(), permissions.catalogue.end(), [&](const auto& c) {
            return c.facility == facility &&
                   std::find(c.operations.begin(), c.operations.end(), op) != c.operations.end();
        });
        if (!known) return std::unexpected(fmt::format("{} not allowed: no such operation", call.name));
        return std::unexpected(fmt::format("{} not allowed: not granted to window `{}`", call.name, call.window_label));
    }
    // The grant covers the operation, not its target, so the URL is checked separately. With the
    // patterns of build_permission_set an empty URL is refused, as each of them demands a scheme.
    if (call.name == "opener.open_url") {
        bool in_scope = std::any_of(permissions.opener_scope.begin(), permissions.opener_scope.end(),
                                    [&](const std::string& p) { return wildcard_match(p, call.opener_url); });
        if (!in_scope) return std::unexpected(fmt::format("{} not allowed: the URL is outside the opener scope", call.name));
    }
    return {};
}

}  // namespace kavex::shell
