/*
 * Checks the configuration compiled into the program against literal values, then the version
 * parser against a table of accepted and refused texts. The first test passes an empty asset
 * table, since none of the values it reads depend on assets. Whoever changes a product setting,
 * such as a window size, has to change it here as well.
 */
#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "shell/app_config.hpp"

using namespace kavex;
using namespace kavex::shell;

TEST(ApplicationContext, HoldsTheCompiledInValues) {
    auto ctx = build_application_context(AssetTable{});
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->config.product_name, "Kavex Desktop");
    EXPECT_EQ(ctx->config.version, "1.2.7");
    EXPECT_EQ(ctx->config.identifier, "com.morvane.desktop");
    EXPECT_EQ(ctx->package.name, "Kavex Desktop");
    EXPECT_EQ(ctx->package.package_name, "kavex-desktop");
    EXPECT_EQ(ctx->package.version, (SemVer{1, 2, 7, "", ""}));

    ASSERT_EQ(ctx->config.windows.size(), 1u);
    const WindowConfig* main = ctx->window("main");
    // Ends the test on a null pointer, which the checks below would otherwise dereference.
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(ctx->window("other"), nullptr);
    EXPECT_EQ(main->title, "Kavex 助手");
    EXPECT_EQ(main->page, "index.html");
    EXPECT_EQ(main->inner_size, (Size{960, 640}));
    EXPECT_EQ(main->min_inner_size, (Size{768, 600}));
    EXPECT_FALSE(main->max_inner_size.has_value());
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(main->centered);
    EXPECT_FALSE(main->devtools);
    EXPECT_FALSE(main->zoom_hotkeys);
    EXPECT_TRUE(main->drag_drop_handled_by_shell);

    std::vector<std::string> names;
    for (const auto& d : ctx->config.security.csp) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "connect-src"}));
    // The indices follow the order of names checked above: 2 is style-src and 3 is img-src, so
    // reordering the policy breaks these lines too.
    EXPECT_EQ(ctx->config.security.csp[2].sources, (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(ctx->config.security.csp[3].sources[1], "data:");

    EXPECT_EQ(ctx->config.bundle_icons.front(), "icons/32x32.png");
    EXPECT_EQ(ctx->config.bundle_icons.size(), 5u);
    const json::Value& f = ctx->config.facilities;
    EXPECT_EQ(json::compact_text(f["deep-link"]), R"({"desktop":{"schemes":["kavexdesktop"]}})");
    EXPECT_EQ(f["updater"]["windows"]["installMode"].as_str(), "passive");
    ASSERT_TRUE(f["updater"]["endpoints"].is_array());
    // Only the end of the address is compared, and target and arch must still be unfilled
    // placeholders.
    EXPECT_TRUE(f["updater"]["endpoints"].at(0)->as_str().ends_with("/kavex-desktop/updater/{{target}}/{{arch}}.json"));
    EXPECT_TRUE(f["updater"]["pubkey"].is_string());
}

TEST(ApplicationContext, SemanticVersions) {
    struct Case {
        const char* text;
        std::optional<SemVer> want;
    };
    // Leading zeros divide the cases: 01.2.3 and the numeric pre-release 01 are refused, but build
    // metadata 001 is accepted and kept as text.
    const Case cases[] = {
        {"1.2.7", SemVer{1, 2, 7, "", ""}},
        {"0.0.0", SemVer{0, 0, 0, "", ""}},
        {"1.2.3-beta.1+build.5", SemVer{1, 2, 3, "beta.1", "build.5"}},
        {"1.2.3+001", SemVer{1, 2, 3, "", "001"}},
        {"1.2", std::nullopt},
        {"01.2.3", std::nullopt},
        {"1.2.3-01", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2.3-a..b", std::nullopt},
        {"1.2.x", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text), c.want) << c.text;
}
