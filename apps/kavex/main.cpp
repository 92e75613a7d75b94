// Process entry of the desktop program. Until the application state and the
// command dispatcher exist, the window shows the front end with a stand-in
// back end that answers every command with "not yet built".
#include <spdlog/cfg/env.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "shell/app_config.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gtk/gtk_host.hpp"

using namespace kavex;
using namespace kavex::shell;

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // Only errors are logged unless SPDLOG_LEVEL asks for more.
    spdlog::set_level(spdlog::level::err);
    spdlog::cfg::load_env_levels();

    auto context = build_application_context(embedded_asset_table());
    if (!context) {
        std::fprintf(stderr, "creating the generated application context failed: %s\n",
                     context.error().display().c_str());
        return 101;
    }

    GtkHost* window = nullptr;
    auto host = GtkHost::create(*context, HostCallbacks{
                                              .on_command = placeholder_command_handler(),
                                              .on_tray_item =
                                                  [&window](const std::string& id) {
                                                      if (id == "show") {
                                                          window->show_window();
                                                          window->unminimize_window();
                                                          window->focus_window();
                                                      } else if (id == "quit") {
                                                          window->quit(0);
                                                      }
                                                  },
                                          });
    if (!host) {
        std::fprintf(stderr, "error while running morvane desktop: %s\n", host.error().message().c_str());
        return 101;
    }
    window = host->get();
    window->set_tray_menu(TrayMenu{"Kavex Desktop", {{"show", "打开 Kavex 助手"}, {"quit", "退出"}}});
    window->show_window();
    return window->run();
}
