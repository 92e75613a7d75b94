#pragma once
// The client families of Gemini CLI and OpenCode (the bindings store) and of
// the further clients (restore records in the vault) as the provider
// operations reach them: fingerprint, files, state, bound check, switch and
// restore, the file work on the blocking pool.

#include <memory>

#include "core/async/runtime.hpp"
#include "core/vault.hpp"
#include "providers/client_adapters.hpp"

namespace kavex::providers {

ClientAdapter bound_client_adapter(async::asio::thread_pool& blocking);
ClientAdapter further_client_adapter(std::shared_ptr<const Vault> vault, async::asio::thread_pool& blocking);

}  // namespace kavex::providers
