#pragma once
// Saving a local provider (its record in settings.json, its key in the vault
// under a fresh handle on every save), the later deletion of handles nothing
// refers to any more, and the views of saved providers with their state for
// their client.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/async/runtime.hpp"
#include "providers/client_adapters.hpp"
#include "providers/provider_records.hpp"
#include "providers/provider_requests.hpp"
#include "providers/record_ops.hpp"

namespace kavex::providers {

inline constexpr std::string_view kMaskedKey = "••••••••";
inline constexpr std::string_view kProviderKeyPrefix = "local-provider-key-";

// Shown with a provider whose key would cross the network unencrypted.
inline constexpr std::string_view kClearTextAddress = "此服务商地址使用未加密的 http，密钥会以明文发送；请尽量改用 https。";

// An http address whose host is not this machine (127.0.0.0/8, ::1 or "localhost").
bool sends_key_in_clear(std::string_view base_url);

// What the provider operations run with.
struct ProviderEnv {
    const ClientAdapters* adapters = nullptr;
    async::asio::thread_pool* blocking = nullptr;  // file and vault work
    // Whether a route of the local proxy names the provider (blocking); none: no proxy routes.
    std::function<Result<bool>(std::string_view provider_id)> routed;

    [[nodiscard]] const ClientAdapters& clients() const;
};

// Blocking file and vault work, on the environment's pool.
template <class F>
auto on_pool(const ProviderEnv& env, F f) -> async::Task<std::invoke_result_t<F>> {
    co_return co_await async::run_blocking(*env.blocking, std::move(f));
}

// Creates the provider (no `id`) or edits the one with that id at the
// expected revision; a blank key on an edit keeps the stored one. Settings
// and vault change together or not at all. Gives the saved provider's view.
async::Task<Result<ProviderImportView>> upsert_local_provider(app::App& app, const ProviderEnv& env, SaveProvider form,
                                                              std::optional<settings::PlatformBinding> platform);

// Deletes the vault entries of the pending list that nothing refers to any
// more; the one warning while some remain.
async::Task<std::vector<std::string>> cleanup_pending_local_credentials(app::App& app,
                                                                        async::asio::thread_pool& blocking);

// One saved provider as shown, with its state for its client.
async::Task<Result<ProviderImportView>> build_local_provider_view(app::App& app, const ProviderEnv& env,
                                                                  const settings::LocalProvider& provider,
                                                                  const ClientConfigState& state);

// The views of one client's providers (of every client when none), sorted by
// client, then name; holds the operation lock while it reads.
async::Task<Result<std::vector<ProviderImportView>>> list_agent_local_providers(app::App& app, const ProviderEnv& env,
                                                                                std::optional<std::string> client);

// Every provider of every client, as the tray's menu shows them.
async::Task<Result<std::vector<ProviderImportView>>> collect_tray_provider_states(app::App& app,
                                                                                  const ProviderEnv& env);

}  // namespace kavex::providers
