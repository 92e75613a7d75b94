/*
 * Renders a tool's two configuration files from one write input, and decides whether the files on
 * disk still match the connection recorded in the saved state. Rendering reads the present files
 * and hands back new contents for the caller to store. Checking reduces both files to a
 * fingerprint and compares it with the recorded one, trying older digest forms and then the key
 * itself when the record predates the current form. Drift detection joins these steps: saved state
 * first, then the files, and the vault last.
 */
#include "agents/tool_config.hpp"

#include "agents/claude_code.hpp"
#include "binding/client_config_files.hpp"
#include "binding/config_preview.hpp"
#include "binding/tool_files.hpp"
#include "codex/config_plan.hpp"
#include "codex/connection_identity.hpp"
#include "codex/inspection.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"

namespace kavex::agents {

binding::ClientWriteInput build_tool_binding(const settings::PublishedDesktopConfig& config,
                                             const ConfigRequest& request, std::string_view relay_base_url,
                                             std::string_view key) {
    binding::ClientWriteInput input;
    const auto& codex = config.config.codex;
    input.provider_id = codex.provider_id;
    input.provider_name = codex.provider_name;
    input.relay_base_url = std::string(relay_base_url);
    input.api_key = std::string(key);
    input.model = request.model;
    input.model_reasoning_effort = codex.model_reasoning_effort;
    input.service_tier = codex.service_tier;
    // Codex reads its windows table on Windows only; written here it would be a
    // key Codex ignores and a disconnect has no record to take back.
    input.windows_sandbox = std::nullopt;
    // Claude takes four model entries. Without a separate choice the one requested model fills all
    // four, so a request for "m" gives m, m, m, m.
    if (request.claude_models) {
        input.claude_models = *request.claude_models;
    } else {
        input.claude_models = {request.model, request.model, request.model, request.model};
    }
    input.codex_multi_agent = request.codex_multi_agent;
    input.full_access = request.full_access;
    return input;
}

// The result holds the primary file first and its companion second, in the order of the paths. A
// failed read or render returns at once, so a caller gets both files or an error, not one of the
// two.
Result<std::vector<RenderedFile>> render_tool_config_files(std::string_view tool,
                                                           const binding::ClientWriteInput& input) {
    auto paths = binding::tool_config_paths(tool);
    // A primary file that is not UTF-8 is refused by the guarded read (the
    // writers would refuse it too), rather than rendered with its bytes replaced.
    auto primary = TRY(binding::read_client_config_file(paths[0]));
    auto aux = TRY(binding::read_client_config_file(paths[1]));
    if (tool == binding::kToolCodex) {
        auto plan = TRY(codex::plan_codex_config(primary, input, std::nullopt));
        std::string auth = TRY(binding::render_codex_auth_json(aux));
        return std::vector<RenderedFile>{{paths[0], std::move(plan.after)}, {paths[1], std::move(auth)}};
    }
    auto plan = TRY(plan_claude_settings(primary, input));
    std::string config = TRY(binding::render_claude_config_json(aux));
    return std::vector<RenderedFile>{{paths[0], std::move(plan.bytes)}, {paths[1], std::move(config)}};
}

std::string render_config_file_display(const std::filesystem::path& path, const std::optional<std::string>& content,
                                       const binding::ClientWriteInput& input) {
    return binding::preview_tool_config_file(
        path, content, input.provider_id, input.api_key,
        [](std::string_view text, std::string_view provider) { return codex::codex_connection_projection(text, provider); });
}

// ---- the files against the recorded binding

namespace {

clients::ConnectionIdentities manifest_identities() {
    clients::ConnectionIdentities ids = codex::codex_connection_identities();
    // The Codex function is copied out before ids.current is replaced, and the lambda keeps that
    // copy by value. Reading ids.current from inside the lambda instead would lead back to the
    // lambda itself.
    auto codex_current = ids.current;
    ids.current = [codex_current](std::string_view scope,
                                  const std::optional<std::string>& content) -> std::optional<std::string> {
        // A missing settings file has no fingerprint, while the config scope below passes the
        // absence on and lets its own function decide.
        if (scope == kClaudeSettingsScope) return content ? claude_settings_fingerprint(*content) : std::nullopt;
        if (scope == kClaudeConfigScope) return claude_config_fingerprint(content);
        return codex_current(scope, content);
    };
    return ids;
}

}  // namespace

// The prefix alone decides. A plain SHA-256 hex digest or a Codex v1 fingerprint gives false,
// which sends the caller to the older comparisons.
bool is_current_connection_generation(std::string_view stored) {
    return stored.starts_with("codex-connection-v2:") || stored.starts_with("claude-connection-v1:");
}

// A missing file is a success holding no value, so callers can tell it from a file that could not
// be examined, which is an error.
Result<std::optional<std::string>> read_connection_file(const std::filesystem::path& path) {
    auto info = platform::stat_nofollow(path);
    if (!info) {
        if (info.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
        return fail(KavexError(io_failure_from_code(info.error())));
    }
    // The stat does not follow links, so a symlink shows up as one here and is refused like a
    // directory, instead of its target being read.
    if (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink)
        return fail(binding::connection_mismatch_error());
    return read_optional_file(path);
}

std::optional<std::string> tool_connection_fingerprint(std::string_view tool, std::string_view primary,
                                                       const std::optional<std::string>& aux) {
    if (tool == binding::kToolCodex)
        return codex::codex_connection_fingerprint(primary,
                                                   aux ? std::optional<std::string_view>(*aux) : std::nullopt);
    if (tool == binding::kToolClaude || tool == "claude_code") return claude_connection_fingerprint(primary, aux);
    return std::nullopt;
}

Result<std::string> current_connection_fingerprint(std::string_view tool) {
    auto [primary_path, aux_path] = TRY(binding::connection_file_paths(tool));
    auto primary = TRY(read_connection_file(primary_path));
    // The primary file must exist; the companion may be missing, and its absence goes into the
    // fingerprint call as an empty optional.
    if (!primary) return fail(binding::connection_mismatch_error());
    auto aux = TRY(read_connection_file(aux_path));
    auto fingerprint = tool_connection_fingerprint(tool, *primary, aux);
    if (!fingerprint) return fail(binding::connection_mismatch_error());
    return *fingerprint;
}

Result<settings::AgentState> require_saved_connection(std::string_view tool,
                                                      const std::optional<settings::AgentState>& state) {
    auto refuse = [] { return fail(refusal_error("请先保存此工具的连接配置", RefusalReason::connect_first)); };
    if (!state || !state->connected || !state->applied_binding) return refuse();
    const settings::AppliedBinding& b = *state->applied_binding;
    // The verification word and its time must agree: "passed" needs a time and "configured" must
    // not have one. Outside Codex, "configured" also needs a local_provider credential, so a
    // Claude binding with another source is refused.
    const bool passed = b.verification == "passed" && b.verified_at.has_value();
    const bool configured = b.verification == "configured" && !b.verified_at.has_value() &&
                            (tool == binding::kToolCodex || b.credential_ref.source == "local_provider");
    if (!passed && !configured) return refuse();
    if (b.configuration_fingerprint.empty()) return refuse();
    return *state;
}

Result<bool> binding_matches_files(std::string_view tool, const settings::AppliedBinding& binding,
                                   const std::optional<std::string>& secret, const std::filesystem::path& primary_path,
                                   const std::filesystem::path& aux_path) {
    auto primary = TRY(read_connection_file(primary_path));
    auto aux = TRY(read_connection_file(aux_path));
    // A deleted primary file counts as a mismatch, not as an error.
    if (!primary) return false;
    const std::string& stored = binding.configuration_fingerprint;
    // A fingerprint of the current form settles the matter here, and the older checks below are
    // not tried after a mismatch.
    if (is_current_connection_generation(stored)) {
        auto now = tool_connection_fingerprint(tool, *primary, aux);
        return now && *now == stored;
    }
    // The older form hashes a compact JSON array of both file digests. A missing companion enters
    // as null, so it differs from an empty one, which enters as the digest of zero bytes.
    json::Array digests;
    digests.emplace_back(sha256_hex(*primary));
    digests.emplace_back(aux ? json::Value(sha256_hex(*aux)) : json::Value());
    if (sha256_hex(json::compact_text(json::Value(std::move(digests)))) == stored) return true;
    if (tool == binding::kToolCodex && aux) {
        auto v1 = codex::codex_connection_fingerprint_v1(*primary, *aux);
        if (v1 && *v1 == stored) return true;
    }
    // From here on only the key can prove a match, so without one, or with a blank one, the answer
    // is no.
    if (!secret || trim_unicode_space(*secret).empty()) return false;
    if (tool == binding::kToolClaude || tool == "claude_code")
        return is_claude_settings_applied(*primary, aux, binding.relay_base_url, *secret);
    if (tool == binding::kToolCodex && binding.codex_provider_id)
        return codex::codex_config_uses_relay(*primary, aux ? std::optional<std::string_view>(*aux) : std::nullopt,
                                              *binding.codex_provider_id, binding.relay_base_url, *secret);
    return false;
}

Result<bool> detect_tool_drift(std::string_view tool, const std::optional<settings::AgentState>& state,
                               const clients::Manifest& manifest, const Vault& vault) {
    if (state && state->unmanaged_after_migration && !state->connected) return false;
    auto saved = require_saved_connection(tool, state);
    // The refusal is not passed on: with no usable saved connection, the files are judged against
    // the manifest instead.
    if (!saved) {
        std::string_view agent = tool == "claude_code" ? binding::kToolClaude : tool;
        return clients::agent_files_drifted(manifest, agent, manifest_identities());
    }
    auto [primary, aux] = TRY(binding::connection_file_paths(tool));
    const settings::AppliedBinding& binding = *saved->applied_binding;
    // The first pass goes without the key, so the vault is left alone when the fingerprints
    // already match.
    if (TRY(binding_matches_files(tool, binding, std::nullopt, primary, aux))) return false;
    if (is_current_connection_generation(binding.configuration_fingerprint)) return true;
    auto secret = TRY(vault_get(vault, binding.vault_handle));
    std::optional<std::string> text;
    if (secret) text = std::string(secret->view());
    // With no key in the vault the second pass fails as the first did, and drift is reported. A
    // vault error has already returned as an error, not as drift.
    return !TRY(binding_matches_files(tool, binding, text, primary, aux));
}

}  // namespace kavex::agents
