#pragma once
// The application context: the compiled-in description of the program that the
// shell receives once at start-up. Nothing in it is read from disk and nothing
// changes while the program runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/build_version.hpp"
#include "core/error.hpp"
#include "core/semver.hpp"
#include "core/json/value.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace kavex::shell {

inline constexpr std::string_view kProductName = "Kavex Desktop";
inline constexpr std::string_view kVersionText = kBuildVersion;
inline constexpr std::string_view kIdentifier = "com.morvane.desktop";
inline constexpr std::string_view kPackageName = "kavex-desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDeepLinkScheme = "kavexdesktop";

using kavex::SemVer;
using kavex::parse_semver;

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct WindowConfig {
    std::string label;
    bool create_at_start = true;
    std::string page;  // key of the embedded page
    std::string title;
    Size inner_size;
    Size min_inner_size;
    std::optional<Size> max_inner_size;
    bool centered = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = false;  // the setup step sizes and shows it
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool drag_drop_handled_by_shell = true;
    bool zoom_hotkeys = false;
    bool devtools = false;
    bool browser_extensions = false;
    bool incognito = false;
    bool javascript = true;
    bool use_https_scheme = false;
    bool autofill = true;
};

// One directive of the content security policy with its sources, in order.
struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

struct SecurityConfig {
    std::vector<CspDirective> csp;
    bool freeze_prototype = false;
    bool shell_may_modify_csp = true;
    bool isolation_pattern = false;
};

struct ApplicationConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::vector<std::string> bundle_icons;
    // One member per configured facility ("deep-link", "updater").
    json::Value facilities;
    bool global_api_object = false;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct ApplicationContext {
    ApplicationConfig config;
    PackageInfo package;
    PermissionSet permissions;
    AssetStore assets;

    [[nodiscard]] const WindowConfig* window(std::string_view label) const;
};

// Builds the context around the embedded asset table. Fails only if a
// compiled-in value does not parse, which start-up treats as fatal.
Result<ApplicationContext> build_application_context(const AssetTable& assets);

}  // namespace kavex::shell
