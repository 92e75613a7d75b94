#include "commands/states.hpp"

#include "commands/provider_tray.hpp"
#include "official/device_flow.hpp"
#include "proxy/manager.hpp"
#include "shell/app_config.hpp"
#include "shell/app_updates.hpp"
#include "shell/resource_links.hpp"

namespace kavex::commands {

ManagedStates register_managed_states(std::shared_ptr<app::App> core, shell::AppHandle* app) {
    ManagedStates states;
    states.core = std::move(core);
    states.app = app;
    states.proxy = std::make_shared<LocalProxyManager>();
    states.manager = std::make_shared<OfficialAuthManager>();
    states.state = std::make_shared<ResourceLinks>();
    states.tray = std::make_shared<ProviderTray>();
    states.updates = std::make_shared<AppUpdates>(std::string(shell::kVersionText));
    return states;
}

}  // namespace kavex::commands
