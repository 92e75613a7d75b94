#pragma once
// The further clients (pi, omp, kimi, mcode, qoder, qoder_cn, zcode, hermes,
// copilot, openclaw, grokbuild, codebuddy) bound to a local provider: one
// configuration file each, written by the client's adapter under the shared
// provider lock (and ZCode's own lock), journaled in the vault, with a restore
// record per client in the vault ("community-provider-<client>-index") that
// keeps the file as it was without the program's entry. Every operation first
// settles what an interrupted write of that client left behind.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/baselines.hpp"
#include "core/error.hpp"
#include "core/vault.hpp"
#include "providers/provider_records.hpp"
#include "settings/settings_records.hpp"

namespace kavex::providers {

inline constexpr std::string_view kManualModelWarning = "供应商已添加，请在客户端中选择对应模型。";

// "<client>:" and the SHA-256 hex of the path's text.
Result<std::string> client_path_key(std::string_view client, const std::filesystem::path& path);
// SHA-256 hex of the compact [client, path, content or null].
Result<std::string> client_state_digest(std::string_view client, const std::filesystem::path& path,
                                        const std::optional<std::string>& content);
// None also for a tombstone (a record without provider).
Result<std::optional<binding::AppliedGenerationBinding>> read_community_restore_record(const Vault& vault,
                                                                                      std::string_view client);
// Refuses while CodeBuddy's settings.json beside its models file still selects the recorded model.
Status check_codebuddy_model_released(const std::filesystem::path& codebuddy_config,
                                      const std::optional<std::string>& model);

Result<ProviderSwitchResult> apply_provider_to_further_client(const Vault& vault,
                                                              const settings::LocalProvider& provider,
                                                              std::string_view key, std::string_view expected_digest);
// "saved", "changed", "pending", "registered" or "active".
Result<std::string> further_client_state(const Vault& vault, const settings::LocalProvider& provider);
// `force`: the file goes back to what the record kept even when the program's
// entry was changed by hand since (the user saw that and chose this).
Status restore_further_client(const Vault& vault, const settings::LocalProvider& provider,
                              std::string_view expected_digest, bool force = false);
Result<bool> is_provider_bound_to_client(const Vault& vault, std::string_view client, std::string_view provider_id);
Result<std::string> current_client_state_digest(const Vault& vault, std::string_view client);
Result<std::vector<std::filesystem::path>> further_client_config_files(std::string_view client);

}  // namespace kavex::providers
