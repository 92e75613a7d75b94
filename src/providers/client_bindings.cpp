/*
 * Builds the adapters through which provider operations reach two client families: one backed by
 * the local client store, the other by records in the vault. The queries run directly on the
 * caller's thread, while switch and restore move their file work to the blocking pool. Both
 * adapters leave binding_fingerprint unset, which the operations treat as not supported. The pool
 * is held by reference and has to outlive the adapters.
 */
#include "providers/client_bindings.hpp"

#include "providers/further_clients.hpp"
#include "providers/local_clients.hpp"

namespace kavex::providers {

// Each call opens the store anew and holds none between calls; if opening fails, TRY returns that
// error as the call's result.
ClientAdapter bound_client_adapter(async::asio::thread_pool& blocking) {
    ClientAdapter a;
    a.fingerprint = [](std::string_view client) -> Result<std::string> {
        return local_client_digest(TRY(open_local_client_store()), client);
    };
    a.config_files = [](std::string_view client) -> Result<std::vector<std::filesystem::path>> {
        return local_client_files(TRY(open_local_client_store()), client);
    };
    // The binding and fingerprint passed in are ignored: the store itself decides the state.
    a.binding_state = [](app::App&, const settings::LocalProvider& provider,
                         const std::optional<settings::AppliedBinding>&, const std::string&) -> Result<std::string> {
        return local_client_binding_state(TRY(open_local_client_store()), provider);
    };
    a.in_use = [](app::App&, const settings::LocalProvider& provider) -> Result<bool> {
        return provider_has_client_binding(TRY(open_local_client_store()), provider.id);
    };
    a.switch_to = [&blocking](app::App&, SwitchInput input) -> async::Task<Result<ProviderSwitchResult>> {
        // Capturing by reference works because `input` lives in the coroutine's frame, which stays
        // until the awaited work is done. The key's view relies on the same.
        co_return co_await async::run_blocking(blocking, [&]() -> Result<ProviderSwitchResult> {
            return bind_local_client(TRY(open_local_client_store()), input.provider, input.key.view(),
                                     input.expected_config);
        });
    };
    a.restore = [&blocking](app::App&, settings::LocalProvider provider, std::string expected,
                            bool force) -> async::Task<Status> {
        co_return co_await async::run_blocking(blocking, [&]() -> Status {
            return restore_local_client_files(TRY(open_local_client_store()), provider, expected, force);
        });
    };
    return a;
}

// The closures that need the vault share its ownership, so it lives as long as the adapter does.
ClientAdapter further_client_adapter(std::shared_ptr<const Vault> vault, async::asio::thread_pool& blocking) {
    ClientAdapter a;
    a.fingerprint = [vault](std::string_view client) { return current_client_state_digest(*vault, client); };
    a.config_files = [](std::string_view client) { return further_client_config_files(client); };
    a.binding_state = [vault](app::App&, const settings::LocalProvider& provider,
                              const std::optional<settings::AppliedBinding>&,
                              const std::string&) { return further_client_state(*vault, provider); };
    // Asks by client and provider id together; `agent` names the client here.
    a.in_use = [vault](app::App&, const settings::LocalProvider& provider) {
        return is_provider_bound_to_client(*vault, provider.agent, provider.id);
    };
    // The coroutine reaches the vault and the pool through this closure, so the adapter must stay
    // alive until the task has finished.
    a.switch_to = [vault, &blocking](app::App&, SwitchInput input) -> async::Task<Result<ProviderSwitchResult>> {
        co_return co_await async::run_blocking(blocking, [&] {
            return apply_provider_to_further_client(*vault, input.provider, input.key.view(), input.expected_config);
        });
    };
    a.restore = [vault, &blocking](app::App&, settings::LocalProvider provider, std::string expected,
                                   bool force) -> async::Task<Status> {
        co_return co_await async::run_blocking(
            blocking, [&] { return restore_further_client(*vault, provider, expected, force); });
    };
    return a;
}

}  // namespace kavex::providers
