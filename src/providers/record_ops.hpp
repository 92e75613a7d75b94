#pragma once
// The small operations the provider commands share: the fingerprint and the
// state of a client's configuration, the binding and gateway a provider is
// named by, whether a client still uses it or its model. None writes anything.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/error.hpp"
#include "providers/client_adapters.hpp"
#include "providers/provider_records.hpp"
#include "settings/settings_records.hpp"

namespace kavex::providers {

inline constexpr std::string_view kPendingCleanupNote = "配置已保存，部分旧凭据尚待清理；刷新列表时会重试。";

// What a provider view shows of its client, read once per client.
struct ClientConfigState {
    std::vector<std::string> config_paths;
    std::vector<EnvConflictSource> env_conflicts;
    Result<std::string> fingerprint;  // carried, never raised
};

// Codex and Claude Code: SHA-256 hex of the compact JSON array of each file's
// SHA-256 hex (null for a missing file), in tool_config_paths order; a folder
// or link in a file's place is refused.
Result<std::string> tool_files_fingerprint(std::string_view client);

// By the client's family (blocking).
Result<std::string> fingerprint_client_config(const ClientAdapters& adapters, std::string_view client);
// Paths and overriding variables of the client; the fingerprint's failure is
// carried. Fails only when the files of Gemini CLI or OpenCode cannot be named.
Result<ClientConfigState> client_config_state(const ClientAdapters& adapters, std::string_view client);
// The fingerprint a binding of an additional client is compared with.
Result<std::string> binding_fingerprint(const ClientAdapters& adapters, std::string_view client,
                                        const settings::AgentState& state);

// Whether the client's primary file names the model (Codex: the active
// profile's model, else the top-level one; others: settings.json's
// env.ANTHROPIC_MODEL). A missing or unreadable file is false.
bool client_uses_model(std::string_view client, std::string_view model);

// The key of a provider's client in Settings.agents ("claude" is "claude_code").
std::string agent_key_of(std::string_view client);
// The client's state when it is connected through this very provider.
std::optional<settings::AgentState> find_agent_state_for_provider(const settings::Settings& settings,
                                                                  const settings::LocalProvider& provider);
// The pending-cleanup note while handles wait for deletion.
std::vector<std::string> pending_cleanup_notes(const settings::Settings& settings);
// The first gateway (by id) one of whose profiles names the provider.
std::optional<std::string> gateway_using_provider(const settings::Settings& settings, std::string_view provider_id);
// Bound by its client's saved state, the bindings store or the client's adapter (blocking).
Result<bool> is_provider_in_use(app::App& app, const ClientAdapters& adapters, const settings::Settings& settings,
                                const settings::LocalProvider& provider);

// `SystemRoot` (else C:\Windows), "System32", then the name, joined with "\".
std::string system32_path(std::string_view name);

}  // namespace kavex::providers
