/*
 * Stands in for a real window by keeping its state in plain fields that the program changes and
 * tests read back. One mutex guards the recorded state, and getters return copies, so a test can
 * look while other threads work. Calls that play the user's part, such as request_close, run the
 * program's callbacks without holding that mutex, so a callback may call back into the host.
 */
#include "shell/fake_host.hpp"

#include <future>

namespace kavex::shell {

FakeHost::FakeHost(HostCallbacks callbacks, PermissionSet permissions)
    : callbacks_(std::move(callbacks)), permissions_(std::move(permissions)) {}

void FakeHost::quit(int status) {
    {
        // The status is stored before the loop is told to stop, so whoever sees the loop end can
        // already read it. The lock is released first, so the loop is never called with it held.
        std::lock_guard lock(mutex_);
        quit_status_ = status;
    }
    loop_.quit(status);
}

void FakeHost::emit(std::string_view event, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
}

void FakeHost::show_window() {
    std::lock_guard lock(mutex_);
    window_.visible = true;
}

void FakeHost::hide_window() {
    std::lock_guard lock(mutex_);
    window_.visible = false;
    // Hiding and minimizing both take the focus away; showing or restoring does not give it back.
    window_.focused = false;
}

void FakeHost::unminimize_window() {
    std::lock_guard lock(mutex_);
    window_.minimized = false;
}

void FakeHost::minimize_window() {
    std::lock_guard lock(mutex_);
    window_.minimized = true;
    window_.focused = false;
}

void FakeHost::focus_window() {
    std::lock_guard lock(mutex_);
    // A request to focus a hidden window is dropped, so the program has to show it first.
    if (window_.visible) window_.focused = true;
}

WindowState FakeHost::window_state() const {
    std::lock_guard lock(mutex_);
    return window_;
}

void FakeHost::set_theme(Theme theme) {
    std::lock_guard lock(mutex_);
    theme_ = theme;
}

void FakeHost::set_tray_menu(TrayMenu menu) {
    std::lock_guard lock(mutex_);
    tray_ = std::move(menu);
}

// Blocks until the reply arrives. The reply refers to the promise on this stack frame, which lives
// long enough because the wait ends only once the answer is set. A command that answers from work
// posted to the loop needs another thread to be running that loop.
InvokeOutcome FakeHost::invoke(std::string name, json::Value args) {
    std::promise<InvokeOutcome> answer;
    auto future = answer.get_future();
    route_front_end_call(permissions_, callbacks_.on_command, InvokeRequest{std::move(name), std::move(args)},
                         Reply([&answer](InvokeOutcome outcome) { answer.set_value(std::move(outcome)); }));
    // The page receives the answer as JSON text and reads it back.
    InvokeOutcome outcome = future.get();
    if (outcome.body) {
        // The value is taken from the body before the body is cleared, so tests find the answer in
        // one place.
        outcome.value = outcome.result();
        outcome.body.reset();
    }
    return outcome;
}

void FakeHost::request_close() {
    // Without a callback the window closes, which here means quitting with status 0.
    CloseAction action = callbacks_.on_close_requested ? callbacks_.on_close_requested() : CloseAction::Close;
    if (action == CloseAction::Hide) {
        hide_window();
    } else {
        quit(0);
    }
}

void FakeHost::choose_tray_item(const std::string& id) {
    if (callbacks_.on_tray_item) callbacks_.on_tray_item(id);
}

std::vector<EmittedEvent> FakeHost::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

Theme FakeHost::theme() const {
    std::lock_guard lock(mutex_);
    return theme_;
}

std::optional<bool> FakeHost::tray_shown() const {
    std::lock_guard lock(mutex_);
    return tray_shown_;
}

void FakeHost::set_tray_shown(std::optional<bool> shown) {
    std::lock_guard lock(mutex_);
    tray_shown_ = shown;
}

std::optional<TrayMenu> FakeHost::tray_menu() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

void FakeHost::configure_webview() {
    std::lock_guard lock(mutex_);
    ++webview_configurations_;
}

int FakeHost::webview_configurations() const {
    std::lock_guard lock(mutex_);
    return webview_configurations_;
}

std::optional<MonitorArea> FakeHost::current_monitor() const {
    std::lock_guard lock(mutex_);
    return geometry_.current_monitor;
}

std::optional<MonitorArea> FakeHost::primary_monitor() const {
    std::lock_guard lock(mutex_);
    return geometry_.primary_monitor;
}

std::optional<PixelSize> FakeHost::window_inner_size() const {
    std::lock_guard lock(mutex_);
    return geometry_.inner;
}

std::optional<PixelSize> FakeHost::window_outer_size() const {
    std::lock_guard lock(mutex_);
    // Unknown unless both parts are set: an inner size of 800x600 with a frame of 10x40 gives
    // 810x640.
    if (!geometry_.inner || !geometry_.frame) return std::nullopt;
    return PixelSize{geometry_.inner->width + geometry_.frame->width, geometry_.inner->height + geometry_.frame->height};
}

bool FakeHost::set_window_min_inner_size(PixelSize size) {
    std::lock_guard lock(mutex_);
    // A refused request leaves the recorded geometry untouched.
    if (geometry_.refuse_requests) return false;
    geometry_.min_inner = size;
    return true;
}

bool FakeHost::set_window_inner_size(PixelSize size) {
    std::lock_guard lock(mutex_);
    if (geometry_.refuse_requests) return false;
    // The new size is what window_inner_size reports from now on, and the outer size follows it.
    // It is not checked against min_inner.
    geometry_.inner = size;
    return true;
}

bool FakeHost::set_window_position(std::int32_t x, std::int32_t y) {
    std::lock_guard lock(mutex_);
    if (geometry_.refuse_requests) return false;
    geometry_.position = {x, y};
    return true;
}

void FakeHost::set_geometry(FakeGeometry geometry) {
    std::lock_guard lock(mutex_);
    // Replaces everything, including the minimum size and position recorded from earlier requests.
    geometry_ = std::move(geometry);
}

FakeGeometry FakeHost::geometry() const {
    std::lock_guard lock(mutex_);
    return geometry_;
}

std::optional<int> FakeHost::quit_status() const {
    std::lock_guard lock(mutex_);
    return quit_status_;
}

}  // namespace kavex::shell
