// The file dialogs of window `main` under a private X server: GTK draws the
// chooser, but its buttons are the program's and say what the page's buttons
// say for the same actions; each is clicked as the mouse clicks it and gives
// the answer it stands for.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/e2e/fixture_snapshot.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/setup.hpp"
#include "window_driver.hpp"

using namespace kavex;
using namespace kavex::shell;
using namespace kavex::shell::testing;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string name = (fs::temp_directory_path() / "kavex-dialog-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) std::abort();
        path = name;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The chooser the program shows, once GTK has drawn it and its buttons.
GtkWidget* shown_chooser() {
    GtkWidget* dialog = program_widget("GtkFileChooserDialog");
    if (dialog == nullptr || !gtk_widget_get_mapped(dialog)) return nullptr;
    for (gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        if (button == nullptr || !gtk_widget_get_mapped(button)) return nullptr;
    }
    return dialog;
}

std::string button_label(GtkWidget* dialog, gint response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    const gchar* label = button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    return label != nullptr ? label : "";
}

// A left click in the middle of the button of a response, made by the X server.
void click_response(GtkWidget* dialog, gint response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    GtkAllocation at{};
    gtk_widget_get_allocation(button, &at);
    click_at(button, at.width / 2.0, at.height / 2.0);
}

// What the test sees of one dialog: its title and the labels of its buttons.
struct Seen {
    std::string title;
    std::string cancel;
    std::string accept;
};

// Where the button of a response is on the screen, and its size.
std::array<int, 4> button_place(GtkWidget* dialog, gint response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    GtkAllocation at{};
    gtk_widget_get_allocation(button, &at);
    int left = 0, top = 0;
    gdk_window_get_origin(gtk_widget_get_window(button), &left, &top);
    return {left + at.x, top + at.y, at.width, at.height};
}

// Shows a dialog through `show` and, once it is drawn and still, reads it,
// lets `prepare` set it up and clicks the button of `response`; the answer
// the host gave. A chooser runs its own loop until it is answered, so the
// test acts from a timer that loop turns. A click that never answers (the
// test's own fault) ends the dialog by its close button instead and fails.
std::optional<SaveDialogAnswer> answer_dialog(const std::function<void(std::function<void(SaveDialogAnswer)>)>& show,
                                              gint response, Seen& seen,
                                              const std::function<void(GtkWidget*)>& prepare = {}) {
    struct Step {
        Seen* seen;
        gint response;
        std::function<void(GtkWidget*)> prepare;
        std::optional<std::array<int, 4>> place;
        std::optional<std::chrono::steady_clock::time_point> clicked;
        bool answered = false;
        bool missed = false;
    };
    auto step = std::make_shared<Step>(Step{&seen, response, prepare});
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        +[](gpointer data) -> gboolean {
            Step& s = **static_cast<std::shared_ptr<Step>*>(data);
            if (s.answered) return G_SOURCE_REMOVE;
            GtkWidget* dialog = shown_chooser();
            if (dialog == nullptr) return G_SOURCE_CONTINUE;
            if (s.clicked) {
                if (std::chrono::steady_clock::now() - *s.clicked < std::chrono::seconds(30)) return G_SOURCE_CONTINUE;
                s.missed = true;
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
                return G_SOURCE_REMOVE;
            }
            // Clicked only where the button stays between two looks.
            const auto place = button_place(dialog, s.response);
            if (s.place != place) {
                s.place = place;
                return G_SOURCE_CONTINUE;
            }
            s.seen->title = gtk_window_get_title(GTK_WINDOW(dialog));
            s.seen->cancel = button_label(dialog, GTK_RESPONSE_CANCEL);
            s.seen->accept = button_label(dialog, GTK_RESPONSE_ACCEPT);
            if (s.prepare) s.prepare(dialog);
            click_response(dialog, s.response);
            s.clicked = std::chrono::steady_clock::now();
            return G_SOURCE_CONTINUE;
        },
        new std::shared_ptr<Step>(step), +[](gpointer data) { delete static_cast<std::shared_ptr<Step>*>(data); });
    // Called from the test's own thread, the host may run the dialog at once.
    std::optional<SaveDialogAnswer> answer;
    show([&answer, step](SaveDialogAnswer a) {
        answer = std::move(a);
        step->answered = true;
    });
    if (!spin_until([&] { return answer.has_value(); }, std::chrono::seconds(60))) return std::nullopt;
    EXPECT_TRUE(step->clicked.has_value());
    EXPECT_FALSE(step->missed) << seen.title << ": the click on its button did not answer it";
    return answer;
}

}  // namespace

TEST(GtkFileDialogs, SpeakThePagesWordsAndAnswerAsTheirButtonsSay) {
    std::string runtime = (fs::temp_directory_path() / "kavex-gtk-XXXXXX").string();
    ASSERT_NE(mkdtemp(runtime.data()), nullptr);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    struct RemoveRuntime {
        fs::path path;
        ~RemoveRuntime() { fs::remove_all(path); }
    } remove_runtime{runtime};

    auto context = build_application_context(embedded_asset_table());
    ASSERT_TRUE(context.has_value());
    bool first_frame = false;
    auto host = GtkHost::create(
        *context,
        HostCallbacks{.on_command =
                          [](InvokeRequest req, Reply reply) {
                              if (req.name == "get_snapshot" || req.name == "refresh_desktop_config")
                                  reply.resolve(fixture_snapshot("light"));
                              else
                                  placeholder_command_handler()(std::move(req), std::move(reply));
                          },
                      .on_close_requested = [] { return CloseAction::Close; }},
        GtkHostOptions{.on_first_frame = [&] { first_frame = true; }});
    if (!host) GTEST_SKIP() << host.error().message();
    GtkHost& window = **host;
    window.configure_webview();
    window.show_window();
    ASSERT_TRUE(spin_until([&] { return first_frame; }, std::chrono::seconds(60))) << "no first frame";

    const SaveDialogRequest save{"保存加密资源备份", "kavex-resources.kavex-backup", "Kavex 加密资源备份",
                                 {"kavex-backup"}};
    const SaveDialogRequest open{"选择加密资源备份", "", "Kavex 加密资源备份", {"kavex-backup"}};
    const struct {
        std::function<void(std::function<void(SaveDialogAnswer)>)> show;
        std::string title;
        std::string accept;
    } dialogs[] = {
        {[&](auto answer) { window.show_save_dialog(save, std::move(answer)); }, save.title, "保存"},
        {[&](auto answer) { window.show_open_dialog(open, std::move(answer)); }, open.title, "打开"},
        {[&](auto answer) { window.show_folder_dialog("选择技能文件夹", std::move(answer)); }, "选择技能文件夹",
         "选择"},
    };
    for (const auto& d : dialogs) {
        Seen seen;
        auto cancelled = answer_dialog(d.show, GTK_RESPONSE_CANCEL, seen);
        ASSERT_TRUE(cancelled.has_value()) << d.title << ": never answered";
        EXPECT_EQ(seen.title, d.title);
        EXPECT_EQ(seen.cancel, "取消") << d.title;
        EXPECT_EQ(seen.accept, d.accept) << d.title;
        EXPECT_EQ(cancelled->kind, SaveDialogAnswer::Kind::Cancelled) << d.title;
    }

    // 保存 gives the place chosen, under the name the program proposed.
    TempFolder folder;
    Seen seen;
    auto saved = answer_dialog(
        dialogs[0].show, GTK_RESPONSE_ACCEPT, seen,
        [&](GtkWidget* dialog) { gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.path.c_str()); });
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->kind, SaveDialogAnswer::Kind::Chosen);
    EXPECT_EQ(saved->path, folder.path / save.default_name);
}
