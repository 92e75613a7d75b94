/*
 * Builds the compiled-in description of the program: window, security policy, facility settings,
 * package data, permissions and assets, gathered into one context. build_application_context
 * parses the version first, then fills the context from the small helper functions and checks the
 * permission set. The updater section written here is what the updater later reads its key and
 * endpoints from.
 */
#include "shell/app_config.hpp"

#include "core/site_config.hpp"
#include "shell/build_config.hpp"

namespace kavex::shell {

// Compares labels exactly and returns the first match, or nullptr. The pointer refers into
// config.windows, so it is good only while this context lives and that vector is left unchanged.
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

// The release document lives on the site the compiled site configuration names,
// unless the build names another feed.
std::string update_endpoint() {
    std::string configured = KAVEX_UPDATE_ENDPOINT;
    if (!configured.empty()) return configured;
    std::string site = site_config().web_url;
    while (!site.empty() && site.back() == '/') site.pop_back();
    // The loop above strips every trailing slash, so a web_url ending in two of them still gives a
    // single slash at the join. The double-brace fields stay literal here; the updater fills them
    // in before each request.
    return site + "/kavex-desktop/updater/{{target}}/{{arch}}.json";
}

json::Value facility_settings() {
    json::Object deep_link;
    deep_link.insert_or_assign("desktop", json::Object{{"schemes", json::Array{json::Value(kDeepLinkScheme)}}});
    json::Object updater;
    updater.insert_or_assign("pubkey", json::Value(KAVEX_UPDATE_PUBKEY));
    updater.insert_or_assign("endpoints", json::Array{json::Value(update_endpoint())});
    updater.insert_or_assign("windows", json::Object{{"installMode", json::Value("passive")}});
    json::Object all;
    all.insert_or_assign("deep-link", std::move(deep_link));
    all.insert_or_assign("updater", std::move(updater));
    return json::Value(std::move(all));
}

}  // namespace

Result<ApplicationContext> build_application_context(const AssetTable& assets) {
    // Parsed before anything else is built, because the package version below dereferences this
    // result.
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
            // One empty pattern fails the whole context instead of dropping just that grant.
            if (pattern.empty()) return fail(ErrorCode::INTERNAL, "empty window pattern in the permission set");
        }
    }
    ctx.assets = AssetStore(assets);
    return ctx;
}

}  // namespace kavex::shell
