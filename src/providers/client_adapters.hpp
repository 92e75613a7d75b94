#pragma once
// The client families of local providers and what each contributes to the
// provider operations. Codex and Claude Code (the tools) have their files
// written by the agents' writers, the additional clients (WorkBuddy,
// Antigravity, Claude Desktop) are configured through the platform, Gemini
// CLI and OpenCode keep a bindings store, and the further clients go through
// their adapters. Each family registers its part here; the operations ask the
// family of a provider's client and refuse plainly what no family offers.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "providers/provider_records.hpp"
#include "settings/settings_records.hpp"

namespace kavex::providers {

enum class ClientFamily : unsigned char {
    Tool,                 // codex, claude (and any client not named below)
    Additional,           // workbuddy, antigravity, claude_desktop
    Bound,                // gemini, opencode
    LocalProviderClient,  // the further clients of binding::is_local_provider_client
};

ClientFamily client_family(std::string_view client);

// CONFIG_AMBIGUOUS: the client's family has no part for this yet.
inline constexpr std::string_view kClientNotSupported = "此客户端暂不支持本地服务商的此项操作。";

// A switch as a family's adapter receives it: the request's provider and
// fingerprint, checked, and the provider's key from the vault.
struct SwitchInput {
    settings::LocalProvider provider;
    SecretString key;
    std::string expected_config;
    settings::Settings snapshot;  // the settings as the switch found them
};

// Each member may be missing; what is missing is refused with kClientNotSupported.
// The synchronous members do blocking file work and run on the blocking pool.
struct ClientAdapter {
    // The fingerprint of the client's configuration (the `expected_config` of a switch or restore).
    std::function<Result<std::string>(std::string_view client)> fingerprint;
    // The client's configuration files.
    std::function<Result<std::vector<std::filesystem::path>>(std::string_view client)> config_files;
    // Additional clients: the fingerprint a binding of the client is compared with.
    std::function<Result<std::string>(std::string_view client, const settings::AgentState& state)> binding_fingerprint;
    // The provider's state for its client ("saved", "active", "pending", "changed", "registered"),
    // given the client's binding to this provider (none when it has none) and the
    // client's current fingerprint.
    std::function<Result<std::string>(app::App& app, const settings::LocalProvider& provider,
                                      const std::optional<settings::AppliedBinding>& binding,
                                      const std::string& fingerprint)>
        binding_state;
    // Whether the client's own records still bind the provider.
    std::function<Result<bool>(app::App& app, const settings::LocalProvider& provider)> in_use;
    // Points the client at the provider.
    std::function<async::Task<Result<ProviderSwitchResult>>(app::App& app, SwitchInput input)> switch_to;
    // Puts back what the client had before it was switched; `force` also over
    // a hand edit of what the switch wrote (the user was shown it and chose this).
    std::function<async::Task<Status>(app::App& app, settings::LocalProvider provider, std::string expected_config,
                                      bool force)>
        restore;
};

struct ClientAdapters {
    ClientAdapter tool;
    ClientAdapter additional;
    ClientAdapter bound;
    ClientAdapter local_provider_client;
    ClientAdapter dsh;  // DeepSeek Harness: its own library, never the further clients' flow

    [[nodiscard]] const ClientAdapter& of(std::string_view client) const;
};

}  // namespace kavex::providers
