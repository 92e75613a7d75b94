// The desktop window under a private X server: the embedded front end loads
// from the kavex:// scheme, calls the back end through the script-message
// channel, draws the frame, and receives events.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "../../tests/e2e/fixture_snapshot.hpp"
#include "core/json/writer.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/setup.hpp"
#include "window_driver.hpp"

using namespace kavex;
using namespace kavex::shell;
using namespace kavex::shell::testing;

namespace {

// What GLib's libraries (GTK, WebKit, AppIndicator) warn about.
std::vector<std::string> glib_complaints;

GLogWriterOutput record_complaints(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0)
        for (gsize i = 0; i < count; ++i)
            if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].length < 0)
                glib_complaints.emplace_back(static_cast<const char*>(fields[i].value));
    return g_log_writer_default(level, fields, count, data);
}

}  // namespace

TEST(GtkWindow, ShowsTheFrameAndTalksThroughTheChannel) {
    // The tray's image goes to the runtime folder: a private one, read by
    // GLib once, before anything of GTK runs.
    std::string runtime_template = (std::filesystem::temp_directory_path() / "kavex-gtk-XXXXXX").string();
    ASSERT_NE(mkdtemp(runtime_template.data()), nullptr);
    const std::filesystem::path runtime = runtime_template;
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ASSERT_EQ(std::string(g_get_user_runtime_dir()), runtime.string());
    struct RemoveRuntime {
        std::filesystem::path path;
        ~RemoveRuntime() { std::filesystem::remove_all(path); }
    } remove_runtime{runtime};

    // A start that works warns about nothing, here or in the libraries.
    g_log_set_writer_func(record_complaints, nullptr, nullptr);
    auto warnings = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    warnings->set_level(spdlog::level::warn);
    spdlog::default_logger()->sinks().push_back(warnings);

    auto context = build_application_context(embedded_asset_table());
    ASSERT_TRUE(context.has_value());
    std::vector<std::string> calls;
    bool first_frame = false;
    auto host = GtkHost::create(*context,
                                HostCallbacks{.on_command =
                                                  [&](InvokeRequest req, Reply reply) {
                                                      calls.push_back(req.name + " " + json::compact_text(req.args));
                                                      if (req.name == "get_snapshot" ||
                                                          req.name == "refresh_desktop_config") {
                                                          reply.resolve(kavex::shell::testing::fixture_snapshot("light"));
                                                      } else {
                                                          placeholder_command_handler()(std::move(req),
                                                                                        std::move(reply));
                                                      }
                                                  },
                                              .on_close_requested = [] { return CloseAction::Hide; }},
                                GtkHostOptions{.on_first_frame = [&] { first_frame = true; }});
    if (!host) GTEST_SKIP() << host.error().message();
    GtkHost& window = **host;
    EXPECT_FALSE(window.window_state().visible) << "created hidden";
    ASSERT_NE(program_web_view(), nullptr);
    EXPECT_EQ(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(program_web_view())), nullptr)
        << "the page loads once the window is shown at its size, not before";
    window.configure_webview();
    window.show_window();
    ASSERT_TRUE(spin_until([&] { return first_frame; }, std::chrono::seconds(60))) << "no first frame";
    // The program's mark, as the window manager is given it.
    auto icon = window.window_icon_size();
    ASSERT_TRUE(icon.has_value()) << "the window has no icon";
    EXPECT_GT(icon->width, 0u);
    EXPECT_EQ(icon->width, icon->height);

    ASSERT_TRUE(eventually(window, "document.querySelector('nav.frame-nav')")) << "the frame is not drawn";
    auto nav = eval(window, "[...document.querySelectorAll('nav.frame-nav button')].map(b => b.textContent)");
    ASSERT_TRUE(nav.has_value()) << nav.error().message();
    EXPECT_EQ(json::compact_text(*nav), R"(["工具","资源库","线路","接入配置","会话","账户"])");
    auto status = eval(window, "document.querySelector('.status-bar').innerText");
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->as_str().find("测试用户"), std::string_view::npos) << status->as_str();
    EXPECT_EQ(eval(window, "document.title")->as_str(), "Kavex 助手");
    EXPECT_EQ(eval(window, "location.href")->as_str(), "kavex://localhost/index.html");
    std::set<std::string> names;
    for (const auto& c : calls) names.insert(c.substr(0, c.find(' ')));
    EXPECT_TRUE(names.contains("get_snapshot"));
    EXPECT_TRUE(names.contains("refresh_desktop_config"));

    // A rejection reaches the page as the error value.
    eval(window, call_from_page("open_path", "open"));
    ASSERT_TRUE(eventually(window, "window.__answers.open"));
    auto rejected = eval(window, "window.__answers.open");
    ASSERT_TRUE(rejected.has_value());
    EXPECT_FALSE((*rejected)["ok"].as_bool(true));
    EXPECT_EQ((*rejected)["value"]["code"].as_str(), "INTERNAL");

    // An event from the back end reaches the page.
    window.emit("app-event", json::Object{{"kind", json::Value("line_switched")},
                                          {"from", json::Value()},
                                          {"to", json::Value("a")}});
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('线路配置已更新')"));

    // The web view has no browser shortcuts of its own: with the page's
    // keyboard guard out of the way (the keys stop at the window), reload,
    // zoom, history, find, print, caret browsing and the inspector keys reach
    // the page and do nothing else.
    GtkWidget* view = program_web_view();
    ASSERT_NE(view, nullptr);
    gtk_widget_grab_focus(view);
    eval(window,
         "window.__marker = 'still here'; window.__keys = [];"
         "window.addEventListener('keydown', e => { __keys.push(e.key); e.stopImmediatePropagation(); }, true); true");
    const auto width_before = eval(window, "window.innerWidth")->as_f64();
    GList* before = gtk_window_list_toplevels();
    const guint windows_before = g_list_length(before);
    g_list_free(before);
    const auto ctrl = GDK_CONTROL_MASK;
    const std::vector<std::pair<guint, GdkModifierType>> shortcuts{
        {GDK_KEY_F5, GdkModifierType(0)},  {GDK_KEY_r, ctrl},          {GDK_KEY_R, GdkModifierType(ctrl | GDK_SHIFT_MASK)},
        {GDK_KEY_plus, ctrl},              {GDK_KEY_minus, ctrl},      {GDK_KEY_equal, ctrl},
        {GDK_KEY_Left, GDK_MOD1_MASK},     {GDK_KEY_f, ctrl},          {GDK_KEY_g, ctrl},
        {GDK_KEY_F3, GdkModifierType(0)},  {GDK_KEY_p, ctrl},          {GDK_KEY_s, ctrl},
        {GDK_KEY_u, ctrl},                 {GDK_KEY_F7, GdkModifierType(0)}, {GDK_KEY_F12, GdkModifierType(0)},
        {GDK_KEY_I, GdkModifierType(ctrl | GDK_SHIFT_MASK)}, {GDK_KEY_Menu, GdkModifierType(0)}};
    for (auto [keyval, state] : shortcuts) press_key(view, keyval, state);
    ASSERT_TRUE(eventually(window, "window.__keys.length >= " + std::to_string(shortcuts.size())))
        << json::compact_text(*eval(window, "window.__keys"));
    spin_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(eval(window, "window.__marker")->as_str(), "still here") << "the page was reloaded";
    EXPECT_EQ(eval(window, "window.innerWidth")->as_f64(), width_before) << "the page was zoomed";
    EXPECT_EQ(eval(window, "location.href")->as_str(), "kavex://localhost/index.html");
    GList* after = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(after), windows_before) << "a shortcut opened a window";
    g_list_free(after);

    // The page cannot leave the program's origin.
    eval(window, "location.href = 'https://example.org/'");
    spin_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(eval(window, "location.protocol")->as_str(), "kavex:");

    // What the screen shows: a drawn window, not a blank one.
    spin_until([] { return false; }, std::chrono::milliseconds(300));
    auto image = window.capture_window();
    ASSERT_TRUE(image.has_value()) << image.error().message();
    EXPECT_GE(image->width, 768);
    EXPECT_GE(image->height, 600);
    std::set<std::uint32_t> colours;
    std::size_t dark = 0;
    for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
        const auto* p = &image->rgba[i];
        colours.insert(static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2]);
        if (p[0] < 100 && p[1] < 100 && p[2] < 120) ++dark;
    }
    EXPECT_GT(colours.size(), 20u) << "the window looks blank";
    EXPECT_GT(dark, 200u) << "no text drawn";

    // A drop-down is drawn as the text fields are, not by GTK (which paints its
    // own, grey and taller): the page's style sheet on a field and a select
    // side by side, as a form holds them.
    auto look = eval(window, R"((() => {
        const row = document.createElement('div');
        row.id = 'field-look';
        row.style.cssText = 'display:flex;gap:8px;align-items:center;padding:16px';
        row.innerHTML = '<input id="look-text" value="文本"><select id="look-select"><option>选项</option></select>';
        document.querySelector('main').prepend(row);
        row.scrollIntoView();
        const seen = (id) => {
            const e = document.getElementById(id), s = getComputedStyle(e);
            return [Math.round(e.getBoundingClientRect().height), s.borderTopWidth, s.borderTopStyle, s.borderTopColor,
                    s.borderRadius, s.backgroundColor];
        };
        return {text: seen('look-text'), select: seen('look-select'),
                appearance: getComputedStyle(document.getElementById('look-select')).webkitAppearance};
    })())");
    ASSERT_TRUE(look.has_value()) << look.error().message();
    EXPECT_EQ(json::compact_text((*look)["select"]), json::compact_text((*look)["text"]));
    EXPECT_EQ((*look)["appearance"].as_str(), "none");
    if (const char* dir = std::getenv("KAVEX_SCREENSHOT_DIR")) {
        spin_until([] { return false; }, std::chrono::milliseconds(300));
        if (auto fields = window.capture_window()) {
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(fields->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, fields->width,
                                                         fields->height, fields->width * 4, nullptr, nullptr);
            gdk_pixbuf_save(pixbuf, (std::string(dir) + "/kavex-window-fields.png").c_str(), "png", nullptr, nullptr);
            g_object_unref(pixbuf);
        }
    }
    eval(window, "document.getElementById('field-look').remove(); true");

    // The theme follows each choice, and GTK's setting is only written (which
    // makes GTK load its theme again) when the choice changes it.
    {
        GtkSettings* settings = gtk_settings_get_default();
        auto prefers_dark = [settings] {
            gboolean dark = FALSE;
            g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
            return dark != FALSE;
        };
        const bool system_dark = prefers_dark();
        int writes = 0;
        const gulong watch = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                              G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) { ++*static_cast<int*>(n); }),
                                              &writes);
        const struct {
            Theme theme;
            bool dark;
            int writes;
        } choices[] = {{Theme::System, system_dark, 0},  {system_dark ? Theme::Dark : Theme::Light, system_dark, 0},
                       {system_dark ? Theme::Light : Theme::Dark, !system_dark, 1},
                       {system_dark ? Theme::Light : Theme::Dark, !system_dark, 0}, {Theme::System, system_dark, 1}};
        for (const auto& choice : choices) {
            writes = 0;
            window.set_theme(choice.theme);
            EXPECT_EQ(prefers_dark(), choice.dark) << static_cast<int>(choice.theme);
            EXPECT_EQ(writes, choice.writes) << static_cast<int>(choice.theme);
        }
        g_signal_handler_disconnect(settings, watch);
    }

    // No status-notifier host runs here, so no tray icon is shown: a close
    // that would hide to the tray ends the loop instead of leaving the user
    // without any way back.
    window.set_tray_menu(initial_tray_menu());
    // Learnt from the session bus, which the page is told (its settings say so).
    EXPECT_TRUE(spin_until([&] { return window.tray_shown().has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(window.tray_shown(), std::optional<bool>(false));
    // The tray item names an image file that holds the mark.
    const std::string tray_image = window.tray_image_file();
    ASSERT_FALSE(tray_image.empty()) << "the tray item has no image";
    EXPECT_TRUE(tray_image.starts_with(runtime.string())) << tray_image;
    GdkPixbuf* tray_pixbuf = gdk_pixbuf_new_from_file(tray_image.c_str(), nullptr);
    ASSERT_NE(tray_pixbuf, nullptr) << "the tray image does not load: " << tray_image;
    EXPECT_GT(gdk_pixbuf_get_width(tray_pixbuf), 0);
    g_object_unref(tray_pixbuf);
    // Nor any stand-in for it: a status icon in its place is what Wayland
    // cannot show, with GTK criticals on every start.
    spin_until([] { return false; }, std::chrono::milliseconds(500));
    std::vector<std::string> toplevels;
    GList* listed = gtk_window_list_toplevels();
    for (GList* l = listed; l != nullptr; l = l->next) toplevels.emplace_back(G_OBJECT_TYPE_NAME(l->data));
    g_list_free(listed);
    EXPECT_EQ(std::count(toplevels.begin(), toplevels.end(), "GtkTrayIcon"), 0) << fmt::format("{}", fmt::join(toplevels, ", "));
    g_idle_add(+[](gpointer host) -> gboolean {
        static_cast<GtkHost*>(host)->request_close();
        return G_SOURCE_REMOVE;
    }, &window);
    g_timeout_add_seconds(10, +[](gpointer host) -> gboolean {
        static_cast<GtkHost*>(host)->quit(7);
        return G_SOURCE_REMOVE;
    }, &window);
    EXPECT_EQ(window.run(), 0);
    EXPECT_FALSE(window.window_state().visible);
    EXPECT_EQ(fmt::format("{}", fmt::join(warnings->last_formatted(), "")), "");
    EXPECT_EQ(fmt::format("{}", fmt::join(glib_complaints, "\n")), "");
    if (const char* dir = std::getenv("KAVEX_SCREENSHOT_DIR")) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image->width,
                                                     image->height, image->width * 4, nullptr, nullptr);
        std::string path = std::string(dir) + "/kavex-window.png";
        gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
    }
}
