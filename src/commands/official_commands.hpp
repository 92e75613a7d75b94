#pragma once
// The official account commands: the device sign-in (start_official_auth,
// poll_official_auth, cancel_official_auth, open_official_auth), the account
// list and its changes (list_official_accounts, remove_official_account,
// set_official_account_model, import_official_codex), and the proxy's
// provider table with the accounts in it (local_proxy_providers).
//
// Where the official services are comes from the official-auth manager's
// reach (the real services unless a test set fakes).

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "official/device_flow.hpp"
#include "proxy/state.hpp"

namespace kavex::commands {

// The official accounts that have a chosen model, as the proxy's provider
// entries (official_account_presets over the listed accounts): what the
// proxy's start adds to its local providers.
async::Task<Result<proxy::ProviderTable>> official_proxy_entries(app::App& core, async::asio::thread_pool& blocking,
                                                                 const official::OfficialEndpoints& endpoints);

// The saved local providers (copied under the settings lock, released
// first) with those entries added, in one table by id; an official id that a
// local provider already has is refused.
async::Task<Result<proxy::ProviderTable>> list_official_proxy_providers(app::App& core,
                                                                        async::asio::thread_pool& blocking,
                                                                        const official::OfficialEndpoints& endpoints);

// The reach of the managed official-auth state, or the real services.
official::OfficialReach official_reach(const ManagedStates& states);

void add_official_commands(CommandBodies& bodies);

}  // namespace kavex::commands
