#include "shell/gtk/gtk_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "shell/asset_serving.hpp"
#include "shell/page_timings.hpp"
#include "shell/setup.hpp"

namespace kavex::shell {

namespace {

constexpr const char* kScheme = "kavex";
constexpr const char* kStartUri = "kavex://localhost/index.html";
constexpr const char* kChannel = "kavex";
constexpr std::string_view kIconAsset = "/kavex-mark.png";
constexpr const char* kTrayIconName = "kavex-desktop";
// The window's texts are Chinese whatever the system's language, GTK's stock labels included.
constexpr const char* kCloseLabel = "关闭";
// Answered by the window itself: what a page loaded after a lost one is owed,
// and the page's new note of a call of its own that still runs.
constexpr std::string_view kTakeCallOutcomes = "take_call_outcomes";
constexpr std::string_view kNoteCall = "note_call";
constexpr std::string_view kCallOutcomeEvent = "call-outcome";
// A page lost again this soon after its reload is not reloaded once more.
constexpr auto kQuickLoss = std::chrono::seconds(30);
constexpr gint kRetryResponse = 1;
constexpr const char* kPageReloadedText =
    "窗口页面意外停止，已重新加载。正在进行的操作仍在后台继续，结束后结果会显示在页面上。";
constexpr const char* kPageReloadedIdleText = "窗口页面意外停止，已重新加载。";
constexpr const char* kPageLostAgainText = "窗口页面再次意外停止，已暂停自动重新加载。正在进行的操作仍在后台继续。";
constexpr const char* kPageLostAgainIdleText = "窗口页面再次意外停止，已暂停自动重新加载。";
constexpr const char* kRetryLabel = "重新加载页面";

// Runs a std::function once on the GTK main context.
gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    delete fn;
    return G_SOURCE_REMOVE;
}

void post_to_main(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                               nullptr);
}

// A JSON text as a JavaScript string literal (JSON strings are JS literals).
std::string js_string(std::string_view s) { return json::compact_text(json::Value(s)); }

// The tray icon exists only where a status-notifier host shows it. Without
// one, AppIndicator would put up a GtkStatusIcon instead, which Wayland
// cannot show (GTK reports criticals on every start there) and which this
// program would not count as a tray anyway: closing the window then ends it.
struct TrayIndicator {
    AppIndicator parent;
};
struct TrayIndicatorClass {
    AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)
void tray_indicator_class_init(TrayIndicatorClass* klass) { klass->parent_class.fallback = nullptr; }
void tray_indicator_init(TrayIndicator*) {}

AppIndicator* new_tray_indicator(const std::string& icon_folder) {
    const GType type = tray_indicator_get_type();
    gpointer made = icon_folder.empty()
                        ? g_object_new(type, "id", "kavex-desktop", "category", "ApplicationStatus", "icon-name",
                                       kTrayIconName, nullptr)
                        : g_object_new(type, "id", "kavex-desktop", "category", "ApplicationStatus", "icon-name",
                                       kTrayIconName, "icon-theme-path", icon_folder.c_str(), nullptr);
    return APP_INDICATOR(made);
}

}  // namespace

struct GtkHost::Impl {
    const ApplicationContext& context;
    HostCallbacks callbacks;
    GtkHostOptions options;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Above the page: what the window says when its page was lost.
    GtkWidget* bar = nullptr;
    GtkWidget* bar_label = nullptr;
    GtkWidget* retry_button = nullptr;
    GtkWidget* close_button = nullptr;
    // The bar says that operations of the lost page still run: it goes once
    // their outcomes are on the page.
    bool bar_waits_outcomes = false;
    // The page shown now, counted up as each web process is lost; a call
    // remembers the page that made it.
    std::uint64_t page = 1;
    bool page_lost = false;
    std::optional<std::chrono::steady_clock::time_point> last_reload;
    // Outcomes of calls whose page was lost, until a page takes them.
    std::vector<json::Value> lost_outcomes;
    bool outcomes_taken = false;
    // The calls not answered yet, each with its page: a page loaded after a
    // lost one is told which of that page's operations still run. The note
    // is what the page gave with the call (and later) to word its outcome
    // by; the window only keeps it.
    struct RunningCall {
        std::uint64_t page = 0;
        std::string call;
        std::string name;
        json::Value note;
    };
    std::vector<RunningCall> running;
    // Where the lost page was (its view in the address's fragment): the page
    // loaded in its place opens there.
    std::string resume_uri = kStartUri;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* tray_menu = nullptr;
    // The program's mark, shipped among the embedded assets: window and tray icon.
    GdkPixbuf* icon = nullptr;
    std::string icon_png;
    // Whether a status-notifier host shows the tray icon: 1 while the icon is
    // registered with one, 0 when there is none (or it went), -1 until known.
    // Without one a close cannot hide the window to a tray the user cannot see.
    // Read by command tasks too.
    std::atomic<int> tray_state{-1};
    guint tray_watch = 0;
    // Shared with work queued on the main context, which may outlive the host.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    int status = 0;
    bool page_requested = false;
    bool page_loaded = false;
    bool first_frame_seen = false;
    gulong after_paint_handler = 0;
    bool minimized = false;
    std::optional<gboolean> initial_prefer_dark;

    Impl(const ApplicationContext& ctx, HostCallbacks cb, GtkHostOptions opts)
        : context(ctx), callbacks(std::move(cb)), options(std::move(opts)) {}

    // kavex://localhost/<path>: the embedded assets, with the page's policy header.
    static void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto asset = resolve_asset_request(self->context.assets, self->context.config.security, path ? path : "/");
        if (!asset) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* body = new std::string(std::move(asset->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", asset->media_type.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        if (asset->content_security_policy) {
            soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // A call of the page: {id, cmd, args}; answered with the envelope
    // {ok, value} by a script that settles call `id` in the page, as events
    // reach it. No script value is made here: WebKit reads a value only in
    // the script context it shares, which it replaces once idle, and a value
    // of any other context brought down the window when WebKit read it. The
    // message's own value is read at once and kept nowhere. An answer goes
    // only to the page that asked: a call whose page is gone (its web
    // process lost, or the page loaded anew) hands its outcome to the page
    // shown now instead.
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        json::Value message;
        if (char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0)) {
            auto parsed = json::parse_json_value(text);
            g_free(text);
            if (parsed) message = std::move(*parsed);
        }
        const json::Value* id = message.get("id");
        if (id == nullptr || !id->is_string()) {
            spdlog::warn("window main: a call without its id was dropped");
            return;
        }
        const json::Value* cmd = message.get("cmd");
        std::string name = cmd != nullptr && cmd->is_string() ? std::string(cmd->as_str()) : std::string();
        Reply answer([alive = self->alive, self, page = self->page, call = std::string(id->as_str()),
                      name](InvokeOutcome outcome) {
            std::string envelope = outcome.envelope_text();
            post_to_main([alive, self, page, call, name, ok = outcome.ok, envelope = std::move(envelope)] {
                if (*alive) self->settle_call(page, call, name, ok, envelope);
            });
        });
        if (name.empty()) {
            answer.reject(json::Value("malformed call: expected {cmd, args}"));
            return;
        }
        if (name == kTakeCallOutcomes) {
            answer.resolve(self->take_call_outcomes());
            return;
        }
        if (name == kNoteCall) {
            self->note_call(message["args"]);
            answer.resolve(json::Value());
            return;
        }
        const json::Value* note = message.get("note");
        self->running.push_back(RunningCall{self->page, std::string(id->as_str()), name, note ? *note : json::Value()});
        InvokeRequest request;
        request.name = std::move(name);
        const json::Value* args = message.get("args");
        request.args = args ? *args : json::Value::object();
        route_front_end_call(self->context.permissions, self->callbacks.on_command, std::move(request),
                             std::move(answer));
    }

    // A new note of a call still running replaces the one it had: the page's
    // own, or one of a lost page that this page follows (call ids are each
    // page's own, so one names one call).
    void note_call(const json::Value& args) {
        const json::Value* call = args.get("call");
        if (call == nullptr || !call->is_string()) return;
        for (auto& r : running)
            if (r.call == call->as_str()) r.note = args["note"];
    }

    void settle_call(std::uint64_t asked_by, const std::string& call, const std::string& name, bool ok,
                     const std::string& envelope) {
        json::Value note;
        std::erase_if(running, [&](RunningCall& r) {
            if (r.page != asked_by || r.call != call) return false;
            note = std::move(r.note);
            return true;
        });
        if (asked_by == page) {
            run_in_page(fmt::format("window.__kavexShell && window.__kavexShell.settle({}, {});", js_string(call),
                                    envelope));
            return;
        }
        auto parsed = json::parse_json_value(envelope);
        json::Value outcome = json::Object{{"call", json::Value(call)},
                                           {"command", json::Value(name)},
                                           {"ok", json::Value(ok)},
                                           {"value", parsed ? (*parsed)["value"] : json::Value()},
                                           {"note", std::move(note)}};
        spdlog::info("window main: the outcome of {} came after its page was gone", name);
        if (outcomes_taken) {
            run_in_page(fmt::format("window.__kavexShell && window.__kavexShell.emit({}, {});",
                                    js_string(kCallOutcomeEvent), json::compact_text(outcome)));
            settle_bar();
        } else {
            lost_outcomes.push_back(std::move(outcome));
        }
    }

    bool earlier_calls_run() const {
        return std::any_of(running.begin(), running.end(), [&](const RunningCall& r) { return r.page != page; });
    }

    // What a page loaded after another learns: the outcomes of the calls the
    // pages before it waited on, and those calls still running. Later
    // outcomes come as events, which the page listens to before it asks.
    json::Value take_call_outcomes() {
        json::Array outcomes;
        for (auto& o : lost_outcomes) outcomes.push_back(std::move(o));
        lost_outcomes.clear();
        outcomes_taken = true;
        json::Array still;
        for (const auto& r : running)
            if (r.page != page)
                still.push_back(json::Object{
                    {"call", json::Value(r.call)}, {"command", json::Value(r.name)}, {"note", r.note}});
        settle_bar();
        return json::Object{{"outcomes", json::Value(std::move(outcomes))}, {"running", json::Value(std::move(still))}};
    }

    // JavaScriptCore reads a script as UTF-8 only; a byte of another
    // encoding (a tool's output, say) must not cost the answer.
    void run_in_page(const std::string& script) {
        if (page_lost) return;
        const std::string text = json::valid_utf8(script) ? script : kavex::utf8_lossy(script);
        webkit_web_view_evaluate_javascript(view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // WebKit's web process ended (a crash, a kill, the system's memory
    // guard): the back end holds the state, so the page is shown anew. One
    // that ends again soon after is not reloaded in a loop: the user is
    // offered the retry.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Only the window's own end stops it on purpose.
        if (!*self->alive || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit";
        spdlog::warn("window main: the page's web process {}", why);
        ++self->page;
        self->page_lost = true;
        self->outcomes_taken = false;
        const char* at = webkit_web_view_get_uri(self->view);
        self->resume_uri = at != nullptr && g_str_has_prefix(at, "kavex://localhost/") ? at : kStartUri;
        const auto now = std::chrono::steady_clock::now();
        const bool again = self->last_reload && now - *self->last_reload < kQuickLoss;
        if (again) {
            spdlog::warn("window main: the page was lost again soon after its reload; the retry is offered");
            self->show_bar(true);
            return;
        }
        self->show_bar(false);
        self->reload_page();
    }

    void reload_page() {
        last_reload = std::chrono::steady_clock::now();
        page_lost = false;
        spdlog::info("window main: the page is loaded anew");
        gtk_widget_set_can_focus(GTK_WIDGET(view), TRUE);
        webkit_web_view_load_uri(view, resume_uri.c_str());
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }

    // The bar says that operations still run only while some do.
    void show_bar(bool retry) {
        bar_waits_outcomes = earlier_calls_run();
        const char* text = retry ? (bar_waits_outcomes ? kPageLostAgainText : kPageLostAgainIdleText)
                                 : (bar_waits_outcomes ? kPageReloadedText : kPageReloadedIdleText);
        gtk_label_set_text(GTK_LABEL(bar_label), text);
        // Without a page the retry is the one way on: nothing closes it.
        gtk_widget_set_visible(retry_button, retry);
        gtk_widget_set_visible(close_button, !retry);
        gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), retry ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING);
        gtk_widget_show(bar);
        if (!retry) return;
        // The keyboard is on the retry: the view without its page would keep
        // the focus and swallow the keys (Tab among them).
        gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
        gtk_widget_grab_focus(retry_button);
    }

    // The outcomes of the lost page's operations are on the new page, which
    // says them: the bar that promised them goes.
    void settle_bar() {
        if (!bar_waits_outcomes || page_lost || !outcomes_taken || earlier_calls_run()) return;
        bar_waits_outcomes = false;
        gtk_widget_hide(bar);
    }

    static void on_bar_response(GtkInfoBar* bar, gint response, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        gtk_widget_hide(GTK_WIDGET(bar));
        if (response == kRetryResponse && self->page_lost) self->reload_page();
    }

    // The page never navigates away from the program's own origin; links
    // the user opens as new pages go to the system's handler instead.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* self = static_cast<Impl*>(data);
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        if (uri != nullptr && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            self->callbacks.on_external_link) {
            const guint modifiers = webkit_navigation_action_get_modifiers(action);
            LinkClick click{uri,
                            webkit_navigation_action_get_mouse_button(action) == 1,
                            type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                            (modifiers & GDK_CONTROL_MASK) != 0,
                            (modifiers & GDK_SHIFT_MASK) != 0,
                            (modifiers & GDK_MOD1_MASK) != 0,
                            (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0};
            if (opens_in_system_handler(click)) {
                self->callbacks.on_external_link(uri);
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        if (uri != nullptr && g_str_has_prefix(uri, "kavex://localhost/")) {
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        CloseAction action = self->callbacks.on_close_requested ? self->callbacks.on_close_requested()
                                                                : CloseAction::Close;
        if (action == CloseAction::Hide && self->tray_state.load() != 1) {
            spdlog::info("window main: no tray icon is shown, so closing ends the program");
            action = CloseAction::Close;
        }
        gtk_widget_hide(self->window);
        if (action == CloseAction::Close) {
            self->status = 0;
            gtk_main_quit();
        }
        return TRUE;  // the window object stays; a hidden window can come back
    }

    static void on_tray_connection(AppIndicator*, gboolean connected, gpointer data) {
        static_cast<Impl*>(data)->tray_state = connected != FALSE ? 1 : 0;
        spdlog::info("tray icon {}", connected ? "shown" : "not shown");
    }
    // AppIndicator says nothing when there is no watcher at all: its absence
    // is learnt from the bus, and its arrival left to the icon's registration.
    static void on_no_tray_watcher(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->tray_state = 0;
    }

    void load_icon() {
        auto asset = resolve_asset_request(context.assets, context.config.security, kIconAsset);
        // Unknown paths fall back to the start page: only the image itself will do.
        if (!asset || asset->key != kIconAsset) {
            spdlog::warn("the program's icon is missing from the embedded assets");
            return;
        }
        // Named, not sniffed: sniffing loads the shared MIME database, on the
        // path to the window's first frame.
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr) {
            spdlog::warn("no PNG loader for the program's icon");
            return;
        }
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(asset->body.data()), asset->body.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            icon = gdk_pixbuf_loader_get_pixbuf(loader);
            if (icon != nullptr) g_object_ref(icon);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
        if (icon != nullptr) icon_png = std::move(asset->body);
    }

    // AppIndicator takes an icon by name from a folder: the mark goes to a
    // private folder in the user's runtime folder.
    std::string tray_icon_folder() const {
        if (icon_png.empty()) return {};
        std::string folder = std::string(g_get_user_runtime_dir()) + "/kavex-desktop-icons";
        if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return {};
        std::string file = folder + "/" + kTrayIconName + ".png";
        if (!g_file_set_contents(file.c_str(), icon_png.data(), static_cast<gssize>(icon_png.size()), nullptr))
            return {};
        return folder;
    }

    // Right click: no menu outside text fields; in them only the edit items.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer) {
        GList* items = webkit_context_menu_get_items(menu);
        std::vector<WebKitContextMenuItem*> widgets;
        std::vector<std::string> names;
        for (GList* l = items; l != nullptr; l = l->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
            widgets.push_back(item);
            names.emplace_back(edit_item_name(webkit_context_menu_item_get_stock_action(item)));
        }
        auto removed = filter_context_menu(webkit_hit_test_result_context_is_editable(hit) != FALSE, names);
        if (!removed) return TRUE;
        for (std::size_t index : *removed) webkit_context_menu_remove(menu, widgets[index]);
        return FALSE;
    }

    static std::string_view edit_item_name(WebKitContextMenuAction action) {
        switch (action) {
            case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
            case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return "pasteAsPlainText";
            case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "delete";
            case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "selectAll";
            default: return "";
        }
    }

    // Logical pixels of GTK times the monitor's scale.
    int scale() const {
        GdkWindow* gdk_window = gtk_widget_get_window(window);
        return gdk_window != nullptr ? std::max(1, gdk_window_get_scale_factor(gdk_window))
                                     : std::max(1, gtk_widget_get_scale_factor(window));
    }

    static std::optional<MonitorArea> area_of(GdkMonitor* monitor) {
        if (monitor == nullptr) return std::nullopt;
        GdkRectangle r{};
        gdk_monitor_get_workarea(monitor, &r);
        int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
        if (r.width <= 0 || r.height <= 0) return MonitorArea{r.x * s, r.y * s, 0, 0, static_cast<double>(s)};
        return MonitorArea{r.x * s, r.y * s, static_cast<std::uint32_t>(r.width * s),
                           static_cast<std::uint32_t>(r.height * s), static_cast<double>(s)};
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        static_cast<Impl*>(data)->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A document of its own from here on: what the one before it asked is
        // answered to the page, not into this document.
        if (event == WEBKIT_LOAD_COMMITTED && self->page_loaded) {
            ++self->page;
            self->outcomes_taken = false;
        }
        if (event != WEBKIT_LOAD_FINISHED) return;
        if (self->page_loaded) {
            spdlog::info("window main: page loaded again");
            return;
        }
        self->page_loaded = true;
        spdlog::info("window main: page loaded");
        self->watch_first_frame();
    }

    static void on_after_paint(GdkFrameClock* clock, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->first_frame_seen || !self->page_loaded || !gtk_widget_get_visible(self->window)) return;
        self->first_frame_seen = true;
        g_signal_handler_disconnect(clock, self->after_paint_handler);
        self->after_paint_handler = 0;
        spdlog::info("window main: first frame of the page drawn");
        self->log_page_timings();
        if (self->options.on_first_frame) self->options.on_first_frame();
    }

    // A slow start in a user's log shows where it went: when the page's
    // navigation began and its load ended, beside the window's own moments.
    void log_page_timings() {
        read_page_timings(view, [](const char* timings) { spdlog::info("window main: page timings {}", timings); });
    }

    // The page loads into a window already shown at its size, as a browser
    // window's does, so its first layout is for the size the window keeps.
    void load_page() {
        if (page_requested) return;
        page_requested = true;
        webkit_web_view_load_uri(view, kStartUri);
    }

    // Every call asks for a paint: the one at the page's load must come at
    // once, also when a watch made as the window was shown waits already,
    // or the frame that shows the page waits for the page's next repaint.
    void watch_first_frame() {
        if (first_frame_seen || !gtk_widget_get_realized(window)) return;
        GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
        if (clock == nullptr) return;
        if (after_paint_handler == 0)
            after_paint_handler = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), this);
        gtk_widget_queue_draw(window);
    }

    static void on_realize(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->page_loaded) self->watch_first_frame();
    }

    static void on_tray_activate(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kavex-item-id"));
        if (id != nullptr && self->callbacks.on_tray_item) self->callbacks.on_tray_item(id);
    }

    void append_items(GtkMenuShell* menu, const std::vector<TrayMenuItem>& items) {
        for (const auto& item : items) {
            GtkWidget* widget;
            if (item.separator) {
                widget = gtk_separator_menu_item_new();
            } else if (item.checked.has_value()) {
                widget = gtk_check_menu_item_new_with_label(item.text.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
            } else {
                // Plain labels: no mnemonic is read from the text.
                widget = gtk_menu_item_new_with_label(item.text.c_str());
            }
            gtk_widget_set_sensitive(widget, item.enabled);
            if (!item.submenu.empty()) {
                GtkWidget* sub = gtk_menu_new();
                append_items(GTK_MENU_SHELL(sub), item.submenu);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
            } else if (!item.separator) {
                g_object_set_data_full(G_OBJECT(widget), "kavex-item-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(widget, "activate", G_CALLBACK(on_tray_activate), this);
            }
            gtk_menu_shell_append(menu, widget);
        }
    }
};

GtkHost::GtkHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<GtkHost>> GtkHost::create(const ApplicationContext& context, HostCallbacks callbacks,
                                                 GtkHostOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) return fail(ErrorCode::INTERNAL, "cannot open a display for the window");
    const WindowConfig* config = context.window(kMainWindowLabel);
    if (config == nullptr) return fail(ErrorCode::INTERNAL, "no configuration for window main");

    auto impl = std::make_unique<Impl>(context, std::move(callbacks), std::move(options));
    Impl* self = impl.get();

    self->web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(self->web_context, kScheme, &Impl::serve_scheme, self, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    self->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(self->content, kChannel);
    g_signal_connect(self->content, (std::string("script-message-received::") + kChannel).c_str(),
                     G_CALLBACK(&Impl::on_script_message), self);

    self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->web_context,
                                              "user-content-manager", self->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(self->view);
    webkit_settings_set_enable_developer_extras(settings, config->devtools);
    webkit_settings_set_enable_javascript(settings, config->javascript);
    g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), self);
    g_signal_connect(self->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), self);
    g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), self);

    self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(self->window), config->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(self->window), static_cast<gint>(config->inner_size.width),
                                static_cast<gint>(config->inner_size.height));
    GdkGeometry geometry{};
    geometry.min_width = static_cast<gint>(config->min_inner_size.width);
    geometry.min_height = static_cast<gint>(config->min_inner_size.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(self->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(self->window), config->resizable);
    gtk_window_set_decorated(GTK_WINDOW(self->window), config->decorations);
    if (config->centered) gtk_window_set_position(GTK_WINDOW(self->window), GTK_WIN_POS_CENTER);
    self->load_icon();
    if (self->icon != nullptr) gtk_window_set_icon(GTK_WINDOW(self->window), self->icon);
    self->bar = gtk_info_bar_new();
    self->bar_label = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(self->bar_label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(self->bar_label), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(self->bar))), self->bar_label);
    self->retry_button = gtk_info_bar_add_button(GTK_INFO_BAR(self->bar), kRetryLabel, kRetryResponse);
    self->close_button = gtk_info_bar_add_button(GTK_INFO_BAR(self->bar), kCloseLabel, GTK_RESPONSE_CLOSE);
    g_signal_connect(self->bar, "response", G_CALLBACK(&Impl::on_bar_response), self);
    gtk_widget_show(self->bar_label);
    gtk_widget_set_no_show_all(self->bar, TRUE);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column), self->bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(self->view), TRUE, TRUE, 0);
    gtk_widget_show(column);
    gtk_container_add(GTK_CONTAINER(self->window), column);
    g_signal_connect(self->window, "delete-event", G_CALLBACK(&Impl::on_delete), self);
    g_signal_connect(self->window, "window-state-event", G_CALLBACK(&Impl::on_window_state), self);
    g_signal_connect(self->window, "realize", G_CALLBACK(&Impl::on_realize), self);
    gtk_widget_show(GTK_WIDGET(self->view));
    // Created hidden: the program shows it once it is sized, and its page
    // loads then (or when the loop starts, for a window kept hidden).
    if (config->visible) {
        gtk_widget_show(self->window);
        self->load_page();
    }
    return std::unique_ptr<GtkHost>(new GtkHost(std::move(impl)));
}

GtkHost::~GtkHost() {
    *impl_->alive = false;
    if (impl_->tray_watch != 0) g_bus_unwatch_name(impl_->tray_watch);
    if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
    if (impl_->icon != nullptr) g_object_unref(impl_->icon);
    if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
    if (impl_->content != nullptr) g_object_unref(impl_->content);
    if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
    // Replies still queued on the main context see `alive` false; let them run.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool show_start_refusal(const StartRefusal& refusal) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               "Kavex 无法启动");
    gtk_dialog_add_button(GTK_DIALOG(dialog), kCloseLabel, GTK_RESPONSE_CLOSE);
    std::string text = refusal.summary + refusal.advice;
    if (!refusal.path.empty()) text += "\n\n位置：" + refusal.path;
    if (!refusal.detail.empty()) text += "\n\n详细信息：" + refusal.detail;
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Kavex");
    auto on_signal = [](gpointer data) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_CLOSE);
        return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, on_signal, dialog);
    guint interrupt = g_unix_signal_add(SIGINT, on_signal, dialog);
    std::string logged = text;
    std::replace(logged.begin(), logged.end(), '\n', ' ');
    g_signal_connect(dialog, "map", G_CALLBACK(+[](GtkWidget*, gpointer logged) {
                         spdlog::info("the start refusal is shown: {}", static_cast<const std::string*>(logged)->c_str());
                     }),
                     &logged);
    gtk_dialog_run(GTK_DIALOG(dialog));
    g_source_remove(term);
    g_source_remove(interrupt);
    gtk_widget_destroy(dialog);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return true;
}

void GtkHost::request_close() { Impl::on_delete(impl_->window, nullptr, impl_.get()); }

void GtkHost::show_notice(const std::string& title, const std::string& text) {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(impl_->window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), kCloseLabel, GTK_RESPONSE_CLOSE);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
    spdlog::info("notice shown: {}", title);
}

int GtkHost::run() {
    impl_->status = 0;
    // A termination request from the session or a terminal ends the loop as
    // the tray's quit item does, so the program's normal teardown runs.
    auto on_signal = [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        spdlog::info("asked to end by a signal; quitting");
        self->status = 0;
        gtk_main_quit();
        return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, on_signal, impl_.get());
    guint interrupt = g_unix_signal_add(SIGINT, on_signal, impl_.get());
    impl_->load_page();
    gtk_main();
    g_source_remove(term);
    g_source_remove(interrupt);
    return impl_->status;
}

void GtkHost::quit(int status) {
    post_to_main([alive = impl_->alive, self = impl_.get(), status] {
        if (!*alive) return;
        self->status = status;
        gtk_main_quit();
    });
}

void GtkHost::post(std::function<void()> fn) {
    post_to_main([alive = impl_->alive, fn = std::move(fn)] {
        if (*alive) fn();
    });
}

void GtkHost::emit(std::string_view event, const json::Value& payload) {
    std::string script = fmt::format("window.__kavexShell && window.__kavexShell.emit({}, {});", js_string(event),
                                     json::compact_text(payload));
    post_to_main([alive = impl_->alive, self = impl_.get(), script = std::move(script)] {
        if (*alive) self->run_in_page(script);
    });
}

void GtkHost::show_window() {
    gtk_widget_show(impl_->window);
    impl_->load_page();
    impl_->watch_first_frame();
}

void GtkHost::hide_window() { gtk_widget_hide(impl_->window); }

void GtkHost::unminimize_window() { gtk_window_deiconify(GTK_WINDOW(impl_->window)); }

void GtkHost::focus_window() { gtk_window_present(GTK_WINDOW(impl_->window)); }

WindowState GtkHost::window_state() const {
    return WindowState{gtk_widget_get_visible(impl_->window) != FALSE,
                       gtk_window_is_active(GTK_WINDOW(impl_->window)) != FALSE, impl_->minimized};
}

namespace {

// Runs the chooser to its end: cancelled, a local path, or an item that is none.
SaveDialogAnswer run_chooser(GtkWidget* dialog) {
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    SaveDialogAnswer result;
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name != nullptr) {
            result.kind = SaveDialogAnswer::Kind::Chosen;
            result.path = name;
            g_free(name);
        } else {
            result.kind = SaveDialogAnswer::Kind::NotAFile;
        }
    }
    gtk_widget_destroy(dialog);
    return result;
}

}  // namespace

namespace {

void add_request_filter(GtkFileChooser* chooser, const SaveDialogRequest& request) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    for (const auto& ext : request.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
}

}  // namespace

// The file dialogs' buttons say what the page's buttons say for the same
// actions (GTK translates its own labels, never the ones it is given).
void GtkHost::show_save_dialog(SaveDialogRequest request, std::function<void(SaveDialogAnswer)> answer) {
    post_to_main([alive = impl_->alive, self = impl_.get(), request = std::move(request),
                  answer = std::move(answer)]() mutable {
        if (!*alive) return;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), GTK_WINDOW(self->window),
                                                        GTK_FILE_CHOOSER_ACTION_SAVE, "取消", GTK_RESPONSE_CANCEL,
                                                        "保存", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
        add_request_filter(chooser, request);
        answer(run_chooser(dialog));
    });
}

void GtkHost::show_open_dialog(SaveDialogRequest request, std::function<void(SaveDialogAnswer)> answer) {
    post_to_main([alive = impl_->alive, self = impl_.get(), request = std::move(request),
                  answer = std::move(answer)]() mutable {
        if (!*alive) return;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), GTK_WINDOW(self->window),
                                                        GTK_FILE_CHOOSER_ACTION_OPEN, "取消", GTK_RESPONSE_CANCEL,
                                                        "打开", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        add_request_filter(chooser, request);
        answer(run_chooser(dialog));
    });
}

void GtkHost::show_folder_dialog(std::string title, std::function<void(SaveDialogAnswer)> answer) {
    post_to_main([alive = impl_->alive, self = impl_.get(), title = std::move(title),
                  answer = std::move(answer)]() mutable {
        if (!*alive) return;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(self->window),
                                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                                                        GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
        answer(run_chooser(dialog));
    });
}

Status GtkHost::write_clipboard(std::string_view text) {
    post_to_main([alive = impl_->alive, copy = std::string(text)] {
        if (!*alive) return;
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (clipboard == nullptr) return;
        gtk_clipboard_set_text(clipboard, copy.c_str(), static_cast<gint>(copy.size()));
        gtk_clipboard_store(clipboard);
    });
    return {};
}

void GtkHost::set_theme(Theme theme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if (!impl_->initial_prefer_dark) impl_->initial_prefer_dark = current;
    gboolean dark = theme == Theme::Dark ? TRUE : theme == Theme::Light ? FALSE : *impl_->initial_prefer_dark;
    // Setting it, even to the value it has, makes GTK load its theme again
    // and restyle every widget.
    if ((dark != FALSE) != (current != FALSE)) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void GtkHost::set_tray_menu(TrayMenu menu) {
    Impl* self = impl_.get();
    if (self->indicator == nullptr) {
        self->indicator = new_tray_indicator(self->tray_icon_folder());
        g_signal_connect(self->indicator, "connection-changed", G_CALLBACK(&Impl::on_tray_connection), self);
        self->tray_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            nullptr, &Impl::on_no_tray_watcher, self, nullptr);
        app_indicator_set_status(self->indicator, APP_INDICATOR_STATUS_ACTIVE);
    }
    app_indicator_set_title(self->indicator, menu.tooltip.c_str());
    GtkWidget* gtk_menu = gtk_menu_new();
    self->append_items(GTK_MENU_SHELL(gtk_menu), menu.items);
    gtk_widget_show_all(gtk_menu);
    app_indicator_set_menu(self->indicator, GTK_MENU(gtk_menu));
    self->tray_menu = gtk_menu;
}

std::optional<bool> GtkHost::tray_shown() const {
    const int state = impl_->tray_state.load();
    if (state < 0) return std::nullopt;
    return state == 1;
}

void GtkHost::configure_webview() {
    post_to_main([alive = impl_->alive, self = impl_.get()] {
        if (!*alive) return;
        WebKitSettings* settings = webkit_web_view_get_settings(self->view);
        if (settings == nullptr) {
            spdlog::error("Unable to configure native webview behavior: the web view has no settings");
            return;
        }
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // There are no browser shortcuts to switch off: WebKitGTK's web view
        // acts on none of reload, zoom, history, find, print or caret keys,
        // which only reach the page (and its keyboard guard).
        g_signal_connect(self->view, "context-menu", G_CALLBACK(&Impl::on_context_menu), self);
    });
}

std::optional<MonitorArea> GtkHost::current_monitor() const {
    gtk_widget_realize(impl_->window);
    GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
    if (gdk_window == nullptr) return std::nullopt;
    return Impl::area_of(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window));
}

std::optional<MonitorArea> GtkHost::primary_monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    return Impl::area_of(gdk_display_get_primary_monitor(display));
}

std::optional<PixelSize> GtkHost::window_inner_size() const {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
    if (w <= 0 || h <= 0) return std::nullopt;
    int s = impl_->scale();
    return PixelSize{static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
}

std::optional<PixelSize> GtkHost::window_outer_size() const {
    // The frame is known only once the window manager has decorated the shown window.
    GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
    if (gdk_window == nullptr || !gtk_widget_get_mapped(impl_->window)) return std::nullopt;
    GdkRectangle r{};
    gdk_window_get_frame_extents(gdk_window, &r);
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    int s = impl_->scale();
    return PixelSize{static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)};
}

bool GtkHost::set_window_min_inner_size(PixelSize size) {
    int s = impl_->scale();
    GdkGeometry geometry{};
    geometry.min_width = std::max(1, static_cast<int>(size.width / static_cast<unsigned>(s)));
    geometry.min_height = std::max(1, static_cast<int>(size.height / static_cast<unsigned>(s)));
    gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    return true;
}

bool GtkHost::set_window_inner_size(PixelSize size) {
    int s = impl_->scale();
    gtk_window_resize(GTK_WINDOW(impl_->window), std::max(1, static_cast<int>(size.width / static_cast<unsigned>(s))),
                      std::max(1, static_cast<int>(size.height / static_cast<unsigned>(s))));
    return true;
}

bool GtkHost::set_window_position(std::int32_t x, std::int32_t y) {
    int s = impl_->scale();
    gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_NONE);
    gtk_window_move(GTK_WINDOW(impl_->window), x / s, y / s);
    return true;
}

void GtkHost::evaluate_script(std::string script, std::function<void(Result<json::Value>)> done) {
    struct Pending {
        std::function<void(Result<json::Value>)> done;
    };
    auto* pending = new Pending{std::move(done)};
    webkit_web_view_evaluate_javascript(
        impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                std::string text = error ? error->message : "script failed";
                if (error) g_error_free(error);
                p->done(fail(ErrorCode::INTERNAL, text));
                return;
            }
            char* json_text = jsc_value_to_json(value, 0);
            g_object_unref(value);
            if (json_text == nullptr) {
                p->done(json::Value());
                return;
            }
            auto parsed = json::parse_json_value(json_text);
            g_free(json_text);
            if (!parsed) {
                p->done(fail(ErrorCode::INTERNAL, parsed.error().display()));
                return;
            }
            p->done(std::move(*parsed));
        },
        pending);
}

std::optional<PixelSize> GtkHost::window_icon_size() const {
    GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
    if (gdk_window == nullptr) return std::nullopt;
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    // The first entry of the list: its width and height, 32-bit items that
    // GDK hands over as longs.
    if (!gdk_property_get(gdk_window, gdk_atom_intern_static_string("_NET_WM_ICON"),
                          gdk_atom_intern_static_string("CARDINAL"), 0, 8, FALSE, &type, &format, &length, &data)) {
        return std::nullopt;
    }
    std::optional<PixelSize> size;
    if (format == 32 && length >= static_cast<gint>(2 * sizeof(long))) {
        const auto* items = reinterpret_cast<const long*>(data);
        if (items[0] > 0 && items[1] > 0)
            size = PixelSize{static_cast<std::uint32_t>(items[0]), static_cast<std::uint32_t>(items[1])};
    }
    g_free(data);
    return size;
}

std::string GtkHost::tray_image_file() const {
    if (impl_->indicator == nullptr) return {};
    const gchar* folder = app_indicator_get_icon_theme_path(impl_->indicator);
    const gchar* name = app_indicator_get_icon(impl_->indicator);
    if (folder == nullptr || name == nullptr) return {};
    return std::string(folder) + "/" + name + ".png";
}

Result<WindowImage> GtkHost::capture_window() const {
    GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
    if (gdk_window == nullptr || !gtk_widget_get_visible(impl_->window)) {
        return fail(ErrorCode::INTERNAL, "the window is not shown");
    }
    int width = gdk_window_get_width(gdk_window);
    int height = gdk_window_get_height(gdk_window);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_window, 0, 0, width, height);
    if (pixbuf == nullptr) return fail(ErrorCode::INTERNAL, "cannot read the window's pixels");
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    WindowImage image;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    image.rgba.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
    for (int y = 0; y < image.height; ++y) {
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        image.rgba.insert(image.rgba.end(), row, row + static_cast<std::ptrdiff_t>(image.width) * 4);
    }
    g_object_unref(rgba);
    return image;
}

}  // namespace kavex::shell
