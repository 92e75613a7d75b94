#pragma once
// ShellHost: what the program needs of the window system that shows the front
// end. Three hosts implement it: the GTK window (the program), a loopback HTTP
// server for browser tests, and an in-process fake for unit tests.
//
// Commands from the front end reach a CommandHandler, which answers through a
// one-shot Reply from any thread; the host hands the answer to the page as the
// envelope {"ok": bool, "value": ...}: the page's call resolves with `value`,
// or rejects with it (a KavexError object, or a plain string from the shell).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace kavex::shell {

// The value a command call settles with: a value, or a result that the
// command already wrote as one compact JSON text (`body`, which then stands
// for `value`).
struct InvokeOutcome {
    bool ok = true;
    json::Value value;
    std::optional<std::string> body;

    static InvokeOutcome resolved(json::Value v) { return {true, std::move(v), std::nullopt}; }
    static InvokeOutcome rejected(json::Value v) { return {false, std::move(v), std::nullopt}; }
    // `json_text` must be one valid JSON text.
    static InvokeOutcome resolved_text(std::string json_text) { return {true, json::Value(), std::move(json_text)}; }
    static InvokeOutcome from(Result<json::Value> result);
    // The settled value as a tree (the body parsed when there is one).
    [[nodiscard]] json::Value result() const;
    // {"ok": ..., "value": ...}
    [[nodiscard]] json::Value envelope() const;
    // The same as compact text, the body copied in without a second pass.
    [[nodiscard]] std::string envelope_text() const;
};

// Answers one call exactly once, from any thread. A Reply dropped without an
// answer rejects the call, so the page never waits forever.
class Reply {
public:
    using Sink = std::function<void(InvokeOutcome)>;
    Reply() = default;
    explicit Reply(Sink sink);
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void send(InvokeOutcome outcome);
    void resolve(json::Value v) { send(InvokeOutcome::resolved(std::move(v))); }
    void reject(json::Value v) { send(InvokeOutcome::rejected(std::move(v))); }
    void finish(Result<json::Value> result) { send(InvokeOutcome::from(std::move(result))); }
    [[nodiscard]] bool answered() const { return !sink_; }

private:
    Sink sink_;
};

// One call of the front end as the host received it.
struct InvokeRequest {
    std::string name;
    json::Value args;  // the JSON object of named arguments
    std::string window_label = "main";
    std::string webview_label = "main";
};

using CommandHandler = std::function<void(InvokeRequest request, Reply reply)>;

// Answers every command with INTERNAL "not yet built": stands in until the
// command dispatcher exists.
CommandHandler placeholder_command_handler();

struct PermissionSet;
// What every host does with a call of the page served by the program: checks
// it against the permission set, answers facility operations itself, and
// hands program commands to the handler.
void route_front_end_call(const PermissionSet& permissions, const CommandHandler& handler, InvokeRequest request,
                          Reply reply);

// Menu of the tray icon, as plain data; hosts only draw it.
struct TrayMenuItem {
    std::string id;  // reported back when the item is chosen
    std::string text;
    bool enabled = true;
    std::optional<bool> checked;  // a check item when set
    std::vector<TrayMenuItem> submenu;
    bool separator = false;
};

struct TrayMenu {
    std::string tooltip;
    std::vector<TrayMenuItem> items;
};

enum class Theme { Light, Dark, System };

struct WindowState {
    bool visible = false;
    bool focused = false;
    bool minimized = false;
};

// What the window does when the user asks to close it.
enum class CloseAction { Close, Hide };

// A monitor's work area in physical pixels and its scale factor (physical
// pixels per logical pixel).
struct MonitorArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
};

// A window size in physical pixels.
struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct HostCallbacks {
    CommandHandler on_command;
    // A tray menu item was chosen (its id).
    std::function<void(const std::string& item_id)> on_tray_item;
    // Decides a close request of window `main`; closing when unset.
    std::function<CloseAction()> on_close_requested;
    // A clicked link that goes to the system's default handler (see opens_in_system_handler).
    std::function<void(const std::string& address)> on_external_link;
};

// Sends an event to the front end of window `main`.
using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;

class ShellHost {
public:
    virtual ~ShellHost() = default;

    // Runs the event loop on the calling thread until quit(); returns the status.
    virtual int run() = 0;
    // Ends the event loop; callable from any thread.
    virtual void quit(int status = 0) = 0;
    // Runs `fn` on the event loop's thread; callable from any thread.
    virtual void post(std::function<void()> fn) = 0;

    // Sends an event to the page; callable from any thread. Events sent before the
    // page listens are lost.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;

    // Window `main`; these run on the event loop's thread (post() from elsewhere).
    virtual void show_window() = 0;
    virtual void hide_window() = 0;
    virtual void unminimize_window() = 0;
    virtual void focus_window() = 0;
    virtual WindowState window_state() const = 0;
    virtual void set_theme(Theme theme) = 0;

    // Replaces the tray icon's menu (creates the icon the first time).
    virtual void set_tray_menu(TrayMenu menu) = 0;
    // Whether the desktop shows the tray icon, so that closing the window can
    // hide it there; none while the host cannot tell yet. Callable from any thread.
    [[nodiscard]] virtual std::optional<bool> tray_shown() const { return std::nullopt; }

    // Queues the program's own settings of the web view of window `main`
    // (developer tools, shortcuts, context menu); they run on the event loop's
    // thread. Hosts without a web view of their own have nothing to do.
    virtual void configure_webview() {}

    // Geometry of window `main`, on the event loop's thread, in physical
    // pixels. A host that cannot tell answers none (or false for a request it
    // cannot carry out); the window is then shown as configured.
    virtual std::optional<MonitorArea> current_monitor() const { return std::nullopt; }
    virtual std::optional<MonitorArea> primary_monitor() const { return std::nullopt; }
    virtual std::optional<PixelSize> window_inner_size() const { return std::nullopt; }
    virtual std::optional<PixelSize> window_outer_size() const { return std::nullopt; }
    virtual bool set_window_min_inner_size(PixelSize) { return false; }
    virtual bool set_window_inner_size(PixelSize) { return false; }
    virtual bool set_window_position(std::int32_t, std::int32_t) { return false; }

    [[nodiscard]] EventSink event_sink() {
        return [this](std::string_view event, const json::Value& payload) { emit(event, payload); };
    }
};

}  // namespace kavex::shell
