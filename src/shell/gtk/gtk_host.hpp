#pragma once
// The desktop host: window `main` as a GTK 3 window with a WebKitGTK web view
// that loads the embedded front end from the kavex:// scheme, the command
// channel as a script-message handler whose answers, as events, are script calls
// into the page, and the tray icon through AppIndicator.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/app_handle.hpp"
#include "shell/shell_host.hpp"

namespace kavex::shell {

// Pixels of the window as drawn, 8-bit RGBA rows without padding.
struct WindowImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct GtkHostOptions {
    // Called once, on the event loop's thread, when the window first shows the
    // loaded page.
    std::function<void()> on_first_frame;
};

// A start that stopped, told in a window of its own: what is wrong and what
// to do first, then the file or folder concerned and the system's own detail.
// Runs until the user closes it (or the process is asked to end). False when
// no display can be opened.
struct StartRefusal {
    std::string summary;
    std::string advice;
    std::string path;
    std::string detail;
};
bool show_start_refusal(const StartRefusal& refusal);

class GtkHost final : public ShellHost {
public:
    // Fails when no display can be opened.
    static Result<std::unique_ptr<GtkHost>> create(const ApplicationContext& context, HostCallbacks callbacks,
                                                   GtkHostOptions options = {});
    ~GtkHost() override;
    GtkHost(const GtkHost&) = delete;
    GtkHost& operator=(const GtkHost&) = delete;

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
    [[nodiscard]] std::optional<bool> tray_shown() const override;
    void configure_webview() override;
    std::optional<MonitorArea> current_monitor() const override;
    std::optional<MonitorArea> primary_monitor() const override;
    std::optional<PixelSize> window_inner_size() const override;
    std::optional<PixelSize> window_outer_size() const override;
    bool set_window_min_inner_size(PixelSize size) override;
    bool set_window_inner_size(PixelSize size) override;
    bool set_window_position(std::int32_t x, std::int32_t y) override;

    // As the window's close button: the close handler decides, and without a
    // shown tray icon closing ends the loop.
    void request_close();

    // A notice over window `main` that the user closes; does not wait.
    void show_notice(const std::string& title, const std::string& text);

    // Runs a script in the page and hands its JSON result back on the event
    // loop's thread (used by the window tests to read the page).
    void evaluate_script(std::string script, std::function<void(Result<json::Value>)> done);
    // A file chooser over the window; `answer` is called on the event loop's
    // thread (dropped without a call when the window went away first).
    void show_save_dialog(SaveDialogRequest request, std::function<void(SaveDialogAnswer)> answer);
    // The same for opening one existing file.
    void show_open_dialog(SaveDialogRequest request, std::function<void(SaveDialogAnswer)> answer);
    // The same for choosing a folder.
    void show_folder_dialog(std::string title, std::function<void(SaveDialogAnswer)> answer);
    // Puts text on the clipboard (from any thread; the copy happens on the event loop's thread).
    Status write_clipboard(std::string_view text);
    // The window's pixels as the screen shows them.
    Result<WindowImage> capture_window() const;
    // What the desktop is given to show for the program: the size of the
    // window's icon as the window manager reads it (none before the window is
    // realised or without an icon), and the image file the tray item names
    // (empty before the tray exists or without an image).
    std::optional<PixelSize> window_icon_size() const;
    std::string tray_image_file() const;

    struct Impl;

private:
    explicit GtkHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavex::shell
