#include "codex/auth_json.hpp"

#include "codex/config_writer.hpp"
#include "codex/connection_identity.hpp"
#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "core/vault.hpp"
#include "platform/file.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace kavex::codex {

AuthJsonState auth_json_state(const std::optional<std::string>& bytes) {
    AuthJsonState state;
    if (!bytes) return state;
    state.exists = true;
    auto parsed = json::parse_json_value(*bytes);
    if (!parsed) {
        state.parse_error = "auth.json is invalid JSON: " + parsed.error().display();
        return state;
    }
    if (!parsed->is_object()) {
        state.parse_error = "auth.json is not a JSON object";
        return state;
    }
    const json::Value* key = parsed->get("OPENAI_API_KEY");
    state.has_api_key = key && key->is_string() && !trim_unicode_space(*key->if_string()).empty();
    if (const json::Value* mode = parsed->get("auth_mode"); mode && mode->is_string()) state.auth_mode = *mode->if_string();
    const json::Value* tokens = parsed->get("tokens");
    state.has_chatgpt_tokens = tokens && !tokens->is_null();
    return state;
}

Result<AuthJsonState> read_codex_auth_json() {
    auto bytes = TRY(read_optional_file(codex_auth_path()));
    return auth_json_state(bytes);
}

Status write_codex_auth_json(std::string_view api_key, clients::Manifest& manifest, bool keep_backups) {
    if (trim_unicode_space(api_key).empty()) return fail(ErrorCode::API_KEY_INVALID, "Codex API key is empty");
    const std::filesystem::path path = codex_auth_path();
    if (auto info = platform::stat_nofollow(path); info && info->kind != platform::FileKind::regular)
        return fail(ErrorCode::CONFIG_AMBIGUOUS, "auth.json path exists but is not a regular file");
    // Any bytes: a file that is not UTF-8 is not JSON either and is replaced.
    const auto bytes = TRY(read_restore_target_bytes(path));

    json::Value object = json::Value::object();
    std::string outcome;
    if (!bytes) {
        outcome = "missing_written";
    } else if (auto parsed = json::parse_json_value(*bytes); !parsed) {
        outcome = "invalid_replaced";
    } else if (!parsed->is_object()) {
        return fail(ErrorCode::CONFIG_AMBIGUOUS, "auth.json is not a JSON object");
    } else if (const json::Value* key = parsed->get("OPENAI_API_KEY"); key && key->is_string()) {
        outcome = "global_api_key_removed";
        object = std::move(*parsed);
    } else {
        if (auto it = manifest.files.find(std::string(kCodexAuthScope)); it != manifest.files.end()) {
            it->second.written_sha256 = sha256_hex(*bytes);
            it->second.connection_sha256 = codex_auth_identity(std::string_view(*bytes));
            TRY(clients::save_manifest(manifest));
        }
        return {};
    }
    object.if_object()->swap_remove("OPENAI_API_KEY");
    const std::string content = json::pretty_text(object) + "\n";

    clients::ManagedFile& record = clients::upsert_managed_file(manifest, std::string(kCodexAuthScope), path.string());
    if (keep_backups) {
        if (!record.pinned_original) record.pinned_original = TRY(create_backup(path, true));
        if (bytes) record.last_backup = TRY(create_backup(path, false));
    }
    record.strategy = "json OPENAI_API_KEY merge (" + outcome + ")";
    TRY(replace_or_remove_file(path, content));
    const auto back = TRY(read_restore_target_bytes(path)).value_or(std::string());
    if (back != content) return fail(ErrorCode::IO, "verify auth.json write failed");
    record.written_sha256 = sha256_hex(back);
    record.connection_sha256 = codex_auth_identity(std::string_view(back));
    return clients::save_manifest(manifest);
}

Status restore_codex_originals(clients::Manifest& manifest, const Vault& vault) {
    const std::array<std::string, 2> scopes{std::string(kCodexConfigScope), std::string(kCodexAuthScope)};
    std::array<std::optional<BackupRecord>, 2> pinned;
    for (std::size_t i = 0; i < scopes.size(); ++i)
        if (auto it = manifest.files.find(scopes[i]); it != manifest.files.end()) pinned[i] = it->second.pinned_original;
    if (!pinned[0] && !pinned[1]) return {};
    for (const auto& backup : pinned)
        if (backup)
            if (auto st = restore_backup(*backup); !st)
                return fail(ErrorCode::CONFIG_RESTORE_FAILED, st.error().message());
    json::Value dropped_prior;
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        if (!pinned[i]) continue;
        if (i == 0) dropped_prior = manifest.files[scopes[i]].prior_values;
        manifest.files.erase(scopes[i]);
    }
    TRY(clients::save_manifest(manifest));
    drop_prior_secrets(dropped_prior, json::Value(), vault);
    return {};
}

}  // namespace kavex::codex
