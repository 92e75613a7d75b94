#pragma once
// The local proxy's commands: start_local_proxy, stop_local_proxy,
// local_proxy_status, save_local_proxy and provision_local_proxy.

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "official/device_flow.hpp"
#include "proxy/manager.hpp"

namespace kavex::commands {

// The check of a platform-bound provider before the proxy uses it.
using BindingCheck = std::function<async::Task<Status>(std::shared_ptr<app::App>, const settings::LocalProvider&)>;

// The platform's own check, with the signed-in session's access token.
async::Task<Status> check_provider_binding(std::shared_ptr<app::App> core, const settings::LocalProvider& provider);

// How a proxy state is built from the App: its saved providers (copied under
// the settings lock), its official accounts with a chosen model (under their
// lock), its vault and its platform-session counter; every routed provider
// with a platform binding passes `check` first. The official accounts'
// services are reached as `official` says.
proxy::PrepareState prepare_proxy_state(std::shared_ptr<app::App> core, http::Network network,
                                        async::asio::thread_pool& blocking, proxy::ProxyLimits limits = {},
                                        BindingCheck check = check_provider_binding,
                                        official::OfficialReach official = {});

// Loads the stored configuration and brings the proxy in line with it.
async::Task<Status> start_local_proxy(std::shared_ptr<app::App> core, proxy::Manager& manager,
                                      async::Runtime& runtime, official::OfficialReach official = {});
// Validates and stores a configuration; refused while the proxy runs. Its
// routes may name the providers of local_proxy_providers.
async::Task<Status> save_local_proxy(app::App& core, proxy::Manager& manager, proxy::LocalProxyConfig config,
                                     async::asio::thread_pool& blocking, official::OfficialEndpoints endpoints = {});

// Offers the running proxy to a further client (gemini, opencode) as a local
// provider named "Kavex 本地代理 / {client}", updating the one saved before.
async::Task<Status> provision_local_proxy(app::App& core, proxy::Manager& manager, std::string client,
                                          async::asio::thread_pool& blocking);

void add_proxy_commands(CommandBodies& bodies);

}  // namespace kavex::commands
