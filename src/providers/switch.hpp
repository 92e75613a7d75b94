#pragma once
// Switching a client to a saved local provider. Codex and Claude Code go
// through their connection mode (a direct mode on the provider) when
// connection modes are offered; every client family is otherwise written by
// its own adapter (client_adapters.hpp).

#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "binding/command_records.hpp"
#include "core/async/runtime.hpp"
#include "providers/local_providers.hpp"

namespace kavex::providers {

// A Codex or Claude Code connection mode as the switch and the tray read it.
struct ClientModeStatus {
    std::string mode;    // "direct", "route" (or the removed "stack")
    std::string status;  // "changed", "saved", "active", "stopped" or "pending"
    std::string default_provider;
    std::vector<std::string> members;
    std::string config_fingerprint;
    std::string state_fingerprint;
};

// The connection-mode operations of Codex and Claude Code; both missing while
// connection modes are not offered, and the tools are then switched directly.
struct ConnectionModes {
    std::function<async::Task<Result<ClientModeStatus>>(std::string client)> view;
    std::function<async::Task<Status>(binding::ConnectionModeRequest request)> apply;
};

// The check that a platform-bound provider's binding still holds.
using ProviderBindingCheck = std::function<async::Task<Status>(const settings::LocalProvider& provider)>;

struct SwitchEnv {
    ProviderEnv providers;
    ProviderBindingCheck check_binding;  // none: bound providers are refused
    ConnectionModes modes;
};

// The front end's entry (switch_local_provider) and the tray's.
async::Task<Result<ProviderSwitchResult>> switch_client_provider(app::App& app, const SwitchEnv& env,
                                                                 SwitchProvider request);
// The switch itself, by the provider's client family, under the operation lock.
async::Task<Result<ProviderSwitchResult>> switch_to_local_provider(app::App& app, const SwitchEnv& env,
                                                                   SwitchProvider request);

}  // namespace kavex::providers
