#pragma once
// The two clients this subsystem binds directly (Codex, Claude Code): their
// tool ids, the two files a binding touches (primary first), the renderings
// of the auxiliary files, the names of the client files in the settings
// journal, and the checks every binding flow starts with.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/transaction.hpp"
#include "settings/settings_records.hpp"

namespace kavex::binding {

inline constexpr std::string_view kToolCodex = "codex";
inline constexpr std::string_view kToolClaude = "claude";

// A CONFIG_AMBIGUOUS error with the message and no params.
KavexError config_ambiguous_error(std::string_view message);
// CONFIG_AMBIGUOUS "当前线路或认证信息与已保存记录不一致，请在工具配置中确认".
KavexError connection_mismatch_error();

// "codex" gives Codex's config.toml and auth.json; every other id Claude
// Code's settings.json and config.json.
std::vector<std::filesystem::path> tool_config_paths(std::string_view tool);
// "codex", "claude" and "claude_code" only; others are refused.
Result<std::pair<std::filesystem::path, std::filesystem::path>> connection_file_paths(std::string_view tool);
// Only "codex" and "claude" (case-sensitive).
Status ensure_configurable_tool(std::string_view tool);
// The 13 clients whose files the local-provider adapters write.
bool is_local_provider_client(std::string_view client);
// The key of a tool in the settings' agents and configuration_keys.
std::string tool_settings_key(std::string_view tool);
// A multi-agent setting needs "codex" among the targets and a thread limit above 0.
Status check_multi_agent_target(const std::vector<std::string>& targets,
                                const std::optional<settings::CodexMultiAgent>& multi_agent);
// Refuses a client a connection mode manages.
Status ensure_not_mode_managed(const settings::Settings& settings, std::string_view client);

// A JSON file's root object; a missing or blank file is an empty one. Text
// that does not parse, or whose root is no object, is refused with the given
// words.
Result<json::Object> read_json_file_root(const std::optional<std::string>& existing, std::string_view unparsable,
                                         std::string_view not_object);
// auth.json without a global OPENAI_API_KEY string (swap-removed), pretty with
// a final newline; none: "{}\n".
Result<std::string> render_codex_auth_json(const std::optional<std::string>& existing);
// Claude Code's config.json with "primaryApiKey": "any" appended when missing.
Result<std::string> render_claude_config_json(const std::optional<std::string>& existing);

// The client files of connection transactions by target name ("codex_primary",
// "codex_aux", "codex_catalog", "claude_primary", "claude_aux", "proxy",
// "manifest" for the agents' manifest); any other name is refused. The recovery of settings.json's journal at start-up
// finds the files through this.
Result<std::filesystem::path> resolve_connection_target(std::string_view label);
// The target names of a tool's two files, primary first.
std::pair<std::string, std::string> tool_target_labels(std::string_view tool);
// The target name of the agents' manifest among a transaction's changes.
inline constexpr std::string_view kManifestTarget = "manifest";
// The agents' manifest as it is now, as the own record of a transaction of
// the Codex or Claude Code files: their writers save their records in it on
// the way, and a rollback must take those back with the files (records of a
// write that was rolled back would show the client as changed by others).
// `after`: what the caller will leave in it, when known (else as it is now).
Result<ConfigChange> manifest_change(std::optional<std::optional<std::string>> after = std::nullopt);

}  // namespace kavex::binding
