#include "codex/config_writer.hpp"

#include <set>

#include "binding/client_config_files.hpp"
#include "codex/connection_identity.hpp"
#include "codex/multi_agent.hpp"
#include "core/backup.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "platform/file.hpp"

namespace kavex::codex {

namespace {

// Anything but a regular file at the path is refused before it is read.
Status check_regular(const std::filesystem::path& path, const char* message) {
    auto info = platform::stat_nofollow(path);
    if (info && info->kind != platform::FileKind::regular) return fail(ambiguous_error(message));
    return {};
}

std::string vault_handle(std::string_view key, std::string_view text) {
    return "manifest." + std::string(kCodexConfigScope) + "." + std::string(key) + "." +
           sha256_hex(text).substr(0, 16);
}

std::set<std::string> vault_refs(const json::Value& prior) {
    std::set<std::string> out;
    if (const json::Object* o = prior.if_object())
        for (const auto& [key, value] : *o)
            if (const json::Value* ref = value.get(kVaultRefMember); ref && ref->is_string()) out.insert(*ref->if_string());
    return out;
}

// Puts the text read before the write back after a failed check, then reports the check.
KavexError put_back(const std::filesystem::path& path, const std::optional<std::string>& before, KavexError failure) {
    (void)binding::write_client_config_file(path, before);
    return failure;
}

}  // namespace

Result<json::Value> store_prior_secrets(const json::Value& prior_values, const Vault& vault) {
    const json::Object* prior = prior_values.if_object();
    if (!prior) return prior_values;
    json::Object out;
    for (const auto& [key, value] : *prior) {
        const auto* text = value.if_string();
        if (!text || !key.starts_with(kProviderPriorPrefix)) {
            out.insert_or_assign(key, value);
            continue;
        }
        std::string handle = vault_handle(key, *text);
        TRY(vault_put(vault, handle, *text));
        json::Object ref;
        ref.insert_or_assign(std::string(kVaultRefMember), json::Value(handle));
        out.insert_or_assign(key, json::Value(std::move(ref)));
    }
    return json::Value(std::move(out));
}

Result<json::Value> load_prior_secrets(const json::Value& stored, const Vault& vault) {
    const json::Object* prior = stored.if_object();
    if (!prior) return stored;
    json::Object out;
    for (const auto& [key, value] : *prior) {
        const json::Value* ref = value.get(kVaultRefMember);
        if (!ref || !ref->is_string()) {
            out.insert_or_assign(key, value);
            continue;
        }
        auto secret = TRY(vault_get(vault, *ref->if_string()));
        out.insert_or_assign(key, secret ? json::Value(secret->str()) : json::Value());
    }
    return json::Value(std::move(out));
}

void drop_prior_secrets(const json::Value& old_prior, const json::Value& kept, const Vault& vault) {
    auto keep = vault_refs(kept);
    for (const auto& handle : vault_refs(old_prior))
        if (!keep.contains(handle)) (void)vault_delete(vault, handle);
}

Result<CodexConfigPlan> write_codex_config_toml(const binding::ClientWriteInput& input, clients::Manifest& manifest,
                                                const Vault& vault, bool keep_backups,
                                                const std::optional<std::string>& base_url,
                                                const AfterWriteHook& after_write) {
    const std::filesystem::path path = codex_config_path();
    TRY(check_regular(path, "config.toml path exists but is not a regular file"));
    const std::optional<std::string> current = TRY(binding::read_client_config_file(path));
    CodexConfigPlan plan = TRY(plan_codex_config(current, input, base_url));

    const std::string scope(kCodexConfigScope);
    if (current && plan.after == *current) {
        if (auto it = manifest.files.find(scope); it != manifest.files.end()) {
            it->second.written_sha256 = sha256_hex(plan.after);
            it->second.connection_sha256 = codex_config_identity(plan.after);
            TRY(clients::save_manifest(manifest));
        }
        return plan;
    }

    clients::ManagedFile& record = clients::upsert_managed_file(manifest, scope, plan.path);
    if (keep_backups) {
        if (!record.pinned_original) record.pinned_original = TRY(create_backup(path, true));
        if (current) record.last_backup = TRY(create_backup(path, false));
    }
    const json::Value old_prior = record.prior_values;
    record.prior_values = TRY(store_prior_secrets(plan.prior_values, vault));
    record.strategy = std::string(kCodexConfigStrategy);

    TRY(binding::write_client_config_file(path, plan.after));
    if (after_write) after_write(path);
    auto read_back = binding::read_client_config_file(path);
    if (!read_back) return fail(put_back(path, current, std::move(read_back).error()));
    if (!*read_back || **read_back != plan.after)
        return fail(put_back(path, current, new_error(ErrorCode::IO, "verify after write failed")));
    if (auto st = verify_codex_multi_agent(**read_back, input.codex_multi_agent); !st)
        return fail(put_back(path, current, std::move(st).error()));

    record.written_sha256 = sha256_hex(plan.after);
    record.connection_sha256 = codex_config_identity(plan.after);
    TRY(clients::save_manifest(manifest));
    drop_prior_secrets(old_prior, record.prior_values, vault);
    return plan;
}

Status disconnect_codex_config(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
                               bool keep_provider) {
    const std::string scope(kCodexConfigScope);
    auto it = manifest.files.find(scope);
    if (it == manifest.files.end()) return {};
    const std::filesystem::path path = codex_config_path();
    TRY(check_regular(path, "config.toml path exists but is not a regular file"));
    const auto current = TRY(binding::read_client_config_file(path));
    if (!current) return {};
    auto parsed = toml::parse_document(*current);
    if (!parsed) return fail(ambiguous_error(parsed.error().message()));
    toml::Document doc = std::move(*parsed);
    toml::Table& root = doc.root();

    const json::Value stored = it->second.prior_values;
    json::Value prior = TRY(load_prior_secrets(stored, vault));
    if (!prior.is_object()) prior = json::Value::object();

    if (const json::Value* local = prior.get(kLocalProfilePriorKey)) {
        const json::Value* name = local->get("name");
        toml::Table* profiles = root.get_table_like("profiles");
        toml::Table* profile = name && name->is_string() && profiles ? profiles->get_table_like(*name->if_string()) : nullptr;
        if (profile) {
            const json::Value* value = local->get("value");
            auto item = value ? prior_value_to_toml_item(*value) : std::nullopt;
            if (item) profile->insert("model", std::move(*item));
            else profile->remove("model");
        }
    }
    TRY(undo_codex_multi_agent(doc, prior.get(kMultiAgentReceiptKey)));

    for (std::string_view key : kManagedTopLevelKeys) {
        if (keep_provider && key == "model_provider") continue;
        const json::Value* value = prior.get(key);
        auto item = value ? prior_value_to_toml_item(*value) : std::nullopt;
        if (!item) {
            root.remove(key);
            continue;
        }
        // The line keeps the comment it has now (the user's, kept by the write).
        if (toml::Value* restored = item->as_value())
            if (const toml::Value* now = root.get_value(key)) restored->take_decor_from(*now);
        root.insert(key, std::move(*item));
    }

    if (toml::Item* mp_item = root.get("model_providers"); mp_item && mp_item->is_table()) {
        toml::Table& providers = *mp_item->as_table();
        const std::string id(provider_id);
        if (const toml::Item* custom = providers.get("custom"); custom && is_legacy_route_for(*custom, id)) {
            if (const json::Value* value = prior.get(kCustomPriorKey))
                if (auto item = restore_item_from_prior(*value)) {
                    if (item->is_table() && custom->is_table()) item->as_table()->take_header_decor(*custom->as_table());
                    providers.insert("custom", std::move(*item));
                }
        }
        const json::Value* entry_prior = prior.get(std::string(kProviderPriorPrefix) + id);
        std::optional<toml::Item> restored;
        if (entry_prior && entry_prior->is_string()) restored = provider_text_to_table(*entry_prior->if_string());
        if (restored) {
            if (const toml::Table* now = providers.get_table_like(id); now && !now->is_inline())
                restored->as_table()->take_header_decor(*now);
            providers.insert(id, std::move(*restored));
        } else if (!keep_provider) {
            providers.remove(id);
        } else if (toml::Item* entry = providers.get(id); entry && entry->is_table()) {
            entry->as_table()->remove("experimental_bearer_token");
        }
        if (providers.empty()) root.remove("model_providers");
    }

    TRY(create_backup(path, false));
    TRY(binding::write_client_config_file(path, doc.render()));
    manifest.files.erase(scope);
    TRY(clients::save_manifest(manifest));
    drop_prior_secrets(stored, json::Value(), vault);
    return {};
}

}  // namespace kavex::codex
