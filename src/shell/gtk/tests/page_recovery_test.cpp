// Window `main` when what runs under its page goes wrong, under a private X
// server: WebKit's web process killed while the page's calls still run (the
// page comes back, answers the mouse, and learns what those calls came to;
// lost again at once, it waits for the user's retry), and answers that come
// long after their call, or carry bytes that are not UTF-8, still reach it.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "../../tests/e2e/fixture_snapshot.hpp"
#include "core/json/writer.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/setup.hpp"
#include "window_driver.hpp"

using namespace kavex;
using namespace kavex::shell;
using namespace kavex::shell::testing;
namespace fs = std::filesystem;

namespace {

// The tray's image and WebKit's sockets go to a private runtime folder, read
// by GLib once, before anything of GTK runs.
void use_private_runtime_folder() {
    static const fs::path folder = [] {
        std::string name = (fs::temp_directory_path() / "kavex-gtk-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) std::abort();
        setenv("XDG_RUNTIME_DIR", name.c_str(), 1);
        std::atexit([] { std::error_code ec; fs::remove_all(std::getenv("XDG_RUNTIME_DIR"), ec); });
        return fs::path(name);
    }();
    ASSERT_EQ(std::string(g_get_user_runtime_dir()), folder.string());
}

// A process's /proc stat line; empty once it is gone (which it may be
// between the listing of /proc and the read).
std::string stat_line(const std::string& pid) {
    try {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        return line;
    } catch (const std::exception&) {
        return {};
    }
}

// A process's parent, name and state from its stat line.
struct ProcStat {
    pid_t parent = 0;
    std::string name;
    char state = 0;
};

std::optional<ProcStat> proc_stat(const std::string& pid) {
    const std::string text = stat_line(pid);
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return std::nullopt;
    return ProcStat{static_cast<pid_t>(std::atoi(text.c_str() + close + 4)), text.substr(open + 1, close - open - 1),
                    text[close + 2]};
}

// The ids of this process's descendants running WebKit's web process (one
// killed but not yet reaped is gone already).
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto self = proc_stat(name);
        if (!self || !self->name.starts_with("WebKitWebProces") || self->state == 'Z') continue;
        for (pid_t up = self->parent; up > 1;) {
            if (up == getpid()) {
                found.push_back(std::atoi(name.c_str()));
                break;
            }
            auto next = proc_stat(std::to_string(up));
            if (!next) break;
            up = next->parent;
        }
    }
    return found;
}

// What the window says above its page: shown or not, its text, and whether it offers the retry.
struct Bar {
    bool shown = false;
    std::string text;
    bool retry = false;
    bool close = false;
};

Bar window_bar() {
    Bar bar;
    GtkWidget* widget = program_widget("GtkInfoBar");
    if (widget == nullptr || !gtk_widget_get_visible(widget)) return bar;
    bar.shown = true;
    if (GtkWidget* label = find_widget(widget, "GtkLabel")) bar.text = gtk_label_get_text(GTK_LABEL(label));
    GtkWidget* area = gtk_info_bar_get_action_area(GTK_INFO_BAR(widget));
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* b = buttons; b != nullptr; b = b->next)
        if (std::string_view(gtk_button_get_label(GTK_BUTTON(b->data))) == "重新加载页面")
            bar.retry = gtk_widget_get_visible(GTK_WIDGET(b->data));
        else if (std::string_view(gtk_button_get_label(GTK_BUTTON(b->data))) == "关闭")
            bar.close = gtk_widget_get_visible(GTK_WIDGET(b->data));
    g_list_free(buttons);
    return bar;
}

void press_bar_button(const char* label) {
    GtkWidget* widget = program_widget("GtkInfoBar");
    ASSERT_NE(widget, nullptr);
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_info_bar_get_action_area(GTK_INFO_BAR(widget))));
    for (GList* b = buttons; b != nullptr; b = b->next)
        if (std::string_view(gtk_button_get_label(GTK_BUTTON(b->data))) == label) gtk_button_clicked(GTK_BUTTON(b->data));
    g_list_free(buttons);
}

void save_picture(GtkHost& window, const std::string& name) {
    const char* dir = std::getenv("KAVEX_SCREENSHOT_DIR");
    if (dir == nullptr) return;
    spin_for(std::chrono::milliseconds(500));
    auto image = window.capture_window();
    if (!image) return;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image->width,
                                                 image->height, image->width * 4, nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, (std::string(dir) + "/" + name).c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

// The window over the page fixture: the snapshot answered at once, the
// calls named `held` kept for the test to answer.
struct OpenWindow {
    std::unique_ptr<GtkHost> host;
    std::vector<std::pair<std::string, Reply>> held;
    bool first_frame = false;
};

std::unique_ptr<OpenWindow> open_window(const ApplicationContext& context, std::vector<std::string> held_names) {
    auto made = std::make_unique<OpenWindow>();
    OpenWindow* w = made.get();
    auto host = GtkHost::create(
        context,
        HostCallbacks{.on_command =
                          [w, held_names](InvokeRequest req, Reply reply) {
                              if (req.name == "get_snapshot" || req.name == "refresh_desktop_config") {
                                  reply.resolve(kavex::shell::testing::fixture_snapshot("light"));
                              } else if (std::find(held_names.begin(), held_names.end(), req.name) != held_names.end()) {
                                  w->held.emplace_back(req.name, std::move(reply));
                              } else {
                                  placeholder_command_handler()(std::move(req), std::move(reply));
                              }
                          },
                      .on_close_requested = [] { return CloseAction::Close; }},
        GtkHostOptions{.on_first_frame = [w] { w->first_frame = true; }});
    if (!host) return nullptr;
    made->host = std::move(*host);
    made->host->configure_webview();
    made->host->show_window();
    return made;
}

json::Value failure(std::string_view code, std::string_view message) {
    return json::Object{{"code", json::Value(code)}, {"message", json::Value(message)}};
}

}  // namespace

TEST(GtkPageRecovery, ALostPageComesBackAndShowsWhatItsCallsCameTo) {
    use_private_runtime_folder();
    auto context = build_application_context(embedded_asset_table());
    ASSERT_TRUE(context.has_value());
    auto opened = open_window(*context, {"install_codex", "upload_resource_remote"});
    if (!opened) GTEST_SKIP() << "no display";
    OpenWindow& w = *opened;
    GtkHost& window = *w.host;
    ASSERT_TRUE(spin_until([&] { return w.first_frame; }, std::chrono::minutes(5))) << "no first frame";
    ASSERT_TRUE(eventually(window, "document.querySelector('nav.frame-nav')")) << "the frame is not drawn";
    EXPECT_FALSE(window_bar().shown);

    // Two long operations run in the back end when the page's process is killed.
    ASSERT_TRUE(eval(window, call_from_page("install_codex", "install")));
    ASSERT_TRUE(eval(window, call_from_page("upload_resource_remote", "upload")));
    ASSERT_TRUE(spin_until([&] { return w.held.size() == 2; }, std::chrono::minutes(2)));
    const auto killed = web_processes();
    ASSERT_EQ(killed.size(), 1u);
    ASSERT_EQ(::kill(killed.front(), SIGKILL), 0);
    ASSERT_TRUE(spin_until([&] { return window_bar().shown; }, std::chrono::minutes(2))) << "the loss is not told";
    EXPECT_EQ(window_bar().text, "窗口页面意外停止，已重新加载。正在进行的操作仍在后台继续，结束后结果会显示在页面上。");
    EXPECT_FALSE(window_bar().retry);
    EXPECT_TRUE(window_bar().close);
    // One ends while the page is being loaded anew: the new page is given its outcome.
    w.held[0].second.reject(failure("DOWNLOAD_FAILED", "无法连接 npm 软件源，安装未完成。"));

    ASSERT_TRUE(eventually(window, "document.querySelector('nav.frame-nav')")) << "the page did not come back";
    const auto now = web_processes();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now.front(), killed.front());
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('安装 Codex未能完成')"))
        << eval(window, "document.body.innerText")->as_str();
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('无法连接 npm 软件源，安装未完成。')"));
    // The other ends after the new page asked: it comes as an event.
    w.held[1].second.resolve(json::Object{{"uploaded", json::Value(true)}});
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('上传资源备份已完成。')"));
    // Neither answer went to the page that was lost, nor to this one as its own.
    EXPECT_EQ(json::compact_text(*eval(window, "window.__answers || null")), "null");

    // A page loaded anew by itself (its error view's reload) is a page of its
    // own too: what the one before it asked comes to it as an outcome.
    ASSERT_TRUE(eval(window, call_from_page("install_codex", "before reload")));
    ASSERT_TRUE(spin_until([&] { return w.held.size() == 3; }, std::chrono::minutes(2)));
    ASSERT_TRUE(eval(window, "window.__marker = 1; location.reload(); true"));
    ASSERT_TRUE(eventually(window, "!window.__marker && document.querySelector('nav.frame-nav')"));
    w.held[2].second.resolve(json::Value::object());
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('安装 Codex已完成。')"));
    EXPECT_EQ(json::compact_text(*eval(window, "window.__answers || null")), "null");

    // The page answers the mouse: the library's tab opens on a click.
    GtkWidget* view = program_web_view();
    ASSERT_NE(view, nullptr);
    auto spot = eval(window, R"((() => {
        const b = [...document.querySelectorAll('nav.frame-nav button')].find(b => b.textContent === '资源库');
        const r = b.getBoundingClientRect();
        return {x: r.left + r.width / 2, y: r.top + r.height / 2};
    })())");
    ASSERT_TRUE(spot.has_value()) << spot.error().message();
    click_at(view, (*spot)["x"].as_f64().value_or(0), (*spot)["y"].as_f64().value_or(0));
    EXPECT_TRUE(eventually(window, "document.querySelector('nav.frame-nav [aria-current=page]')?.textContent === '资源库'"));
    save_picture(window, "kavex-window-reloaded.png");

    // Lost again soon after its reload: not loaded once more, the retry is
    // offered. Each new web process is killed as soon as it is there, so
    // that the loss after a reload comes however slow the machine is.
    press_bar_button("关闭");
    EXPECT_FALSE(window_bar().shown);
    for (int losses = 0; losses < 5 && !window_bar().retry; ++losses) {
        std::vector<pid_t> running;
        ASSERT_TRUE(spin_until([&] { return (running = web_processes()).size() == 1; }, std::chrono::minutes(2)));
        const pid_t victim = running.front();
        ASSERT_EQ(::kill(victim, SIGKILL), 0);
        ASSERT_TRUE(spin_until(
            [&] {
                const auto now = web_processes();
                return window_bar().retry || (now.size() == 1 && now.front() != victim);
            },
            std::chrono::minutes(2)));
    }
    ASSERT_TRUE(window_bar().retry) << "no retry offered";
    EXPECT_EQ(window_bar().text, "窗口页面再次意外停止，已暂停自动重新加载。正在进行的操作仍在后台继续。");
    EXPECT_FALSE(window_bar().close) << "a window without its page keeps the way back";
    spin_for(std::chrono::seconds(2));
    EXPECT_TRUE(web_processes().empty()) << "the page was loaded again without the user";
    save_picture(window, "kavex-window-lost-again.png");
    press_bar_button("重新加载页面");
    EXPECT_FALSE(window_bar().shown);
    ASSERT_TRUE(eventually(window, "document.querySelector('nav.frame-nav')")) << "the retry did not bring it back";
    EXPECT_EQ(eval(window, "location.href")->as_str(), "kavex://localhost/index.html");
}

// Replies made long after their call, when WebKit has let its own idle
// script context go, or carrying a tool's bytes that are not UTF-8, reach
// the page as they were sent.
TEST(GtkPageRecovery, LateAnswersAndForeignBytesReachThePage) {
    use_private_runtime_folder();
    auto context = build_application_context(embedded_asset_table());
    ASSERT_TRUE(context.has_value());
    auto opened = open_window(*context, {"install_codex"});
    if (!opened) GTEST_SKIP() << "no display";
    OpenWindow& w = *opened;
    GtkHost& window = *w.host;
    ASSERT_TRUE(spin_until([&] { return w.first_frame; }, std::chrono::minutes(5))) << "no first frame";
    ASSERT_TRUE(eventually(window, "document.querySelector('nav.frame-nav')")) << "the frame is not drawn";
    ASSERT_TRUE(eval(window, call_from_page("install_codex", "late")));
    ASSERT_TRUE(eval(window, call_from_page("install_codex", "bytes")));
    ASSERT_TRUE(spin_until([&] { return w.held.size() == 2; }, std::chrono::minutes(2)));
    // WebKit drops the context its messages were read in after ten idle seconds.
    spin_for(std::chrono::seconds(15));
    w.held[0].second.reject(failure("DOWNLOAD_FAILED", "npm ERR! network request failed"));
    w.held[1].second.reject(failure("DOWNLOAD_FAILED", std::string("npm \xe5\xae") + " \xff\xfe" + " 失败"));
    ASSERT_TRUE(eventually(window, "window.__answers && window.__answers.late && window.__answers.bytes"));
    EXPECT_EQ(json::compact_text(*eval(window, "(a => [a.ok, a.value.code, a.value.message])(window.__answers.late)")),
              R"([false,"DOWNLOAD_FAILED","npm ERR! network request failed"])");
    EXPECT_EQ((*eval(window, "window.__answers.bytes.value.message")).as_str(), "npm \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd 失败");
    // The page goes on: it still calls and is answered.
    ASSERT_TRUE(eval(window, call_from_page("get_snapshot", "snapshot")));
    EXPECT_TRUE(eventually(window, "window.__answers.snapshot && window.__answers.snapshot.ok"));
}
