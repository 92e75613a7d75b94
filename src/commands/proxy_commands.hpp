#pragma once
// The local proxy's commands: start_local_proxy, stop_local_proxy,
// local_proxy_status and save_local_proxy.

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "proxy/manager.hpp"

namespace kavex::commands {

// How a proxy state is built from the App: its saved providers (copied under
// the settings lock), its vault and its platform-session counter.
proxy::PrepareState prepare_proxy_state(std::shared_ptr<app::App> core, http::Network network,
                                        async::asio::thread_pool& blocking, proxy::ProxyLimits limits = {});

// Loads the stored configuration and brings the proxy in line with it.
async::Task<Status> start_local_proxy(std::shared_ptr<app::App> core, proxy::Manager& manager,
                                      async::Runtime& runtime);
// Validates and stores a configuration; refused while the proxy runs.
async::Task<Status> save_local_proxy(app::App& core, proxy::Manager& manager, proxy::LocalProxyConfig config,
                                     async::asio::thread_pool& blocking);

void add_proxy_commands(CommandBodies& bodies);

}  // namespace kavex::commands
