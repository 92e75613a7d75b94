#pragma once
// Saving a local provider: its record in settings.json, its key in the vault
// under a fresh handle on every save, and the later deletion of the handles
// that no record uses any more.

#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/async/runtime.hpp"
#include "providers/provider_requests.hpp"

namespace kavex::providers {

inline constexpr std::string_view kMaskedKey = "••••••••";
inline constexpr std::string_view kProviderKeyPrefix = "local-provider-key-";

// Creates the provider (no `id`) or edits the one with that id at the
// expected revision; a blank key on an edit keeps the stored one. Settings
// and vault change together or not at all. Gives the saved record.
async::Task<Result<settings::LocalProvider>> upsert_local_provider(app::App& app, SaveProvider form,
                                                                   std::optional<settings::PlatformBinding> platform,
                                                                   async::asio::thread_pool& blocking);

// Deletes the vault entries of the pending list that nothing refers to any
// more; the one warning while some remain.
async::Task<std::vector<std::string>> cleanup_pending_local_credentials(app::App& app,
                                                                        async::asio::thread_pool& blocking);

}  // namespace kavex::providers
