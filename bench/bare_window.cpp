// The floor the program's window start is measured against: a bare WebKitGTK
// window that serves the same embedded front end from the same scheme, answers
// the page's calls the way the window does, with a fixed snapshot, and does
// nothing else (no App, no single-instance check, no command dispatcher, no
// tray). It logs "first frame" at the moment the program logs it: the first
// paint of the window once the page has loaded; before it, "page loaded" when
// the load finishes, and after it the page's own timings, as the program does.
// Runs until SIGTERM or SIGINT.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "../src/shell/tests/e2e/fixture_snapshot.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "shell/asset_serving.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/page_timings.hpp"

namespace {

// The size the program gives window `main` on the bench's 1280x800 screen.
constexpr int kWidth = 1088, kHeight = 680;

struct Window {
    kavex::shell::AssetStore assets{kavex::shell::embedded_asset_table()};
    std::string snapshot = kavex::json::compact_text(kavex::shell::testing::fixture_snapshot("light"));
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool loaded = false;
    gulong after_paint = 0;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Window*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto body = self->assets.get(path);
    if (!body) body = self->assets.get("/index.html");
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    std::string type = kavex::shell::media_type_for(path, *owned);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A call of the page, {id, cmd, args}, answered as the program's window
// answers it: a script that settles call `id` with the envelope {ok, value}.
// The snapshot calls get the fixed snapshot, the page's question for the
// outcomes of an earlier page gets none, and every other call is refused.
void on_call(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Window*>(data);
    kavex::json::Value message;
    if (char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0)) {
        if (auto parsed = kavex::json::parse_json_value(text)) message = std::move(*parsed);
        g_free(text);
    }
    const kavex::json::Value* id = message.get("id");
    const kavex::json::Value* cmd = message.get("cmd");
    if (id == nullptr || !id->is_string()) return;
    const std::string name = cmd != nullptr && cmd->is_string() ? std::string(cmd->as_str()) : std::string();
    std::string envelope;
    if (name == "get_snapshot" || name == "refresh_desktop_config")
        envelope = R"({"ok":true,"value":)" + self->snapshot + "}";
    else if (name == "take_call_outcomes")
        envelope = R"({"ok":true,"value":{"outcomes":[]}})";
    else
        envelope = R"({"ok":false,"value":{"code":"INTERNAL","message":"not in this window"}})";
    const std::string script = "window.__kavexShell && window.__kavexShell.settle(" +
                               kavex::json::compact_text(kavex::json::Value(id->as_str())) + ", " + envelope + ");";
    webkit_web_view_evaluate_javascript(self->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void on_after_paint(GdkFrameClock* clock, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (!self->loaded) return;
    g_signal_handler_disconnect(clock, self->after_paint);
    std::printf("first frame of the page drawn\n");
    std::fflush(stdout);
    kavex::shell::read_page_timings(self->view, [](const char* timings) {
        std::printf("page timings %s\n", timings);
        std::fflush(stdout);
    });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (event != WEBKIT_LOAD_FINISHED || self->loaded) return;
    self->loaded = true;
    std::printf("page loaded\n");
    std::fflush(stdout);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(self->window);
    self->after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), self);
    gtk_widget_queue_draw(self->window);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Window self;
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "kavex", serve, &self, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "kavex");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "kavex");
    g_signal_connect(content, "script-message-received::kavex", G_CALLBACK(on_call), &self);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &self);
    self.view = view;

    self.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(self.window), kWidth, kHeight);
    gtk_container_add(GTK_CONTAINER(self.window), GTK_WIDGET(view));
    gtk_widget_show_all(self.window);
    webkit_web_view_load_uri(view, "kavex://localhost/index.html");

    auto quit = [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, nullptr);
    g_unix_signal_add(SIGINT, quit, nullptr);
    gtk_main();
    return 0;
}
