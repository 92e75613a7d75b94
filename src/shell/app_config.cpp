#include "shell/app_config.hpp"

#include <charconv>

#include "shell/build_config.hpp"

namespace kavex::shell {

namespace {

bool numeric_identifier(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

bool dot_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        bool all_digits = true;
        for (char c : part) {
            bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!alnum) return false;
            if (c < '0' || c > '9') all_digits = false;
        }
        if (numeric_without_leading_zero && all_digits && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!dot_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!dot_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!numeric_identifier(text.substr(0, d1), v.major) ||
        !numeric_identifier(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !numeric_identifier(text.substr(d2 + 1), v.patch)) {
        return std::nullopt;
    }
    return v;
}

const WindowConfig* ApplicationContext::window(std::string_view label) const {
    for (const auto& w : config.windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

namespace {

WindowConfig main_window() {
    WindowConfig w;
    w.label = std::string(kMainWindowLabel);
    w.page = "index.html";
    w.title = "Kavex 助手";
    w.inner_size = {960, 640};
    w.min_inner_size = {768, 600};
    return w;
}

SecurityConfig security() {
    SecurityConfig s;
    s.csp = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        // The asset scheme is inert: nothing is registered for it.
        {"img-src", {"'self'", "data:", "kavex-asset:"}},
        {"connect-src", {"'self'", "kavex-ipc:", "http://kavex-ipc.localhost"}},
    };
    return s;
}

json::Value facility_settings() {
    json::Object deep_link;
    deep_link.insert_or_assign("desktop", json::Object{{"schemes", json::Array{json::Value(kDeepLinkScheme)}}});
    json::Object updater;
    updater.insert_or_assign("pubkey", json::Value(KAVEX_UPDATE_PUBKEY));
    updater.insert_or_assign("endpoints", json::Array{json::Value(KAVEX_UPDATE_ENDPOINT)});
    updater.insert_or_assign("windows", json::Object{{"installMode", json::Value("passive")}});
    json::Object all;
    all.insert_or_assign("deep-link", std::move(deep_link));
    all.insert_or_assign("updater", std::move(updater));
    return json::Value(std::move(all));
}

}  // namespace

Result<ApplicationContext> build_application_context(const AssetTable& assets) {
    auto version = parse_semver(kVersionText);
    if (!version) return fail(ErrorCode::INTERNAL, "the compiled-in version is not a semantic version");

    ApplicationContext ctx;
    ctx.config.product_name = std::string(kProductName);
    ctx.config.version = std::string(kVersionText);
    ctx.config.identifier = std::string(kIdentifier);
    ctx.config.windows.push_back(main_window());
    ctx.config.security = security();
    ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                               "icons/icon.ico"};
    ctx.config.facilities = facility_settings();

    ctx.package.name = std::string(kProductName);
    ctx.package.version = *version;
    ctx.package.package_name = std::string(kPackageName);

    ctx.permissions = build_permission_set();
    for (const auto& grant : ctx.permissions.grants) {
        for (const auto& pattern : grant.window_patterns) {
            if (pattern.empty()) return fail(ErrorCode::INTERNAL, "empty window pattern in the permission set");
        }
    }
    ctx.assets = AssetStore(assets);
    return ctx;
}

}  // namespace kavex::shell
