/*
 * Sorts a client id into a family, picks the adapter that serves it, and asks that adapter for
 * fingerprints, file lists and in-use answers. An adapter's members may be empty, and each is
 * tested here before it is called. The remaining helpers work on the settings they are handed or
 * read the client's own files, and no state is kept between calls. A result therefore holds only
 * for the moment it was read, and a caller that acts on it has to compare fingerprints or
 * revisions again.
 */
#include "providers/record_ops.hpp"

#include <cstdlib>

#include "binding/connection_mode_files.hpp"
#include "binding/tool_files.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/toml/document.hpp"
#include "diagnose/read_guards.hpp"

namespace kavex::providers {

// The tests run in order and Tool is the fallback, so an id that no test claims, even an unknown
// one, is treated as a Tool client instead of being refused.
ClientFamily client_family(std::string_view client) {
    if (client == "workbuddy" || client == "antigravity" || client == "claude_desktop") return ClientFamily::Additional;
    if (client == "gemini" || client == "opencode") return ClientFamily::Bound;
    if (binding::is_local_provider_client(client)) return ClientFamily::LocalProviderClient;
    return ClientFamily::Tool;
}

// The dsh client has an adapter of its own and is picked before its family is looked at. The
// result refers into this object, so it must not outlive it.
const ClientAdapter& ClientAdapters::of(std::string_view client) const {
    if (client == "dsh") return dsh;
    switch (client_family(client)) {
        case ClientFamily::Additional: return additional;
        case ClientFamily::Bound: return bound;
        case ClientFamily::LocalProviderClient: return local_provider_client;
        case ClientFamily::Tool: break;
    }
    return tool;
}

// The values are given by position and nearly all are strings, so a changed field order in
// LocalProviderView would still compile and put values under the wrong names.
LocalProviderView local_provider_view(settings::LocalProvider p) {
    return LocalProviderView{std::move(p.platform), std::move(p.api_format), std::move(p.id), std::move(p.revision),
                             std::move(p.agent),    std::move(p.name),       std::move(p.base_url), std::move(p.model),
                             std::move(p.masked_key)};
}

Result<std::string> tool_files_fingerprint(std::string_view client) {
    json::Array digests;
    for (const auto& path : binding::tool_config_paths(client)) {
        auto digest = TRY(diagnose::read_config_file_digest(path));
        // A missing file keeps its place as null. Without it, a text found only in the first file
        // and the same text found only in the second would give one fingerprint.
        digests.push_back(digest ? json::Value(*digest) : json::Value());
    }
    return sha256_hex(json::compact_text(json::Value(std::move(digests))));
}

Result<std::string> fingerprint_client_config(const ClientAdapters& adapters, std::string_view client) {
    const ClientAdapter& adapter = adapters.of(client);
    if (!adapter.fingerprint) return refuse(kClientNotSupported, RefusalReason::unsupported);
    return adapter.fingerprint(client);
}

// A family without a file list leaves the paths empty. A list that fails is passed over too,
// except for the Bound family, where it ends the call.
Result<ClientConfigState> client_config_state(const ClientAdapters& adapters, std::string_view client) {
    ClientConfigState state;
    const ClientAdapter& adapter = adapters.of(client);
    if (adapter.config_files) {
        auto files = adapter.config_files(client);
        if (files) {
            for (const auto& path : *files) state.config_paths.push_back(path.string());
        } else if (client_family(client) == ClientFamily::Bound) {
            // Only the bindings store's files are needed to show anything at all.
            return std::unexpected(std::move(files).error());
        }
    }
    // The lookup's name becomes var_name and its key becomes source, again by position.
    for (auto& found : binding::read_machine_environment_value(client))
        state.env_conflicts.push_back({std::move(found.name), std::move(found.key)});
    // Stored without TRY, so a client whose files cannot be read still shows its paths and
    // conflicts.
    state.fingerprint = fingerprint_client_config(adapters, client);
    return state;
}

// An adapter with no comparison of its own gets the plain configuration fingerprint, and the saved
// state is then not looked at.
Result<std::string> binding_fingerprint(const ClientAdapters& adapters, std::string_view client,
                                        const settings::AgentState& state) {
    const ClientAdapter& adapter = adapters.of(client);
    if (adapter.binding_fingerprint) return adapter.binding_fingerprint(client, state);
    return fingerprint_client_config(adapters, client);
}

// Takes the first path without a check, so the client must be one that tool_config_paths names at
// least one file for.
bool client_uses_model(std::string_view client, std::string_view model) {
    const auto paths = binding::tool_config_paths(client);
    auto text = read_restore_target(paths.front());
    // The outer test is a failed read, the inner one a file that does not exist.
    if (!text || !*text) return false;
    if (client == binding::kToolCodex) {
        auto document = toml::parse_document(**text);
        if (!document) return false;
        const toml::Table& root = document->root();
        const toml::Value* chosen = root.get_value("model");
        // With model "a" at the top, profile "work" and model "b" under profiles.work, "b" is
        // compared. If that profile has no model, or does not exist, "a" stays chosen.
        if (const toml::Value* profile = root.get_value("profile"); profile && profile->as_string()) {
            const toml::Table* profiles = root.get_table_like("profiles");
            const toml::Table* active = profiles ? profiles->get_table_like(*profile->as_string()) : nullptr;
            if (active && active->contains("model")) chosen = active->get_value("model");
        }
        return chosen && chosen->as_string() && *chosen->as_string() == model;
    }
    auto parsed = json::parse_json_value(**text);
    if (!parsed) return false;
    // Each level may be missing, so every pointer is tested before the next step; a value that is
    // not a string counts as not naming the model.
    const json::Value* env = parsed->get("env");
    const json::Value* named = env ? env->get("ANTHROPIC_MODEL") : nullptr;
    return named && named->is_string() && named->as_str() == model;
}

std::string agent_key_of(std::string_view client) {
    return client == binding::kToolClaude ? std::string("claude_code") : std::string(client);
}

// Three things must hold: the client is connected, it has an applied binding, and that binding
// names this provider's id as a local one. The state is returned as a copy, so it stays valid when
// the settings change.
std::optional<settings::AgentState> find_agent_state_for_provider(const settings::Settings& settings,
                                                                  const settings::LocalProvider& provider) {
    auto it = settings.agents.find(agent_key_of(provider.agent));
    if (it == settings.agents.end()) return std::nullopt;
    const settings::AgentState& state = it->second;
    if (!state.connected || !state.applied_binding) return std::nullopt;
    const settings::CredentialRef& credential = state.applied_binding->credential_ref;
    if (credential.source != "local_provider" || credential.local_handle != provider.id) return std::nullopt;
    return state;
}

std::vector<std::string> pending_cleanup_notes(const settings::Settings& settings) {
    if (settings.pending_local_credential_cleanup.empty()) return {};
    return {std::string(kPendingCleanupNote)};
}

// Stops at the first match, so further gateways that name the same provider are not reported.
std::optional<std::string> gateway_using_provider(const settings::Settings& settings, std::string_view provider_id) {
    // Profiles map a client to a provider: the provider is a profile's value.
    for (const auto& [id, gateway] : settings.provider_gateways)
        for (const auto& [client, member] : gateway.profiles)
            if (member == provider_id) return id;
    return std::nullopt;
}

// The saved state is asked first because it needs no adapter call. For the Additional and Tool
// families it is the only evidence, so without a matching state their providers count as unused.
Result<bool> is_provider_in_use(app::App& app, const ClientAdapters& adapters, const settings::Settings& settings,
                                const settings::LocalProvider& provider) {
    if (find_agent_state_for_provider(settings, provider)) return true;
    const ClientFamily family = client_family(provider.agent);
    if (family != ClientFamily::Bound && family != ClientFamily::LocalProviderClient) return false;
    const ClientAdapter& adapter = adapters.of(provider.agent);
    // A family without its part has never bound a client to anything.
    if (!adapter.in_use) return false;
    return adapter.in_use(app, provider);
}

// With SystemRoot set to D:\Windows, the name reg.exe gives D:\Windows\System32\reg.exe. The name
// is appended as it stands, and the file is not checked for.
std::string system32_path(std::string_view name) {
    const char* root = std::getenv("SystemRoot");
    std::string path = root ? root : "C:\\Windows";
    path += "\\System32\\";
    path += name;
    return path;
}

}  // namespace kavex::providers
