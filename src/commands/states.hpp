#pragma once
// The managed states that commands are given by parameter name (never read
// from the call's arguments). They are registered once at start-up and live
// until the process ends.

#include <memory>

namespace kavex::app {
class App;
}
namespace kavex::shell {
struct AppHandle;
class ResourceLinks;
class AppUpdates;
}
namespace kavex::proxy {
struct Manager;
}
namespace kavex::official {
struct SignInManager;
}

namespace kavex::commands {

struct ProviderTray;  // the tray's provider menu (provider_tray.hpp; empty at start)

using LocalProxyManager = proxy::Manager;  // the local proxy's running server (none at start)
using OfficialAuthManager = official::SignInManager;  // official-account sign-ins in progress (none at start)
using ResourceLinks = shell::ResourceLinks;  // resource links waiting for the front end (empty at start)
using AppUpdates = shell::AppUpdates;        // the update flow of the running version (idle at start)

struct ManagedStates {
    std::shared_ptr<app::App> core;  // `core`: the shared application state
    shell::AppHandle* app = nullptr;  // `app`: window, tray, events and system facilities
    std::shared_ptr<LocalProxyManager> proxy;
    std::shared_ptr<OfficialAuthManager> manager;
    std::shared_ptr<ResourceLinks> state;
    std::shared_ptr<ProviderTray> tray;  // no command is given it
    std::shared_ptr<AppUpdates> updates;
};

// The six states in their initial form, around the loaded App and the handle.
ManagedStates register_managed_states(std::shared_ptr<app::App> core, shell::AppHandle* app);

}  // namespace kavex::commands
