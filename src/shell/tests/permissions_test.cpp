/*
 * Checks the set of operations the front end may use, then the function that judges a single call
 * against it, and last the wildcard matching on its own. The first test fixes the exact grants, so
 * widening or narrowing them has to be done here as well.
 */
#include <gtest/gtest.h>

#include <map>

#include "shell/permissions.hpp"

using namespace kavex::shell;

TEST(FrontEndPermissions, GrantsByFacility) {
    auto set = build_permission_set();
    // 123 is the sum of the table below; a new grant changes both.
    ASSERT_EQ(set.grants.size(), 123u);
    std::map<std::string, int> per_facility;
    for (const auto& g : set.grants) {
        // The facility is the part before the first dot: window.show counts under window.
        per_facility[g.operation.substr(0, g.operation.find('.'))] += 1;
        EXPECT_EQ(g.window_patterns, std::vector<std::string>{"main"}) << g.operation;
        EXPECT_TRUE(g.webview_patterns.empty());
        EXPECT_EQ(g.origin, PageOrigin::Local);
    }
    const std::map<std::string, int> want = {
        {"app", 8},  {"autostart", 3}, {"dialog", 3},    {"event", 4},  {"image", 5},    {"menu", 22}, {"notification", 16},
        {"opener", 2}, {"path", 8},    {"process", 2},   {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 33},
    };
    // Whole maps are compared, so a facility missing from the table fails as well as a wrong
    // count.
    EXPECT_EQ(per_facility, want);
    EXPECT_EQ(set.opener_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(FrontEndPermissions, ChecksEachCall) {
    auto set = build_permission_set();
    struct Case {
        const char* name;
        const char* window;
        PageOrigin origin;
        const char* url;
        bool allowed;
    };
    // Names without a dot, such as get_snapshot, are the program's own commands: they have no
    // grant, yet pass for a local page in main. Dotted names need a grant of their own, so
    // window.show passes and window.set_size does not. For opener.open_url the address must also
    // fit the opener scope, which is why file: and javascript: are refused.
    const Case cases[] = {
        {"event.listen", "main", PageOrigin::Local, "", true},
        {"event.unlisten", "main", PageOrigin::Local, "", true},
        {"get_snapshot", "main", PageOrigin::Local, "", true},
        {"migrate_restore", "main", PageOrigin::Local, "", true},
        {"get_snapshot", "main", PageOrigin::Remote, "", false},
        {"event.listen", "main", PageOrigin::Remote, "", false},
        {"event.listen", "other", PageOrigin::Local, "", false},
        {"window.show", "main", PageOrigin::Local, "", true},
        {"window.set_size", "main", PageOrigin::Local, "", false},
        {"window.set_title", "main", PageOrigin::Local, "", false},
        {"webview.set_webview_zoom", "main", PageOrigin::Local, "", false},
        {"updater.check", "main", PageOrigin::Local, "", false},
        {"updater.install", "main", PageOrigin::Local, "", false},
        {"clipboard.write_text", "main", PageOrigin::Local, "", false},
        {"deep_link.get_current", "main", PageOrigin::Local, "", false},
        {"opener.open_path", "main", PageOrigin::Local, "", false},
        {"opener.open_url", "main", PageOrigin::Local, "https://example.org/top-up", true},
        {"opener.open_url", "main", PageOrigin::Local, "http://example.org", true},
        {"opener.open_url", "main", PageOrigin::Local, "mailto:help@example.org", true},
        {"opener.open_url", "main", PageOrigin::Local, "tel:+100", true},
        {"opener.open_url", "main", PageOrigin::Local, "file:///etc/passwd", false},
        {"opener.open_url", "main", PageOrigin::Local, "kavexdesktop://v1/import", false},
        {"opener.open_url", "main", PageOrigin::Local, "javascript:alert(1)", false},
        {"no_such.thing", "main", PageOrigin::Local, "", false},
    };
    for (const auto& c : cases) {
        auto result = check_front_end_call(set, {c.name, c.window, "", c.origin, c.url});
        EXPECT_EQ(result.has_value(), c.allowed) << c.name << " " << c.url;
        if (!result) {
            // The refusal has to name the operation, so a failed call can be traced from its
            // message.
            EXPECT_NE(result.error().find(c.name), std::string::npos) << result.error();
        }
    }
}

TEST(FrontEndPermissions, WildcardPatterns) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // A star stands for any run of characters, even none, and the pattern must cover the whole
    // text. In "axxbyyc" the stars of a*b*c take "xx" and "yy"; without the final c there is no
    // match. For "*.x" the star has to reach past the first dot and take "a.b".
    const Case cases[] = {
        {"main", "main", true},   {"main", "main2", false}, {"m*", "main", true},     {"*", "", true},
        {"https://*", "https://", true}, {"https://*", "http://x", false}, {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false}, {"*.x", "a.b.x", true}, {"", "", true}, {"", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}
