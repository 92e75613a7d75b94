// Serves the embedded front end through the loopback host for the browser
// test, with a stand-in back end: a fixed snapshot, update_settings, and an
// event after each settings change. Prints "KAVEX_URL <entry url>" and every
// call as "CALL <name> <args>"; ends when its standard input closes.
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/json/writer.hpp"
#include "fixture_snapshot.hpp"
#include "shell/app_config.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/loopback_host.hpp"

using namespace kavex;
using namespace kavex::shell;

int main() {
    auto context = build_application_context(embedded_asset_table());
    if (!context) {
        std::cerr << context.error().display() << "\n";
        return 1;
    }
    std::mutex out_mutex;
    std::string theme = "light";
    LoopbackHost* host_ptr = nullptr;
    LoopbackHost host(*context, HostCallbacks{.on_command = [&](InvokeRequest req, Reply reply) {
                          {
                              std::lock_guard lock(out_mutex);
                              std::cout << "CALL " << req.name << " " << json::compact_text(req.args) << std::endl;
                          }
                          if (req.name == "get_snapshot" || req.name == "refresh_desktop_config") {
                              reply.resolve(testing::fixture_snapshot(theme));
                          } else if (req.name == "update_settings") {
                              auto t = req.args["patch"]["theme"].as_str();
                              if (!t.empty()) theme = std::string(t);
                              reply.resolve(testing::fixture_snapshot(theme));
                              host_ptr->emit("app-event", json::Object{{"kind", json::Value("line_switched")},
                                                                       {"from", json::Value()},
                                                                       {"to", json::Value("a")}});
                          } else if (req.name == "pending_resource_link") {
                              reply.resolve(json::Value());
                          } else {
                              placeholder_command_handler()(std::move(req), std::move(reply));
                          }
                      }});
    host_ptr = &host;
    if (auto started = host.start(); !started) {
        std::cerr << started.error().display() << "\n";
        return 1;
    }
    {
        std::lock_guard lock(out_mutex);
        std::cout << "KAVEX_URL " << host.entry_url() << std::endl;
    }
    std::thread stdin_watch([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        host.quit(0);
    });
    int status = host.run();
    stdin_watch.join();
    host.stop();
    return status;
}
