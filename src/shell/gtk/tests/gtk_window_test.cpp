// The desktop window under a private X server: the embedded front end loads
// from the kavex:// scheme, calls the back end through the script-message
// channel, draws the frame, and receives events.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "../../tests/e2e/fixture_snapshot.hpp"
#include "core/json/writer.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/setup.hpp"

using namespace kavex;
using namespace kavex::shell;

namespace {

// Turns the main context until `done` or the time is up.
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

Result<json::Value> eval(GtkHost& host, const std::string& script) {
    std::optional<Result<json::Value>> out;
    host.evaluate_script(script, [&](Result<json::Value> r) { out = std::move(r); });
    if (!spin_until([&] { return out.has_value(); }, std::chrono::seconds(10))) {
        return fail(ErrorCode::INTERNAL, "script timed out");
    }
    return std::move(*out);
}

bool eventually(GtkHost& host, const std::string& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto v = eval(host, "!!(" + condition + ")");
        if (v && v->as_bool()) return true;
        spin_until([] { return false; }, std::chrono::milliseconds(100));
    }
    return false;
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
    EXPECT_EQ(json::compact_text(*nav), R"(["工具","线路","接入配置","会话","账户"])");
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
    eval(window,
         "window.__reply = null; window.webkit.messageHandlers.kavex.postMessage({cmd: 'open_path', args: {}})"
         ".then(v => { window.__reply = v; }); true");
    ASSERT_TRUE(eventually(window, "window.__reply"));
    auto rejected = eval(window, "window.__reply");
    ASSERT_TRUE(rejected.has_value());
    EXPECT_FALSE((*rejected)["ok"].as_bool(true));
    EXPECT_EQ((*rejected)["value"]["code"].as_str(), "INTERNAL");

    // An event from the back end reaches the page.
    window.emit("app-event", json::Object{{"kind", json::Value("line_switched")},
                                          {"from", json::Value()},
                                          {"to", json::Value("a")}});
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('线路配置已更新')"));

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

    // No status-notifier host runs here, so no tray icon is shown: a close
    // that would hide to the tray ends the loop instead of leaving the user
    // without any way back.
    window.set_tray_menu(initial_tray_menu());
    // The tray item names an image file that holds the mark.
    const std::string tray_image = window.tray_image_file();
    ASSERT_FALSE(tray_image.empty()) << "the tray item has no image";
    EXPECT_TRUE(tray_image.starts_with(runtime.string())) << tray_image;
    GdkPixbuf* tray_pixbuf = gdk_pixbuf_new_from_file(tray_image.c_str(), nullptr);
    ASSERT_NE(tray_pixbuf, nullptr) << "the tray image does not load: " << tray_image;
    EXPECT_GT(gdk_pixbuf_get_width(tray_pixbuf), 0);
    g_object_unref(tray_pixbuf);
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
    if (const char* dir = std::getenv("KAVEX_SCREENSHOT_DIR")) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image->width,
                                                     image->height, image->width * 4, nullptr, nullptr);
        std::string path = std::string(dir) + "/kavex-window.png";
        gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
    }
}
