#pragma once
// ZCode, Copilot CLI and CodeBuddy bound to a local provider: where each keeps
// its provider file, what the file must hold with the program's entry in it,
// and what it must hold again when the binding is undone. Pure text work: the
// caller reads and writes the file (journaled) and keeps the texts a restore
// needs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace kavex::clients {

inline constexpr std::string_view kZcodeProviderId = "kavex-desktop";
inline constexpr std::string_view kCopilotProviderName = "kavex_desktop";
inline constexpr std::uint64_t kGroupCFileCap = 4'194'304;

// The provider file of "zcode", "copilot" or "codebuddy"; absolute.
Result<std::filesystem::path> group_c_config_path(std::string_view client_id);
// A https base URL with a host and no credentials, query or fragment; key and
// model not blank and without control characters.
Status validate_provider_endpoint(std::string_view base_url, std::string_view key, std::string_view model);

// ---- ZCode

Result<std::string> write_zcode_provider(const std::optional<std::string>& existing, std::string_view base_url,
                                         std::string_view key, std::string_view model, std::string_view api_format,
                                         bool replace_allowed);
// The content to write back; none: there was no file before.
Result<std::optional<std::string>> revert_zcode_provider(const std::optional<std::string>& current,
                                                         const std::optional<std::string>& before,
                                                         std::string_view applied, bool check_provider_order,
                                                         bool check_references);
Result<std::optional<std::string>> restore_zcode_provider(const std::optional<std::string>& current,
                                                          const std::optional<std::string>& before,
                                                          std::string_view applied);
Result<std::optional<std::string>> detach_zcode_provider(const std::optional<std::string>& current,
                                                         const std::optional<std::string>& before,
                                                         std::string_view applied, bool check_references);

// ---- Copilot CLI and CodeBuddy

// Refuses while COPILOT_PROVIDER_BASE_URL is set in the process or the stored
// environments (Copilot would ignore its provider file then).
Status check_copilot_env_override();
Result<std::string> merge_group_c_provider(std::string_view client_id, const std::optional<std::string>& existing,
                                           std::string_view base_url, std::string_view key, std::string_view model,
                                           std::string_view api_format, bool replace_allowed);
Result<std::optional<std::string>> restore_copilot_providers(const std::optional<std::string>& current,
                                                             const std::optional<std::string>& before,
                                                             std::string_view applied);
Result<std::optional<std::string>> restore_codebuddy_models(const std::optional<std::string>& current,
                                                            const std::optional<std::string>& before,
                                                            std::string_view applied, std::string_view model);

// The name of a Copilot provider entry when it is one: present, not blank, no "/".
std::optional<std::string> valid_copilot_provider_name(const json::Value* name);
// Something other than "providers" or "models" holding an empty array.
bool has_content_besides_empty_lists(const json::Object& members);
// "api", "headers", "bearerToken" or "authorization", in any letter case.
bool has_custom_auth_or_protocol_key(const json::Object& members);

}  // namespace kavex::clients
