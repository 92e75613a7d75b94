#include "codex/config_writer.hpp"

#include <algorithm>
#include <set>

#include "binding/client_config_files.hpp"
#include "codex/auth_json.hpp"
#include "codex/connection_identity.hpp"
#include "codex/multi_agent.hpp"
#include "codex/recorded_write.hpp"
#include "core/backup.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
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

namespace {

// The member of a record that says the first write created the file, so that
// taking everything back removes it again.
constexpr std::string_view kCreatedPriorKey = "__created";

// Where a further write's value of the active profile's model goes: beside the
// one recorded for the same profile (which stays), or under a key of its own.
std::optional<std::string> local_profile_slot(const json::Object& recorded, const json::Value& planned) {
    const json::Value* name = planned.get("name");
    if (!name || !name->is_string()) return std::nullopt;
    for (const auto& [key, value] : recorded)
        if (key.view() == kLocalProfilePriorKey || key.starts_with(std::string(kLocalProfilePriorKey) + "."))
            if (const json::Value* n = value.get("name"); n && n->is_string() && *n->if_string() == *name->if_string())
                return std::nullopt;
    if (!recorded.contains(kLocalProfilePriorKey)) return std::string(kLocalProfilePriorKey);
    return std::string(kLocalProfilePriorKey) + "." + *name->if_string();
}

// One multi-agent receipt for a record: each field keeps the value from before
// the first write and takes the value of the latest one.
json::Value merge_receipts(const json::Value& recorded, const json::Value& planned) {
    auto first = json::from_value<Receipt>(recorded);
    auto latest = json::from_value<Receipt>(planned);
    if (!first || !latest) return recorded;
    for (const auto& scope : latest->scopes) {
        auto same_scope = std::find_if(first->scopes.begin(), first->scopes.end(),
                                       [&](const ScopeReceipt& s) { return s.profile == scope.profile; });
        if (same_scope == first->scopes.end()) {
            first->scopes.push_back(scope);
            continue;
        }
        for (const auto& field : scope.fields) {
            auto same_field = std::find_if(same_scope->fields.begin(), same_scope->fields.end(), [&](const FieldReceipt& f) {
                return f.table == field.table && f.key == field.key;
            });
            if (same_field == same_scope->fields.end()) same_scope->fields.push_back(field);
            else same_field->after = field.after;
        }
    }
    auto merged = json::to_value(*first);
    return merged ? std::move(*merged) : recorded;
}

// The record's prior values after one more write: what the record holds
// describes the file before its first write and stays; a value the record
// lacks comes from this write's plan (its secrets into the vault).
Result<json::Value> merge_prior_values(const json::Value& recorded, const CodexConfigPlan& plan, const Vault& vault) {
    const json::Object* old = recorded.if_object();
    json::Object out = old ? *old : json::Object();
    json::Object added;
    if (!old && plan.created) added.insert_or_assign(std::string(kCreatedPriorKey), json::Value(true));
    if (const json::Object* planned = plan.prior_values.if_object()) {
        for (const auto& [key, value] : *planned) {
            if (key.view() == kLocalProfilePriorKey) {
                if (auto slot = local_profile_slot(out, value)) added.insert_or_assign(*slot, value);
            } else if (json::Value* receipt = key.view() == kMultiAgentReceiptKey ? out.find(key) : nullptr) {
                *receipt = merge_receipts(*receipt, value);
            } else if (!out.contains(key)) {
                added.insert_or_assign(key, value);
            }
        }
    }
    json::Value stored = TRY(store_prior_secrets(json::Value(std::move(added)), vault));
    for (auto& [key, value] : *stored.if_object()) out.insert_or_assign(key, std::move(value));
    return json::Value(std::move(out));
}

Result<CodexConfigPlan> write_config(const binding::ClientWriteInput& input, clients::Manifest& manifest,
                                     const Vault& vault, bool keep_backups, const std::optional<std::string>& base_url,
                                     const AfterWriteHook& after_write, clients::Manifest& on_disk) {
    const std::filesystem::path path = codex_config_path();
    TRY(check_regular(path, "config.toml path exists but is not a regular file"));
    const std::optional<std::string> current = TRY(binding::read_client_config_file(path));
    CodexConfigPlan plan = TRY(plan_codex_config(current, input, base_url));
    if (plan.after.size() > binding::kClientConfigCap)
        return fail(ambiguous_error("config.toml would grow past the 1 MiB a client file may hold; nothing was changed"));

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
    const json::Value recorded = record.prior_values;
    record.prior_values = TRY(merge_prior_values(recorded, plan, vault));
    record.strategy = std::string(kCodexConfigStrategy);
    const json::Value merged = record.prior_values;

    RecordedWrite write{path, "config.toml", current, plan.after, new_error(ErrorCode::IO, "verify after write failed"),
                        [&](std::string_view back) { return verify_codex_multi_agent(back, input.codex_multi_agent); },
                        after_write, [&] { drop_prior_secrets(merged, recorded, vault); }};
    TRY(write_with_record(write, manifest, on_disk));

    clients::ManagedFile& written = manifest.files.at(scope);
    written.written_sha256 = sha256_hex(plan.after);
    written.connection_sha256 = codex_config_identity(plan.after);
    TRY(clients::save_manifest(manifest));
    on_disk = manifest;
    return plan;
}

// Whether the item already means what the prior value records: then it stays
// as written.
bool holds_prior(const toml::Item* now, const toml::Item& prior) { return now && toml::plain_equal(*now, prior); }

// Puts the active profile's model back, for each profile a write changed.
void restore_local_profiles(toml::Table& root, const json::Value& prior) {
    for (const auto& [key, local] : *prior.if_object()) {
        if (key.view() != kLocalProfilePriorKey && !key.starts_with(std::string(kLocalProfilePriorKey) + ".")) continue;
        const json::Value* name = local.get("name");
        toml::Table* profiles = root.get_table_like("profiles");
        toml::Table* profile = name && name->is_string() && profiles ? profiles->get_table_like(*name->if_string()) : nullptr;
        if (!profile) continue;
        const json::Value* value = local.get("value");
        auto item = value ? prior_value_to_toml_item(*value) : std::nullopt;
        if (!item) profile->remove("model");
        else if (!holds_prior(profile->get("model"), *item)) profile->insert("model", std::move(*item));
    }
}

// Every provider entry a write set: back to its recorded text, or removed
// when it had none (the disconnected provider's entry kept without its token
// when asked).
void restore_provider_entries(toml::Table& root, const json::Value& prior, std::string_view provider_id,
                              bool keep_provider) {
    toml::Item* mp_item = root.get("model_providers");
    if (!mp_item || !mp_item->is_table()) return;
    toml::Table& providers = *mp_item->as_table();
    if (const toml::Item* custom = providers.get("custom"); custom && is_legacy_route_for(*custom, provider_id)) {
        if (const json::Value* value = prior.get(kCustomPriorKey))
            if (auto item = restore_item_from_prior(*value); item && !holds_prior(custom, *item)) {
                if (item->is_table() && custom->is_table()) item->as_table()->take_header_decor(*custom->as_table());
                providers.insert("custom", std::move(*item));
            }
    }
    for (const auto& [key, entry_prior] : *prior.if_object()) {
        if (!key.starts_with(kProviderPriorPrefix) || key.view() == kCustomPriorKey) continue;
        const std::string id(key.view().substr(kProviderPriorPrefix.size()));
        std::optional<toml::Item> restored;
        if (entry_prior.is_string()) restored = provider_text_to_table(*entry_prior.if_string());
        const toml::Item* now = providers.get(id);
        if (restored) {
            if (now && now->render() == *entry_prior.if_string()) continue;
            if (const toml::Table* table = now ? now->as_table() : nullptr; table && !table->is_inline())
                restored->as_table()->take_header_decor(*table);
            providers.insert(id, std::move(*restored));
        } else if (!keep_provider || id != provider_id) {
            providers.remove(id);
        } else if (toml::Item* entry = providers.get(id); entry && entry->is_table()) {
            entry->as_table()->remove("experimental_bearer_token");
        }
    }
    if (providers.empty()) root.remove("model_providers");
}

Status disconnect_config_only(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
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

    restore_local_profiles(root, prior);
    TRY(undo_codex_multi_agent(doc, prior.get(kMultiAgentReceiptKey)));
    for (std::string_view key : kManagedTopLevelKeys) {
        if (keep_provider && key == "model_provider") continue;
        const json::Value* value = prior.get(key);
        auto item = value ? prior_value_to_toml_item(*value) : std::nullopt;
        if (!item) {
            root.remove(key);
            continue;
        }
        if (holds_prior(root.get(key), *item)) continue;
        // The line keeps the comment it has now (the user's, kept by the write).
        if (toml::Value* restored = item->as_value())
            if (const toml::Value* now = root.get_value(key)) restored->take_decor_from(*now);
        root.insert(key, std::move(*item));
    }
    restore_provider_entries(root, prior, provider_id, keep_provider);

    std::optional<std::string> restored = doc.render();
    const json::Value* created = prior.get(kCreatedPriorKey);
    if (created && created->if_bool() && *created->if_bool() && trim_unicode_space(*restored).empty())
        restored.reset();
    // A file that already holds what was there before the first write is left as it is.
    if (restored != current) {
        TRY(create_backup(path, false));
        TRY(binding::replace_client_config_file(path, current, restored));
    }
    manifest.files.erase(scope);
    TRY(clients::save_manifest(manifest));
    drop_prior_secrets(stored, json::Value(), vault);
    return {};
}

}  // namespace

Result<CodexConfigPlan> write_codex_config_toml(const binding::ClientWriteInput& input, clients::Manifest& manifest,
                                                const Vault& vault, bool keep_backups,
                                                const std::optional<std::string>& base_url,
                                                const AfterWriteHook& after_write) {
    return clients::keeping_manifest_on_failure(manifest, [&](clients::Manifest& on_disk) {
        return write_config(input, manifest, vault, keep_backups, base_url, after_write, on_disk);
    });
}

Status disconnect_codex_config(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
                               bool keep_provider) {
    TRY(disconnect_config_only(provider_id, manifest, vault, keep_provider));
    return disconnect_codex_auth_json(manifest, vault);
}

}  // namespace kavex::codex
