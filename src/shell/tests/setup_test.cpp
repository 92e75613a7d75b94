/*
 * Checks the shell's window, tray, menu and link rules against a fake host that records what was
 * requested of it. The geometry tests feed a monitor and window sizes in and read back the
 * requested minimum, size and position. The setup test runs the whole start sequence, and the
 * remaining tests cover closing, tray items, the context menu and link clicks. A preferences probe
 * that returns nullopt stands for settings that are locked at that moment.
 */
#include <gtest/gtest.h>

#include "shell/fake_host.hpp"
#include "shell/setup.hpp"

using namespace kavex;
using namespace kavex::shell;

namespace {

// One monitor with the sizes known beforehand, followed by the requests expected from them. The
// expected values are physical pixels, and a missing frame means that the code has to assume one.
struct GeometryRow {
    const char* what;
    MonitorArea area;
    std::optional<PixelSize> inner;
    std::optional<PixelSize> frame;
    PixelSize min_inner;
    PixelSize inner_set;
    std::pair<std::int32_t, std::int32_t> position;
};

// Sets only the window's own monitor and leaves the primary one empty, so a row can't pass by
// falling back to it.
FakeGeometry with(MonitorArea area, std::optional<PixelSize> inner, std::optional<PixelSize> frame) {
    FakeGeometry g;
    g.current_monitor = area;
    g.inner = inner;
    g.frame = frame;
    return g;
}

}  // namespace

TEST(InitialWindow, SizedInLogicalPixelsRequestedInPhysicalAndCentred) {
    // The position centres the window together with its frame inside the work area. In the first
    // row x is (1920 - 1120 - 16) / 2 = 392, and y is (1080 - 780 - 39) / 2 = 130.5, cut to 130.
    // The rows without a frame fit an assumed one of 16 by 40 logical pixels: at scale 1.5 that is
    // 24 by 60, so x is 1920 + (2880 - 1680 - 24) / 2 = 2508. In the last row y is (20 - 1 - 40) /
    // 2 = -10.5, cut towards zero to -10.
    const GeometryRow rows[] = {
        {"full HD with a known frame", {0, 0, 1920, 1080, 1.0}, PixelSize{960, 640}, PixelSize{16, 39},
         {768, 600}, {1120, 780}, {392, 130}},
        {"short screen, frame assumed", {0, 0, 1366, 728, 1.0}, std::nullopt, std::nullopt,
         {768, 600}, {1120, 618}, {115, 35}},
        {"small screen lowers the minimum", {0, 0, 800, 600, 1.0}, std::nullopt, std::nullopt,
         {720, 496}, {720, 496}, {32, 32}},
        {"scale 1.5 on a second monitor", {1920, -200, 2880, 1620, 1.5}, std::nullopt, std::nullopt,
         {1152, 900}, {1680, 1170}, {2508, -5}},
        {"tiny area keeps one pixel", {0, 0, 20, 20, 1.0}, std::nullopt, std::nullopt, {1, 1}, {1, 1}, {1, -10}},
    };
    for (const auto& r : rows) {
        FakeHost host(HostCallbacks{});
        host.set_geometry(with(r.area, r.inner, r.frame));
        ASSERT_TRUE(fit_initial_window(host));
        auto g = host.geometry();
        EXPECT_EQ(g.min_inner, r.min_inner) << r.what;
        // The fake's inner size now holds the requested value, no longer the one given in the row.
        EXPECT_EQ(g.inner, r.inner_set) << r.what;
        EXPECT_EQ(g.position, r.position) << r.what;
        EXPECT_TRUE(host.window_state().visible) << r.what;
    }
}

// Geometry that can't be used must not keep the window hidden: fitting still succeeds and shows
// it, with no minimum or position recorded.
TEST(InitialWindow, ShownAsConfiguredWhenNothingUsableIsKnown) {
    struct Row {
        const char* what;
        FakeGeometry geometry;
    };
    FakeGeometry primary_only;
    primary_only.primary_monitor = MonitorArea{0, 0, 1920, 1080, 1.0};
    FakeGeometry refusing = with({0, 0, 1920, 1080, 1.0}, std::nullopt, std::nullopt);
    // Here the monitor is usable but the host turns the requests down, which must not count as a
    // failed start.
    refusing.refuse_requests = true;
    const Row rows[] = {
        {"no monitor at all", FakeGeometry{}},
        {"empty work area", with({0, 0, 0, 1080, 1.0}, std::nullopt, std::nullopt)},
        {"scale not finite", with({0, 0, 1920, 1080, std::numeric_limits<double>::infinity()}, std::nullopt,
                                  std::nullopt)},
        {"scale zero", with({0, 0, 1920, 1080, 0.0}, std::nullopt, std::nullopt)},
        {"requests refused", refusing},
    };
    for (const auto& r : rows) {
        FakeHost host(HostCallbacks{});
        host.set_geometry(r.geometry);
        ASSERT_TRUE(fit_initial_window(host));
        EXPECT_FALSE(host.geometry().min_inner.has_value()) << r.what;
        EXPECT_FALSE(host.geometry().position.has_value()) << r.what;
        EXPECT_TRUE(host.window_state().visible) << r.what;
    }
    // Without the window's monitor the primary one serves.
    FakeHost host(HostCallbacks{});
    // Only the primary monitor is set, and the result is the same 1120 by 780 as for a full HD
    // monitor under the window.
    host.set_geometry(primary_only);
    ASSERT_TRUE(fit_initial_window(host));
    EXPECT_EQ(host.geometry().inner, (PixelSize{1120, 780}));
}

TEST(SetupStep, ConfiguresThemesSizesShowsAndStartsTheLaterStepsInOrder) {
    std::vector<std::string> order;
    // Each step only notes its name, so the vector shows both that a step ran and when.
    SetupSteps steps{
        .connect_deep_links = [&] { order.push_back("deep links"); },
        .start_event_relay = [&] { order.push_back("event relay"); },
        .start_low_balance_watch = [&] { order.push_back("watcher"); },
        .start_update_check = [&] { order.push_back("update check"); },
        .refresh_provider_tray = [&] { order.push_back("provider tray"); },
    };
    struct Row {
        std::optional<WindowPreferences> prefs;
        Theme theme;
    };
    // Theme names are compared with their case, so "Dark" is not "dark" and falls back to the
    // system theme.
    const Row rows[] = {
        {WindowPreferences{"dark", false}, Theme::Dark},
        {WindowPreferences{"light", false}, Theme::Light},
        {WindowPreferences{"Dark", false}, Theme::System},
        {WindowPreferences{"system", false}, Theme::System},
        {std::nullopt, Theme::Light},  // the lock is busy: the theme stays as it was
    };
    for (const auto& r : rows) {
        FakeHost host(HostCallbacks{});
        // Starts from a theme other than System, so the row without preferences shows that nothing
        // was changed.
        host.set_theme(Theme::Light);
        host.set_geometry(with({0, 0, 1920, 1080, 1.0}, std::nullopt, std::nullopt));
        // The steps are shared by all rows and keep appending to this vector, so it has to be
        // emptied before each run.
        order.clear();
        ASSERT_TRUE(setup_desktop_shell(host, [&] { return r.prefs; }, steps));
        EXPECT_EQ(host.theme(), r.theme);
        EXPECT_EQ(host.webview_configurations(), 1);
        EXPECT_TRUE(host.window_state().visible);
        EXPECT_EQ(host.geometry().inner, (PixelSize{1120, 780}));
        // The whole vector is compared, so a step that is missing, repeated or moved fails the
        // test.
        EXPECT_EQ(order, (std::vector<std::string>{"deep links", "event relay", "watcher", "update check",
                                                   "provider tray"}));
        auto tray = host.tray_menu();
        ASSERT_TRUE(tray.has_value());
        EXPECT_EQ(tray->tooltip, "Kavex Desktop");
        ASSERT_EQ(tray->items.size(), 2u);
        // These ids are the strings that handle_tray_menu_item acts on, so they have to change
        // together with it.
        EXPECT_EQ(tray->items[0].id, "show");
        EXPECT_EQ(tray->items[0].text, "打开 Kavex 助手");
        EXPECT_EQ(tray->items[1].id, "quit");
        EXPECT_EQ(tray->items[1].text, "退出");
    }
}

// Closing ends the program only when the preferences could be read and don't ask for the tray.
// When they can't be read, hiding is chosen, since it can still be undone.
TEST(MainWindowClose, HidesForTheTrayOrWhileTheSettingsAreBusy) {
    struct Row {
        std::optional<WindowPreferences> prefs;
        CloseAction action;
    };
    const Row rows[] = {
        {WindowPreferences{"system", false}, CloseAction::Close},
        {WindowPreferences{"system", true}, CloseAction::Hide},
        {std::nullopt, CloseAction::Hide},
    };
    for (const auto& r : rows) {
        PreferencesProbe probe = [&] { return r.prefs; };
        // The callback holds the probe by reference, and the probe holds the row, so both must
        // live as long as the host does.
        FakeHost host(HostCallbacks{.on_close_requested = [&] { return handle_main_window_close(probe); }});
        host.show_window();
        host.request_close();
        // With Close the fake leaves the window visible and sets a quit status instead. With Hide
        // it is the other way round.
        EXPECT_EQ(host.window_state().visible, r.action == CloseAction::Hide ? false : true);
        EXPECT_EQ(host.quit_status().has_value(), r.action == CloseAction::Close);
    }
}

TEST(TrayItems, ShowBringsTheWindowBackAndQuitEndsTheLoop) {
    FakeHost host(HostCallbacks{});
    // Leaves the window both minimized and hidden, so that "show" has to undo the two states and
    // bring the focus back as well.
    host.show_window();
    host.minimize_window();
    host.hide_window();
    handle_tray_menu_item(host, "show");
    auto state = host.window_state();
    EXPECT_TRUE(state.visible && state.focused && !state.minimized);
    // An id that is not known is ignored and must not end the loop.
    handle_tray_menu_item(host, "unknown");
    EXPECT_FALSE(host.quit_status().has_value());
    handle_tray_menu_item(host, "quit");
    // Compares an optional with 0, so this holds only when a status is set and it is zero.
    EXPECT_EQ(host.quit_status(), 0);
}

TEST(ContextMenu, OnlyEditItemsInsideTextFields) {
    // Of the eight items cut, copy, paste and selectAll stay. The result lists the positions to
    // remove, here 7, 5, 3 and 0: going downwards, removing one does not shift those still to
    // come.
    const std::vector<std::string> editable_menu = {"spellingGuess", "cut", "copy", "", "paste", "inspectElement",
                                                    "selectAll", "Copy"};
    auto removed = filter_context_menu(true, editable_menu);
    ASSERT_TRUE(removed.has_value());
    // Walked from the last item down; names are compared with their case.
    EXPECT_EQ(*removed, (std::vector<std::size_t>{7, 5, 3, 0}));

    EXPECT_FALSE(filter_context_menu(false, editable_menu).has_value());  // not a text field: no menu
    const std::vector<std::string> link_menu = {"openLink", "copyLinkToClipboard"};
    // A menu that would lose all its items is reported as nullopt, the same answer as outside a
    // text field, not as a list of positions.
    EXPECT_FALSE(filter_context_menu(true, link_menu).has_value());  // nothing left: no menu
    EXPECT_FALSE(filter_context_menu(true, {}).has_value());
}

TEST(LinkClicks, OnlyNewPageClicksOnWebMailAndPhoneLinksGoToTheSystem) {
    struct Row {
        const char* what;
        LinkClick click;
        bool expected;
    };
    // Builds a click with the primary button and without alt or meta, as those fields keep their
    // defaults.
    auto click = [](std::string_view address, bool blank, bool ctrl = false, bool shift = false) {
        LinkClick c;
        c.address = address;
        c.target_blank = blank;
        c.ctrl = ctrl;
        c.shift = shift;
        return c;
    };
    // Takes the click by value, changes the copy and returns it, for fields that the helper above
    // has no parameter for. Inside this test it hides the geometry helper of the same name.
    auto with = [](LinkClick c, auto change) {
        change(c);
        return c;
    };
    // Three conditions must hold together: an http, https, mailto or tel address with its scheme
    // in any case, a wish for a new page (target _blank, ctrl or shift), and the primary button
    // without alt or meta.
    const Row rows[] = {
        {"target _blank web page", click("https://kavex.example/help", true), true},
        {"plain http", click("http://kavex.example", true), true},
        {"mail address", click("mailto:help@kavex.example", true), true},
        {"telephone", click("tel:+861234", true), true},
        {"scheme in capitals", click("HTTPS://kavex.example", true), true},
        {"ctrl-click on a same-window link", click("https://kavex.example", false, true), true},
        {"shift-click", click("https://kavex.example", false, false, true), true},
        {"plain click stays in the window's own rules", click("https://kavex.example", false), false},
        {"other scheme", click("file:///etc/passwd", true), false},
        {"program's own page", click("kavex://localhost/index.html", true), false},
        {"no scheme", click("help.html", true), false},
        {"middle button", with(click("https://kavex.example", true), [](LinkClick& c) { c.primary_button = false; }),
         false},
        {"alt held", with(click("https://kavex.example", true), [](LinkClick& c) { c.alt = true; }), false},
        {"meta held", with(click("https://kavex.example", true), [](LinkClick& c) { c.meta = true; }), false},
    };
    for (const auto& row : rows) EXPECT_EQ(opens_in_system_handler(row.click), row.expected) << row.what;
}
