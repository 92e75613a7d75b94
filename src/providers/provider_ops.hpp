#pragma once
// The bodies of the provider, gateway and restore commands: deleting a
// provider or a legacy gateway with its members, listing the gateways,
// putting a client back, and the legacy entries that always refuse.

#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/async/runtime.hpp"
#include "providers/local_providers.hpp"

namespace kavex::providers {

// The legacy entries: providers are made only bound to a platform personal key.
async::Task<Status> refuse_provider_import(app::App& app);
async::Task<Status> refuse_provider_save(app::App& app);
Status refuse_gateway_save();

// Settings first, then the vault entry, then memory; a vault failure puts
// the provider back into settings.json.
async::Task<Status> delete_local_provider(app::App& app, const ProviderEnv& env, std::string id,
                                          std::string expected_revision);

async::Task<std::vector<GatewayView>> list_provider_gateways(app::App& app);
// The gateway and its members go; the members' keys wait in the pending list.
async::Task<Status> delete_provider_gateway(app::App& app, const ProviderEnv& env, std::string id,
                                            std::string expected_revision);

// Puts back what a Gemini CLI, OpenCode or further client had before it was
// switched to the provider; other clients are refused.
async::Task<Status> restore_local_client(app::App& app, const ProviderEnv& env, SwitchProvider request);

}  // namespace kavex::providers
