/*
 * Maps tool ids and journal target names to file paths, renders the auxiliary JSON files, and
 * holds the checks that refuse a binding before anything is touched. Both renderers read the
 * existing text through read_json_file_root, change at most one member and print the whole object
 * again, so the other members survive but the original formatting does not. The functions keep no
 * state of their own and write no files; they return paths, texts, a ConfigChange or an error for
 * the caller to act on.
 */
#include "binding/tool_files.hpp"

#include <algorithm>
#include <array>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "binding/connection_mode_files.hpp"
#include "core/client_files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace kavex::binding {

namespace {


// Names match exactly and case-sensitively. The size must follow the list: a larger number would
// leave empty entries at the end, and an empty client id would then match.
constexpr std::array<std::string_view, 13> kLocalProviderClients = {
    "pi", "dsh", "omp", "kimi", "mcode", "qoder", "zcode", "hermes", "copilot", "qoder_cn", "openclaw", "grokbuild",
    "codebuddy"};

std::filesystem::path claude_aux_path() { return claude_config_dir() / "config.json"; }

std::string pretty_line(const json::Object& object) { return json::pretty_text(json::Value(object)) + "\n"; }

}  // namespace

KavexError config_ambiguous_error(std::string_view message) {
    return new_error(ErrorCode::CONFIG_AMBIGUOUS, std::string(message));
}

KavexError connection_mismatch_error() {
    return refusal_error("当前线路或认证信息与已保存记录不一致，请在工具配置中确认", RefusalReason::changed_meanwhile);
}

// There is no error path, so an unchecked id silently gets the Claude Code files. Where the id may
// be something else, ensure_configurable_tool has to run first.
std::vector<std::filesystem::path> tool_config_paths(std::string_view tool) {
    if (tool == kToolCodex) return {codex_config_path(), codex_auth_path()};
    return {claude_settings_path(), claude_aux_path()};
}

// Accepts the agent key "claude_code" as well, which ensure_configurable_tool refuses.
Result<std::pair<std::filesystem::path, std::filesystem::path>> connection_file_paths(std::string_view tool) {
    if (tool == kToolCodex) return std::pair{codex_config_path(), codex_auth_path()};
    if (tool == kToolClaude || tool == "claude_code") return std::pair{claude_settings_path(), claude_aux_path()};
    return fail(connection_mismatch_error());
}

Status ensure_configurable_tool(std::string_view tool) {
    if (tool == kToolCodex || tool == kToolClaude) return {};
    return fail(refusal_error("此工具尚不支持配置。", RefusalReason::unsupported));
}

bool is_local_provider_client(std::string_view client) {
    return std::find(kLocalProviderClients.begin(), kLocalProviderClients.end(), client) !=
           kLocalProviderClients.end();
}

std::string tool_settings_key(std::string_view tool) {
    return tool == kToolClaude ? std::string("claude_code") : std::string(tool);
}

Status check_multi_agent_target(const std::vector<std::string>& targets,
                                const std::optional<settings::CodexMultiAgent>& multi_agent) {
    // No setting means nothing to check, so the target list is not looked at.
    if (!multi_agent) return {};
    if (std::find(targets.begin(), targets.end(), kToolCodex) == targets.end())
        return fail(refusal_error("多智能体设置仅适用于 Codex。", RefusalReason::unsupported));
    if (multi_agent->max_threads == 0)
        return fail(refusal_error("子智能体数量必须是大于 0 的整数。", RefusalReason::input_invalid));
    return {};
}

Status ensure_not_mode_managed(const settings::Settings& settings, std::string_view client) {
    // Modes are kept under the client id; a caller holding the agent key of
    // Claude Code ("claude_code") means the client "claude".
    if (settings.connection_modes.contains(std::string(client)) ||
        (client == "claude_code" && settings.connection_modes.contains(std::string(kToolClaude))))
        return fail(refusal_error("此客户端正在由接入模式管理，请先在接入配置中恢复原始配置，再执行此操作。",
                                  RefusalReason::step_first));
    return {};
}

Result<json::Object> read_json_file_root(const std::optional<std::string>& existing, std::string_view unparsable,
                                         std::string_view not_object) {
    // Blank text is handled before the parser sees it, because an empty document is not valid JSON
    // and would be refused as unparsable.
    if (!existing || trim_unicode_space(*existing).empty()) return json::Object();
    auto parsed = json::parse_json_value(*existing);
    if (!parsed) return fail(config_ambiguous_error(unparsable));
    json::Object* object = parsed->if_object();
    if (!object) return fail(config_ambiguous_error(not_object));
    // The object pointer refers into the local parsed value, so the contents are moved out before
    // that value is destroyed.
    return std::move(*object);
}

Result<std::string> render_codex_auth_json(const std::optional<std::string>& existing) {
    json::Object object =
        TRY(read_json_file_root(existing, "auth.json 无法解析，未修改原配置", "auth.json 必须是 JSON 对象"));
    // Only a string is removed; a null or any other type stays as it is. The swap removal changes
    // the member order, which callers comparing texts have to expect.
    if (const json::Value* key = object.find("OPENAI_API_KEY"); key && key->is_string())
        object.swap_remove("OPENAI_API_KEY");
    return pretty_line(object);
}

Result<std::string> render_claude_config_json(const std::optional<std::string>& existing) {
    json::Object object = TRY(read_json_file_root(existing, "Claude 配置文件无法解析", "Claude 配置必须是 JSON 对象"));
    // Tests presence, not content, so a value the user has set is never overwritten.
    if (!object.contains("primaryApiKey")) object.insert_or_assign("primaryApiKey", json::Value("any"));
    return pretty_line(object);
}

// Has to accept each name that tool_target_labels returns, since a journal entry whose name is
// refused here cannot be traced to its file.
Result<std::filesystem::path> resolve_connection_target(std::string_view label) {
    if (label == "codex_primary") return codex_config_path();
    if (label == "codex_aux") return codex_auth_path();
    if (label == "claude_primary") return claude_settings_path();
    if (label == "claude_aux") return claude_aux_path();
    if (label == "codex_catalog") return connection_catalog_path(kToolCodex);
    if (label == "proxy") return data_dir() / "local-proxy" / "config.json";
    if (label == kManifestTarget) return manifest_path();
    return fail(refusal_error("未知连接事务目标。", RefusalReason::unsupported));
}

// The outer optional says whether the caller knows the later content, the inner one whether the
// file exists then. A bare std::nullopt fills the outer one and means "unchanged"; a manifest that
// will be absent needs an engaged outer optional holding an empty inner one.
Result<ConfigChange> manifest_change(std::optional<std::optional<std::string>> after) {
    auto now = TRY(read_restore_target(manifest_path()));
    ConfigChange change{std::string(kManifestTarget), manifest_path(), now, after ? *after : now};
    change.own_record = true;
    return change;
}

// Ids other than "codex" get the Claude names, the same fall-through and the same order as in
// tool_config_paths.
std::pair<std::string, std::string> tool_target_labels(std::string_view tool) {
    if (tool == kToolCodex) return {"codex_primary", "codex_aux"};
    return {"claude_primary", "claude_aux"};
}

}  // namespace kavex::binding
