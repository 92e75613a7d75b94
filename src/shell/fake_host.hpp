#pragma once
// An in-process host for unit tests: no window and no page; calls are made
// with invoke(), and what the program does to the window, the tray and the
// page is recorded for the test to read.

#include <mutex>
#include <string>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/shell_host.hpp"
#include "shell/task_loop.hpp"

namespace kavex::shell {

struct EmittedEvent {
    std::string event;
    json::Value payload;
};

// The fake window's geometry: what the host reports, and what the program asked for.
struct FakeGeometry {
    std::optional<MonitorArea> current_monitor;
    std::optional<MonitorArea> primary_monitor;
    std::optional<PixelSize> inner;
    // Outer size minus inner size; the outer size is unknown without it.
    std::optional<PixelSize> frame;
    bool refuse_requests = false;

    std::optional<PixelSize> min_inner;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
};

class FakeHost final : public ShellHost {
public:
    explicit FakeHost(HostCallbacks callbacks, PermissionSet permissions = build_permission_set());

    int run() override { return loop_.run(); }
    void quit(int status = 0) override;
    void post(std::function<void()> fn) override { loop_.post(std::move(fn)); }
    void emit(std::string_view event, const json::Value& payload) override;
    void show_window() override;
    void hide_window() override;
    void unminimize_window() override;
    void focus_window() override;
    WindowState window_state() const override;
    void set_theme(Theme theme) override;
    void set_tray_menu(TrayMenu menu) override;
    [[nodiscard]] std::optional<bool> tray_shown() const override;
    void configure_webview() override;
    std::optional<MonitorArea> current_monitor() const override;
    std::optional<MonitorArea> primary_monitor() const override;
    std::optional<PixelSize> window_inner_size() const override;
    std::optional<PixelSize> window_outer_size() const override;
    bool set_window_min_inner_size(PixelSize size) override;
    bool set_window_inner_size(PixelSize size) override;
    bool set_window_position(std::int32_t x, std::int32_t y) override;

    void set_geometry(FakeGeometry geometry);
    // What tray_shown() answers (none at first).
    void set_tray_shown(std::optional<bool> shown);
    [[nodiscard]] FakeGeometry geometry() const;
    [[nodiscard]] int webview_configurations() const;

    // A call of the page; waits for its answer (which may come from any thread).
    InvokeOutcome invoke(std::string name, json::Value args = json::Value::object());
    // The user asks to close window `main`.
    void request_close();
    // The user chooses a tray menu item.
    void choose_tray_item(const std::string& id);
    // The user minimises the window.
    void minimize_window();

    [[nodiscard]] std::vector<EmittedEvent> events() const;
    [[nodiscard]] Theme theme() const;
    [[nodiscard]] std::optional<TrayMenu> tray_menu() const;
    [[nodiscard]] std::optional<int> quit_status() const;
    TaskLoop& loop() { return loop_; }

private:
    HostCallbacks callbacks_;
    PermissionSet permissions_;
    TaskLoop loop_;
    mutable std::mutex mutex_;
    std::vector<EmittedEvent> events_;
    WindowState window_;
    Theme theme_ = Theme::System;
    std::optional<TrayMenu> tray_;
    std::optional<bool> tray_shown_;
    std::optional<int> quit_status_;
    FakeGeometry geometry_;
    int webview_configurations_ = 0;
};

}  // namespace kavex::shell
