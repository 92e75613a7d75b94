#include "codex/auth_json.hpp"

#include <array>

#include "binding/client_config_files.hpp"
#include "binding/tool_files.hpp"
#include "codex/config_writer.hpp"
#include "codex/connection_identity.hpp"
#include "codex/recorded_write.hpp"
#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "platform/file.hpp"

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

namespace {

constexpr const char* kNotRegular = "auth.json path exists but is not a regular file";
// The members of the record's prior values: the file before the first write
// (a vault reference to its bytes in base64, which keeps any bytes; null when
// there was no file) and the digest of the text the latest write put there,
// recorded before it did.
constexpr std::string_view kOriginalMember = "auth.json";
constexpr std::string_view kApiKeyMember = "OPENAI_API_KEY";

std::string original_handle(std::string_view bytes) {
    return "manifest.codex_auth.original." + sha256_hex(bytes).substr(0, 16);
}

// The record's prior values for a write of `content`: the earliest file stays.
Result<json::Value> auth_prior_values(const json::Value& recorded, const std::optional<std::string>& bytes,
                                      std::string_view content, const Vault& vault) {
    json::Object out = recorded.if_object() ? *recorded.if_object() : json::Object();
    if (!out.contains(kOriginalMember)) {
        json::Value original;
        if (bytes) {
            std::string handle = original_handle(*bytes);
            TRY(vault_put(vault, handle, base64_encode(*bytes)));
            original = json::Value(json::Object{{std::string(kVaultRefMember), json::Value(handle)}});
        }
        out.insert_or_assign(std::string(kOriginalMember), std::move(original));
    }
    out.insert_or_assign(std::string(kWrittenPriorMember), json::Value(sha256_hex(content)));
    return json::Value(std::move(out));
}

Status write_auth(std::string_view api_key, clients::Manifest& manifest, const Vault& vault, bool keep_backups,
                  clients::Manifest& on_disk) {
    if (trim_unicode_space(api_key).empty()) return fail(ErrorCode::API_KEY_INVALID, "Codex API key is empty");
    const std::filesystem::path path = codex_auth_path();
    if (auto info = platform::stat_nofollow(path); info && info->kind != platform::FileKind::regular)
        return refuse(kNotRegular, RefusalReason::unsafe_path);
    // Any bytes: a file that is not UTF-8 is not JSON either and is replaced.
    const auto bytes = TRY(binding::read_client_config_bytes(path));

    json::Value object = json::Value::object();
    std::string outcome;
    if (!bytes) {
        outcome = "missing_written";
    } else if (auto parsed = json::parse_json_value(*bytes); !parsed) {
        outcome = "invalid_replaced";
    } else if (!parsed->is_object()) {
        return fail(ErrorCode::CONFIG_AMBIGUOUS, "auth.json is not a JSON object");
    } else if (const json::Value* key = parsed->get(kApiKeyMember); key && key->is_string()) {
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
    object.if_object()->swap_remove(kApiKeyMember);
    const std::string content = json::pretty_text(object) + "\n";
    if (content.size() > binding::kClientConfigCap)
        return fail(refusal_error("auth.json would grow past the 1 MiB a client file may hold; nothing was changed", RefusalReason::too_large));

    clients::ManagedFile& record = clients::upsert_managed_file(manifest, std::string(kCodexAuthScope), path.string());
    if (keep_backups) {
        if (!record.pinned_original) record.pinned_original = TRY(create_backup(path, true));
        if (bytes) record.last_backup = TRY(create_backup(path, false));
    }
    const json::Value recorded = record.prior_values;
    record.prior_values = TRY(auth_prior_values(recorded, bytes, content, vault));
    record.strategy = "json OPENAI_API_KEY merge (" + outcome + ")";
    const json::Value merged = record.prior_values;

    RecordedWrite write{path, "auth.json", bytes, content, new_error(ErrorCode::IO, "verify auth.json write failed"),
                        {}, {}, [&] { drop_prior_secrets(merged, recorded, vault); }};
    TRY(write_with_record(write, manifest, on_disk));

    clients::ManagedFile& written = manifest.files.at(std::string(kCodexAuthScope));
    written.written_sha256 = sha256_hex(content);
    written.connection_sha256 = codex_auth_identity(std::string_view(content));
    TRY(clients::save_manifest(manifest));
    on_disk = manifest;
    return {};
}

// The object with the key put back where it stood in `original` (or last).
json::Object with_member_back(const json::Object& now, const json::Object& original, std::string_view key) {
    std::ptrdiff_t at = original.index_of(key);
    json::Object out;
    std::size_t i = 0;
    for (const auto& [name, value] : now) {
        if (static_cast<std::ptrdiff_t>(i++) == at) out.insert_or_assign(std::string(key), *original.find(key));
        out.insert_or_assign(name, value);
    }
    if (!out.contains(key)) out.insert_or_assign(std::string(key), *original.find(key));
    return out;
}

// What auth.json goes back to: the file before the first write when it still
// holds what a write put there; else, when it has no API key of its own, the
// recorded key put back into what it holds now; else it stays as it is.
std::optional<std::string> auth_to_put_back(const std::optional<std::string>& now,
                                            const std::optional<std::string>& original,
                                            const clients::ManagedFile& record) {
    if (!now) return now;
    if (holds_last_write(record, now)) return original;
    return auth_json_with_key_back(now, original);
}

}  // namespace

std::optional<std::string> auth_json_with_key_back(const std::optional<std::string>& now,
                                                   const std::optional<std::string>& original) {
    if (!now || !original) return now;
    auto before = json::parse_json_value(*original);
    auto current = json::parse_json_value(*now);
    const json::Value* key = before && before->is_object() ? before->get(kApiKeyMember) : nullptr;
    if (!key || !key->is_string() || !current || !current->is_object() || current->get(kApiKeyMember)) return now;
    json::Object restored = with_member_back(*current->if_object(), *before->if_object(), kApiKeyMember);
    return json::pretty_text(json::Value(std::move(restored))) + "\n";
}

Status write_codex_auth_json(std::string_view api_key, clients::Manifest& manifest, const Vault& vault,
                             bool keep_backups) {
    return clients::keeping_manifest_on_failure(manifest, [&](clients::Manifest& on_disk) {
        return write_auth(api_key, manifest, vault, keep_backups, on_disk);
    });
}

Result<bool> record_codex_auth_original(clients::Manifest& manifest, const std::optional<std::string>& original,
                                        const std::optional<std::string>& current, const Vault& vault) {
    const std::string scope(kCodexAuthScope);
    if (manifest.files.contains(scope) || !current || original == current) return false;
    clients::ManagedFile record;
    record.path = codex_auth_path().string();
    record.prior_values = TRY(auth_prior_values(json::Value::object(), original, *current, vault));
    record.strategy = "json OPENAI_API_KEY merge (left by a connection mode)";
    record.written_sha256 = sha256_hex(*current);
    record.connection_sha256 = codex_auth_identity(std::string_view(*current));
    manifest.files.insert_or_assign(scope, std::move(record));
    return true;
}

namespace {

// auth.json's change, none when it already holds `after`.
Result<std::optional<ConfigChange>> auth_change(std::optional<std::string> now, std::optional<std::string> after) {
    if (after == now) return std::optional<ConfigChange>();
    return std::optional<ConfigChange>(
        ConfigChange{binding::tool_target_labels("codex").second, codex_auth_path(), std::move(now), std::move(after)});
}

// The file before the first write as the record keeps it (none: nothing
// known; an empty inner value: there was no file).
Result<std::optional<std::optional<std::string>>> recorded_auth_original(const clients::ManagedFile& record,
                                                                         const Vault& vault) {
    const json::Value* ref = record.prior_values.get(kOriginalMember);
    if (!ref) return std::nullopt;
    if (ref->is_null()) return std::optional<std::optional<std::string>>(std::optional<std::string>());
    json::Value loaded = TRY(load_prior_secrets(record.prior_values, vault));
    const json::Value* encoded = loaded.get(kOriginalMember);
    if (!encoded || !encoded->is_string()) return std::nullopt;
    auto bytes = base64_decode(*encoded->if_string());
    if (!bytes) return std::nullopt;
    return std::optional<std::optional<std::string>>(std::optional<std::string>(std::move(*bytes)));
}

Result<std::optional<std::string>> current_auth(const binding::PlannedFiles& ahead) {
    const std::filesystem::path path = codex_auth_path();
    if (ahead.texts.contains(path)) return ahead.read_bytes(path);
    if (auto info = platform::stat_nofollow(path); info && info->kind != platform::FileKind::regular)
        return refuse(kNotRegular, RefusalReason::unsafe_path);
    return binding::read_client_config_bytes(path);
}

}  // namespace

Result<std::optional<ConfigChange>> auth_json_disconnect_change(const clients::ManagedFile& record, const Vault& vault,
                                                                const binding::PlannedFiles& ahead) {
    // A vault entry that is gone leaves nothing known to put back.
    auto original = TRY(recorded_auth_original(record, vault));
    if (!original) return std::optional<ConfigChange>();
    const auto now = TRY(current_auth(ahead));
    return auth_change(now, auth_to_put_back(now, *original, record));
}

Result<std::optional<std::optional<ConfigChange>>> auth_json_restore_change(const clients::ManagedFile& record,
                                                                            const Vault& vault,
                                                                            const binding::PlannedFiles& ahead) {
    std::optional<std::optional<std::string>> copy;
    if (const auto& pinned = record.pinned_original) copy = TRY(read_pinned_copy(*pinned, codex_auth_path()));
    else copy = TRY(recorded_auth_original(record, vault));
    if (!copy) return std::nullopt;
    return std::optional<std::optional<ConfigChange>>(TRY(auth_change(TRY(current_auth(ahead)), std::move(*copy))));
}

}  // namespace kavex::codex
