#pragma once
// A host that serves the front end over HTTP on 127.0.0.1, so that a headless
// browser can drive it in tests. Only test programs start it; the desktop
// program has no way to.
//
// Every request must carry the host's random token (query parameter `token`
// once, which sets a cookie; then the cookie or the header X-Kavex-Token), a
// Host header naming the host's own address, and no Origin other than its
// own; anything else is refused with 403.
//
//   GET  /...             the embedded assets, as the desktop window gets them
//   POST /ipc/<command>   JSON arguments in, the envelope {"ok","value"} out
//   GET  /events          server-sent events: data {"event": name, "payload": value}

#include <cstdint>
#include <memory>
#include <string>

#include "shell/app_config.hpp"
#include "shell/shell_host.hpp"

namespace kavex::shell {

struct LoopbackOptions {
    std::uint16_t port = 0;  // 0: any free port
    // Fixed token for tests; a fresh random one when empty.
    std::string token;
};

class LoopbackHost final : public ShellHost {
public:
    LoopbackHost(const ApplicationContext& context, HostCallbacks callbacks, LoopbackOptions options = {});
    ~LoopbackHost() override;
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    // Binds 127.0.0.1 and starts serving on a thread of its own.
    Status start();
    // Stops serving; the event loop is not affected.
    void stop();

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] const std::string& token() const;
    // "http://127.0.0.1:PORT"
    [[nodiscard]] std::string origin() const;
    // The address a browser opens first: the origin with the token.
    [[nodiscard]] std::string entry_url() const;

    int run() override;
    void quit(int status = 0) override;
    void post(std::function<void()> fn) override;
    void emit(std::string_view event, const json::Value& payload) override;
    void show_window() override;
    void hide_window() override;
    void unminimize_window() override;
    void focus_window() override;
    WindowState window_state() const override;
    void set_theme(Theme theme) override;
    void set_tray_menu(TrayMenu menu) override;
    // A browser's page has no tray beside it: closing would end the program.
    [[nodiscard]] std::optional<bool> tray_shown() const override { return false; }

    // The user chooses a tray menu item / asks to close the window (tests).
    void choose_tray_item(const std::string& id);
    void request_close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavex::shell
