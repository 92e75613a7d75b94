#pragma once
// Driving window `main` from a test on the GTK main loop: turning the loop,
// reading the page through scripts, and input as the devices would send it.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/json/value.hpp"
#include "shell/gtk/gtk_host.hpp"

namespace kavex::shell::testing {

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

inline void spin_for(std::chrono::milliseconds time) {
    spin_until([] { return false; }, time);
}

inline Result<json::Value> eval(GtkHost& host, const std::string& script) {
    std::optional<Result<json::Value>> out;
    host.evaluate_script(script, [&](Result<json::Value> r) { out = std::move(r); });
    // A page being loaded anew answers once it is there.
    if (!spin_until([&] { return out.has_value(); }, std::chrono::seconds(120))) {
        return fail(ErrorCode::INTERNAL, "script timed out");
    }
    return std::move(*out);
}

// Whether the condition comes true in the page; it is given as long as a
// slow machine may need, since only what the page shows is asked of it.
inline bool eventually(GtkHost& host, const std::string& condition,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto v = eval(host, "!!(" + condition + ")");
        if (v && v->is_bool() && v->as_bool()) return true;
        spin_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A script that makes a call of the page's channel as the page's own calls
// are made, its answer kept in window.__answers[key] (and none kept there
// for a call the shell never answers).
inline std::string call_from_page(const std::string& cmd, const std::string& key) {
    return "(() => { const shell = window.__kavexShell; window.__answers = window.__answers || {};"
           " if (!shell.__tested) { const own = shell.settle; shell.__keys = {};"
           " shell.settle = (id, reply) => { const k = shell.__keys[id];"
           " if (k === undefined) return own(id, reply); delete shell.__keys[id]; window.__answers[k] = reply; };"
           " shell.__tested = true; }"
           " const id = 'test-' + Math.random().toString(36).slice(2); shell.__keys[id] = '" + key + "';"
           " window.webkit.messageHandlers.kavex.postMessage({id, cmd: '" + cmd + "', args: {}}); return true; })()";
}

// The widget of a type in the program's windows (the first found).
inline GtkWidget* find_widget(GtkWidget* widget, const char* type_name) {
    if (g_type_is_a(G_OBJECT_TYPE(widget), g_type_from_name(type_name))) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
        found = find_widget(GTK_WIDGET(c->data), type_name);
    g_list_free(children);
    return found;
}

inline GtkWidget* program_widget(const char* type_name) {
    GtkWidget* found = nullptr;
    GList* listed = gtk_window_list_toplevels();
    for (GList* l = listed; l != nullptr && found == nullptr; l = l->next)
        found = find_widget(GTK_WIDGET(l->data), type_name);
    g_list_free(listed);
    return found;
}

// The web view in the program's one window.
inline GtkWidget* program_web_view() { return program_widget("WebKitWebView"); }

// A key pressed and released on the focused web view, as the keyboard would.
inline void press_key(GtkWidget* view, guint keyval, GdkModifierType state) {
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    const guint16 code = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
        e->key.send_event = TRUE;
        e->key.time = GDK_CURRENT_TIME;
        e->key.state = state;
        e->key.keyval = keyval;
        e->key.hardware_keycode = code;
        gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
}

// A left click at a point of the web view (its own coordinates), made by
// the X server as the mouse would make it.
inline void click_at(GtkWidget* view, double x, double y) {
    GdkWindow* window = gtk_widget_get_window(view);
    int left = 0, top = 0;
    gdk_window_get_origin(window, &left, &top);
    if (!gtk_widget_get_has_window(view)) {
        GtkAllocation at{};
        gtk_widget_get_allocation(view, &at);
        left += at.x;
        top += at.y;
    }
    Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(view));
    XTestFakeMotionEvent(display, -1, left + static_cast<int>(x), top + static_cast<int>(y), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
}

}  // namespace kavex::shell::testing
