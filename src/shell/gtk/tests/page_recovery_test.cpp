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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "../../tests/e2e/fixture_snapshot.hpp"
#include "core/json/reader.hpp"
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
// calls named `held` kept for the test to answer, those in `answers`
// answered by the test's function.
struct OpenWindow {
    std::unique_ptr<GtkHost> host;
    std::vector<std::pair<std::string, Reply>> held;
    bool first_frame = false;
};

using Answers = std::map<std::string, std::function<json::Value()>>;

std::unique_ptr<OpenWindow> open_window(const ApplicationContext& context, std::vector<std::string> held_names,
                                        Answers answers = {}) {
    auto made = std::make_unique<OpenWindow>();
    OpenWindow* w = made.get();
    auto host = GtkHost::create(
        context,
        HostCallbacks{.on_command =
                          [w, held_names, answers](InvokeRequest req, Reply reply) {
                              if (req.name == "get_snapshot" || req.name == "refresh_desktop_config") {
                                  reply.resolve(kavex::shell::testing::fixture_snapshot("light"));
                              } else if (auto answer = answers.find(req.name); answer != answers.end()) {
                                  reply.resolve(answer->second());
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

constexpr std::string_view kCliPath = "/home/u/.local/share/kavex-desktop/tools/bin/codex";

// The agents view of a Linux machine (Codex is its CLI alone) with Node.js,
// the CLI missing or installed.
json::Value linux_agents_view(bool cli_installed) {
    const std::string cli = cli_installed ? R"({"installed":true,"path":")" + std::string(kCliPath) +
                                                R"(","version":"0.177.3","evidence":[],"warnings":[]})"
                                          : R"({"installed":false,"path":null,"version":null,"evidence":[],"warnings":[]})";
    return json::parse_json_value(
               R"({"codex":)" + cli + R"(,"codex_desktop_available":false,"codex_home_usable":true,)"
               R"("node_download_page":"https://nodejs.org/","user_tools_bin":"/home/u/.local/share/kavex-desktop/tools/bin",)"
               R"("node":{"executable":"/usr/bin/node","version":"v22.12.0","error":null},)"
               R"("npm":{"executable":"/usr/bin/npm","version":"10.9.0","error":null},)"
               R"("claude":{"installed":false,"path":null,"version":null,"evidence":[],"warnings":[]},)"
               R"("codex_config":{"exists":false,"model_provider":null,"model":null,"provider_base_url":null,)"
               R"("provider_has_bearer":false,"provider_requires_openai_auth":false,"installer_provisioned":false,)"
               R"("chatgpt_leak_risk":false,"credential_missing":false,"parse_error":null},)"
               R"("codex_auth":{"exists":false,"has_api_key":false,"auth_mode":null,"has_chatgpt_tokens":false,"parse_error":null},)"
               R"("env_conflicts":[],"managed":[],"codex_originals":[],"drifted":false,)"
               R"("configuration_drift":{"codex":false,"claude":false}})")
        .value();
}

// A script that clicks the first element of `selector` whose text is `text`; false when there is none.
std::string click_text(std::string_view selector, std::string_view text) {
    return "(() => { const e = [...document.querySelectorAll(" + json::compact_text(json::Value(selector)) +
           ")].find(e => e.textContent.trim() === " + json::compact_text(json::Value(text)) +
           "); if (!e || e.disabled) return false; e.click(); return true; })()";
}

// What a script gives, as text for a failure's message.
std::string shown(GtkHost& window, const std::string& script) {
    auto value = eval(window, script);
    return value ? json::compact_text(*value) : value.error().message();
}

// The Codex CLI's row of the tools table: its text, its main button's name and whether it is disabled.
constexpr const char* kCliRow =
    "(r => r && {text: r.innerText, button: r.querySelector('button.primary').getAttribute('aria-label'),"
    " disabled: r.querySelector('button.primary').disabled})"
    "(document.querySelector('[role=table][aria-label=\"编程工具\"] [role=row][aria-label=\"Codex CLI\"]'))";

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
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('安装 Codex 未能完成')"))
        << eval(window, "document.body.innerText")->as_str();
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('无法连接 npm 软件源，安装未完成。')"));
    // The other still runs, and the new page says so, as the bar does; it
    // ends after the new page asked: it comes as an event, said as the
    // backup card says it, and the bar that promised it goes.
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('上传资源备份仍在进行，结束后结果会显示在这里。')"));
    EXPECT_TRUE(window_bar().shown);
    w.held[1].second.resolve(json::Object{{"sha256", json::Value("ab12")}, {"bytes", json::Value(2048)}});
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('已上传，远端内容已核对（读回整份核对哈希，或抽查多段与本机备份比对）。2048 字节 · SHA-256：ab12')"));
    EXPECT_TRUE(eventually(window, "!document.body.innerText.includes('上传资源备份仍在进行')"));
    EXPECT_TRUE(spin_until([] { return !window_bar().shown; }, std::chrono::seconds(10))) << "the bar stays beside the outcome";
    // Neither answer went to the page that was lost, nor to this one as its own.
    EXPECT_EQ(json::compact_text(*eval(window, "window.__answers || null")), "null");

    // A page loaded anew by itself (its error view's reload) is a page of its
    // own too: what the one before it asked comes to it as an outcome, here
    // an install its setup workflow follows as its own task and ends.
    ASSERT_TRUE(eval(window, call_from_page("install_codex", "before reload")));
    ASSERT_TRUE(spin_until([&] { return w.held.size() == 3; }, std::chrono::minutes(2)));
    ASSERT_TRUE(eval(window, "window.__marker = 1; location.reload(); true"));
    ASSERT_TRUE(eventually(window, "!window.__marker && document.querySelector('nav.frame-nav')"));
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('· 安装仍在进行')"))
        << shown(window, "document.body.innerText");
    w.held[2].second.resolve(json::Value::object());
    EXPECT_TRUE(eventually(window, "!document.body.innerText.includes('安装仍在进行')"));
    EXPECT_EQ(shown(window, "document.querySelector('.page-note')?.textContent ?? null"), "null");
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
    const std::string library(eval(window, "location.href")->as_str());
    ASSERT_NE(library.find('#'), std::string::npos) << library;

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
    // Nothing of the lost pages runs any more: the bar says only what happened.
    EXPECT_EQ(window_bar().text, "窗口页面再次意外停止，已暂停自动重新加载。");
    EXPECT_FALSE(window_bar().close) << "a window without its page keeps the way back";
    spin_for(std::chrono::seconds(2));
    EXPECT_TRUE(web_processes().empty()) << "the page was loaded again without the user";
    save_picture(window, "kavex-window-lost-again.png");
    // The keyboard is on the retry, Tab keeps it there (the view without its
    // page takes no focus), and Return presses it.
    GtkWidget* toplevel = gtk_widget_get_toplevel(program_widget("GtkInfoBar"));
    GtkWidget* focused = gtk_window_get_focus(GTK_WINDOW(toplevel));
    ASSERT_NE(focused, nullptr) << "nothing has the keyboard";
    ASSERT_TRUE(GTK_IS_BUTTON(focused));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(focused)), "重新加载页面");
    for (int tabs = 0; tabs < 3; ++tabs) {
        press_key(toplevel, GDK_KEY_Tab, GdkModifierType(0));
        spin_for(std::chrono::milliseconds(50));
        focused = gtk_window_get_focus(GTK_WINDOW(toplevel));
        ASSERT_TRUE(focused != nullptr && GTK_IS_BUTTON(focused)) << "Tab left the retry";
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(focused)), "重新加载页面");
    }
    save_picture(window, "kavex-window-retry-focused.png");
    press_key(toplevel, GDK_KEY_Return, GdkModifierType(0));
    ASSERT_TRUE(spin_until([] { return !window_bar().shown; }, std::chrono::seconds(10))) << "Return did not press the retry";
    ASSERT_TRUE(eventually(window, "document.querySelector('nav.frame-nav')")) << "the retry did not bring it back";
    // On the view the user was on, with the keyboard in the page again.
    EXPECT_EQ(eval(window, "location.href")->as_str(), library);
    EXPECT_TRUE(eventually(window, "document.querySelector('nav.frame-nav [aria-current=page]')?.textContent === '资源库'"));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(toplevel)), program_web_view());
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

// The Codex CLI installed from its setup view, and WebKit's web process
// killed while the install runs: the page loaded anew opens on the setup
// view, shows the install running on from where the lost page had it (its
// clock and its log go on), with its progress, and the tools table offers no
// second install meanwhile; once the install ends, the row shows the CLI
// installed without a refresh, and nothing says it twice.
TEST(GtkPageRecovery, AnInstallOutlivesItsPageAndEndsOnTheNewOne) {
    use_private_runtime_folder();
    auto context = build_application_context(embedded_asset_table());
    ASSERT_TRUE(context.has_value());
    bool cli_installed = false;
    auto opened = open_window(*context, {"install_codex"},
                              {{"agents_view", [&cli_installed] { return linux_agents_view(cli_installed); }},
                               {"additional_clients_view", [] { return json::Value(json::Array{}); }},
                               // The first install takes the disclosure as accepted.
                               {"update_settings", [] { return json::Value::object(); }}});
    if (!opened) GTEST_SKIP() << "no display";
    OpenWindow& w = *opened;
    GtkHost& window = *w.host;
    ASSERT_TRUE(spin_until([&] { return w.first_frame; }, std::chrono::minutes(5))) << "no first frame";
    ASSERT_TRUE(eventually(window, std::string(kCliRow) + "?.button === '安装并连接'")) << shown(window, kCliRow);

    // Install only, from the CLI's setup view.
    ASSERT_TRUE(eval(window, "document.querySelector('[role=row][aria-label=\"Codex CLI\"] button.primary').click(), true"));
    ASSERT_TRUE(eventually(window, "[...document.querySelectorAll('label.checkbox')].some(l => l.textContent.includes('仅安装工具，稍后配置'))"));
    ASSERT_TRUE(eval(window, "[...document.querySelectorAll('label.checkbox')].find(l => l.textContent.includes('仅安装工具，稍后配置'))"
                             ".querySelector('input').click(), true"));
    ASSERT_TRUE(eventually(window, click_text("button", "开始安装"))) << shown(window, "document.body.innerText");
    ASSERT_TRUE(spin_until([&] { return w.held.size() == 1; }, std::chrono::minutes(2)));
    ASSERT_EQ(w.held[0].first, "install_codex");
    const std::string setup(eval(window, "location.href")->as_str());
    EXPECT_EQ(setup, "kavex://localhost/index.html#/tools/codex/setup");
    // Progress comes, and time goes by, before the page is lost.
    for (const char* stage : {"checking-node", "checking-npm", "npm-install-npmmirror"})
        window.emit("app-event",
                    json::Object{{"kind", json::Value("install_progress")}, {"stage", json::Value(stage)},
                                 {"downloaded", json::Value(0)}, {"total", json::Value()}});
    constexpr const char* kLogEntries =
        "[...document.querySelectorAll('.install-log-entries li')].map(li => li.dataset.stage).join(' ')";
    ASSERT_TRUE(eventually(window, std::string(kLogEntries) + " === 'checking-node checking-npm npm-install-npmmirror'"))
        << shown(window, kLogEntries);
    spin_for(std::chrono::seconds(3));
    constexpr const char* kElapsed =
        "(t => t ? t.split(':').reduce((a, b) => a * 60 + Number(b), 0) : -1)"
        "(document.querySelector('.install-elapsed')?.textContent.replace('已用时', '').trim())";
    const double before_loss = eval(window, kElapsed)->as_f64().value_or(-1);
    ASSERT_GE(before_loss, 3) << shown(window, "document.querySelector('.install-headline')?.innerText");

    const auto killed = web_processes();
    ASSERT_EQ(killed.size(), 1u);
    ASSERT_EQ(::kill(killed.front(), SIGKILL), 0);
    ASSERT_TRUE(spin_until([&] { return window_bar().shown; }, std::chrono::minutes(2))) << "the loss is not told";
    ASSERT_TRUE(eventually(window, "document.querySelector('nav.frame-nav')")) << "the page did not come back";

    // The new page is where the user was, and the install runs on it from
    // the stage the lost page showed, named for this system, with the log
    // the lost page had and a clock that did not start again.
    EXPECT_EQ(eval(window, "location.href")->as_str(), setup);
    EXPECT_TRUE(eventually(window, "document.querySelector('.install-headline')?.textContent.includes('正在下载并安装 Codex')"))
        << eval(window, "document.body.innerText")->as_str();
    EXPECT_TRUE(eventually(window, "document.body.innerText.includes('Codex CLI · 正在下载并安装 Codex')"));
    EXPECT_TRUE(eventually(window, std::string(kLogEntries) + " === 'checking-node checking-npm npm-install-npmmirror'"))
        << shown(window, kLogEntries);
    EXPECT_GE(eval(window, kElapsed)->as_f64().value_or(-1), before_loss);
    // Its progress reaches the new page, on the same log.
    window.emit("app-event", json::parse_json_value(
                                 R"({"kind":"install_progress","stage":"cli-checking-update","downloaded":0,"total":null})")
                                 .value());
    EXPECT_TRUE(eventually(window, std::string(kLogEntries) +
                                       " === 'checking-node checking-npm npm-install-npmmirror cli-checking-update'"))
        << shown(window, kLogEntries);
    save_picture(window, "kavex-window-install-resumed.png");
    // The tools table offers no second install while this one runs.
    ASSERT_TRUE(eventually(window, click_text("button", "返回工具")));
    EXPECT_TRUE(eventually(window, std::string(kCliRow) + "?.button === '正在安装 Codex CLI' && " + kCliRow + ".disabled"))
        << shown(window, kCliRow);
    EXPECT_TRUE(eventually(window, std::string(kCliRow) + ".text.includes('正在安装…')"));
    save_picture(window, "kavex-window-install-row.png");

    // The install ends: the row shows the CLI installed, and the page says it is done.
    cli_installed = true;
    json::Value record = json::parse_json_value(R"({"path":")" + std::string(kCliPath) +
                                                R"(","version":"0.177.3","source":"Codex CLI","cli":{"path":")" +
                                                std::string(kCliPath) + R"(","version":"0.177.3","source":"npm"}})")
                             .value();
    w.held[0].second.resolve(std::move(record));
    EXPECT_TRUE(eventually(window, std::string(kCliRow) + "?.button === '连接 Codex CLI' && " + kCliRow +
                                       ".text.includes('0.177.3') && !" + kCliRow + ".text.includes('未安装')"))
        << shown(window, kCliRow);
    EXPECT_EQ(w.held.size(), 1u) << "the page installed a second time";
    // The task it followed said the outcome: no note says it a second time.
    EXPECT_EQ(shown(window, "document.querySelector('.page-note')?.textContent ?? null"), "null");
    save_picture(window, "kavex-window-install-ended.png");
}

namespace {

// A member of an object, made when it is missing.
json::Value& member(json::Value& object, std::string_view key) { return (*object.if_object())[key]; }

// A snapshot of an account whose Codex is connected to the site.
json::Value connected_snapshot() {
    json::Value snap = kavex::shell::testing::fixture_snapshot("light");
    member(member(snap, "settings"), "agents") = json::parse_json_value(
                                     R"({"codex":{"connected":true,"unmanaged_after_migration":false,"full_access":false,)"
                                     R"("codex_multi_agent":null,"model":"gpt-6","applied_binding":null}})")
                                     .value();
    return snap;
}

// A conversation move's report: `recovered` threads moved, and each of
// `left` left behind with why.
json::Value move_report(int recovered, const std::vector<std::string>& left) {
    json::Array issues;
    for (const auto& message : left)
        issues.push_back(json::Object{{"item_id", json::Value("t-9")},
                                      {"code", json::Value("CONCURRENT_CHANGE")},
                                      {"message", json::Value(message)}});
    const int skipped = static_cast<int>(left.size());
    return json::Object{{"scanned_files", json::Value(recovered + skipped)},
                        {"threads_recovered", json::Value(recovered)},
                        {"session_files_updated", json::Value(recovered)},
                        {"sqlite_rows_updated", json::Value(recovered)},
                        {"history_offsets_repaired", json::Value(0)},
                        {"history_caches_reset", json::Value(0)},
                        {"files_skipped", json::Value(skipped)},
                        {"unchanged_threads", json::Value(0)},
                        {"issue_count", json::Value(skipped)},
                        {"issue_counts", skipped > 0 ? json::Value(json::Object{{"CONCURRENT_CHANGE", json::Value(skipped)}})
                                                     : json::Value::object()},
                        {"issues", json::Value(std::move(issues))}};
}

// One operation of the maintenance page that the page's loss cuts: the
// steps that start it (scripts that come true once done), the call the back
// end holds meanwhile and its answer, and what the page loaded in place of
// the lost one says while it runs and once it ended.
struct CutRoad {
    std::string name;
    std::vector<std::string> steps;
    std::string held;
    json::Value answer;
    std::string running;
    std::string look;  // the note's tone, as its class names it
    std::vector<std::string> report;
};

std::vector<CutRoad> cut_roads() {
    const std::string waits_for = "document.body.innerText.includes";
    return {
        {"way-back",
         {click_text("button", "断开接入"), waits_for + "('同时把 2 段对话移回接入前的服务商')", click_text("button", "确认")},
         "way_back",
         json::Object{{"moved", move_report(2, {"对话 t-9 在移回时被改动，未移回。"})}, {"lines", json::Value(json::Array{})}},
         "断开接入仍在进行，结束后结果会显示在这里。",
         "warn",
         {"已断开接入，请重新打开客户端。", "已把 2 段对话移回接入前的服务商。", "1 个会话文件未移回，仍在本站服务商下：",
          "对话 t-9 在移回时被改动，未移回。", "处理好上述问题后，可在「诊断与维护」中点击“移回原服务商”，移回剩下的对话。"}},
        {"official-switch",
         {click_text("button", "切回官方会员"), click_text("button", "确认切换")},
         "codex_switch_official",
         json::Object{{"login_required", json::Value(true)}, {"state_saved", json::Value(true)}},
         "切回官方账户仍在进行，结束后结果会显示在这里。",
         "",
         {"全局配置已切换到官方服务", "请重新打开 Codex，确认已登录你的 ChatGPT 账户；如未登录，请在 Codex 中登录。",
          "项目内单独设置的服务商可能覆盖全局配置，请在使用该项目时检查。",
          "历史会话未修改；如需继续旧对话，可使用“Codex 对话迁移”。", "如需撤销，可在「诊断与维护」中点击“恢复原始配置”。"}},
        {"move",
         {click_text("button", "迁移对话"), click_text("button", "开始迁移")},
         "migration_recover",
         move_report(3, {}),
         "Codex 对话迁移仍在进行，结束后结果会显示在这里。",
         "",
         {"Codex 对话迁移完成", "已迁移 3 段对话 · 已在目标服务商 0 段 · 未处理 0 个文件",
          "目标：Kavex。已扫描 3 个文件。重新打开 Codex，选择一段旧对话发送消息，确认连接正常。"}},
    };
}

}  // namespace

// A way back, the switch back to the official account and a conversation
// move, each started from the maintenance page, and WebKit's web process
// killed while the back end works on it: the page loaded anew names it
// while it runs, and once it ends says its outcome as the maintenance page
// would have (the words, the tone and what the move back left behind); the
// bar above the page that promised the outcome goes once it is there.
TEST(GtkPageRecovery, AnOperationCutByALostPageEndsWithItsReportOnTheNewOne) {
    use_private_runtime_folder();
    auto context = build_application_context(embedded_asset_table());
    ASSERT_TRUE(context.has_value());
    json::Value view = linux_agents_view(true);
    member(member(view, "codex_config"), "exists") = json::Value(true);
    member(member(view, "codex_config"), "model_provider") = json::Value("kavex");
    const Answers answers = {
        {"get_snapshot", [] { return connected_snapshot(); }},
        {"refresh_desktop_config", [] { return connected_snapshot(); }},
        {"agents_view", [&view] { return view; }},
        // The Codex CLI's record: connected, so the page offers its disconnect.
        {"additional_clients_view",
         [] {
             return json::parse_json_value(
                        R"([{"tool":"codex_cli","detection":{"installed":true,"path":"/home/u/.local/bin/codex",)"
                        R"("version":"0.177.3","evidence":[],"warnings":[]},"configured":true,"changed":false,)"
                        R"("model":"gpt-6","relay_base_url":"https://a.kavex.example","configuration_path":null}])")
                 .value();
         }},
        {"connection_mode_view", [] { return json::Value(); }},
        {"migration_move_back_status",
         [] {
             return json::parse_json_value(R"({"threads":2,"providers":[{"provider":"openai","threads":2}],)"
                                           R"("from":["kavex"],"staying":0,"running_processes":[]})")
                 .value();
         }},
        {"codex_switch_official_preview",
         [] {
             return json::parse_json_value(
                        R"({"applies":true,"config_path":"/home/u/.codex/config.toml","current_provider":"kavex",)"
                        R"("changes":[{"key":"model_provider","before":"\"kavex\"","after":"\"openai\""}],"kept":[],)"
                        R"("login_required":true,"first_change":true,"running_processes":[],"blocking_reason":null})")
                 .value();
         }},
        {"migration_recovery_status",
         [] {
             return json::parse_json_value(R"({"codex_home":"/home/u/.codex","target":"site","current_provider":"openai",)"
                                           R"("target_provider":"kavex","auth_status":"已配置","running_processes":[],)"
                                           R"("can_migrate":true,"blocking_reason":null})")
                 .value();
         }},
    };
    for (const CutRoad& road : cut_roads()) {
        SCOPED_TRACE(road.name);
        auto opened = open_window(*context, {road.held}, answers);
        if (!opened) GTEST_SKIP() << "no display";
        OpenWindow& w = *opened;
        GtkHost& window = *w.host;
        ASSERT_TRUE(spin_until([&] { return w.first_frame; }, std::chrono::minutes(5))) << "no first frame";
        ASSERT_TRUE(eval(window, "location.hash = '#/maintenance?tool=codex_cli', true"));
        ASSERT_TRUE(eventually(window, "document.querySelector('.maintenance-page')"));
        for (const auto& step : road.steps)
            ASSERT_TRUE(eventually(window, step)) << step << "\n" << shown(window, "document.body.innerText");
        ASSERT_TRUE(spin_until([&] { return w.held.size() == 1; }, std::chrono::minutes(2))) << "the page did not call";

        const auto killed = web_processes();
        ASSERT_EQ(killed.size(), 1u);
        ASSERT_EQ(::kill(killed.front(), SIGKILL), 0);
        ASSERT_TRUE(spin_until([&] { return window_bar().shown; }, std::chrono::minutes(2))) << "the loss is not told";
        EXPECT_EQ(window_bar().text, "窗口页面意外停止，已重新加载。正在进行的操作仍在后台继续，结束后结果会显示在页面上。");
        ASSERT_TRUE(eventually(window, "document.querySelector('nav.frame-nav')")) << "the page did not come back";
        EXPECT_TRUE(eventually(window, "document.body.innerText.includes(" + json::compact_text(json::Value(road.running)) + ")"))
            << shown(window, "document.body.innerText");
        EXPECT_TRUE(window_bar().shown);

        w.held[0].second.resolve(road.answer);
        const std::string note = "[...document.querySelectorAll('.page-note')].find(n => !n.classList.contains('running'))";
        const std::string lines = "(n => n && [...n.querySelectorAll('strong, p')].map(e => e.textContent))(" + note + ")";
        json::Array expected;
        for (const auto& line : road.report) expected.push_back(json::Value(line));
        const std::string want = json::compact_text(json::Value(std::move(expected)));
        EXPECT_TRUE(eventually(window, "JSON.stringify(" + lines + ") === " + json::compact_text(json::Value(want))))
            << shown(window, lines);
        EXPECT_EQ(shown(window, note + ".className"), json::compact_text(json::Value(road.look.empty() ? "page-note" : "page-note " + road.look)));
        EXPECT_TRUE(eventually(window, "!document.body.innerText.includes(" + json::compact_text(json::Value(road.running)) + ")"));
        EXPECT_TRUE(spin_until([] { return !window_bar().shown; }, std::chrono::seconds(10))) << "the bar stays beside the outcome";
        save_picture(window, "kavex-window-cut-" + road.name + ".png");
        GtkWidget* toplevel = gtk_widget_get_toplevel(program_web_view());
        gtk_window_resize(GTK_WINDOW(toplevel), 768, 600);
        spin_for(std::chrono::milliseconds(500));
        save_picture(window, "kavex-window-cut-" + road.name + "-min.png");
    }
}
