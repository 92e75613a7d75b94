#include "shell/fake_host.hpp"

#include <future>

namespace kavex::shell {

FakeHost::FakeHost(HostCallbacks callbacks, PermissionSet permissions)
    : callbacks_(std::move(callbacks)), permissions_(std::move(permissions)) {}

void FakeHost::quit(int status) {
    {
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

InvokeOutcome FakeHost::invoke(std::string name, json::Value args) {
    std::promise<InvokeOutcome> answer;
    auto future = answer.get_future();
    route_front_end_call(permissions_, callbacks_.on_command, InvokeRequest{std::move(name), std::move(args)},
                         Reply([&answer](InvokeOutcome outcome) { answer.set_value(std::move(outcome)); }));
    return future.get();
}

void FakeHost::request_close() {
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

std::optional<TrayMenu> FakeHost::tray_menu() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

std::optional<int> FakeHost::quit_status() const {
    std::lock_guard lock(mutex_);
    return quit_status_;
}

}  // namespace kavex::shell
