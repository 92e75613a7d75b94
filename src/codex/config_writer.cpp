#include "codex/config_writer.hpp"

#include <algorithm>
#include <set>

#include "binding/client_config_files.hpp"
#include "binding/tool_files.hpp"
#include "codex/auth_json.hpp"
#include "codex/connection_identity.hpp"
#include "codex/multi_agent.hpp"
#include "codex/recorded_write.hpp"
#include "core/backup.hpp"
#include "core/client_files.hpp"
#include "core/damaged_file.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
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
// The members with the file before the first write (a vault reference to its
// text, null when there was none) and the digest of the latest write's text.
constexpr std::string_view kConfigOriginalMember = "config.toml";

std::string original_text_handle(std::string_view text) {
    return "manifest." + std::string(kCodexConfigScope) + ".original." + sha256_hex(text).substr(0, 16);
}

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
Result<json::Value> merge_prior_values(const json::Value& recorded, const CodexConfigPlan& plan,
                                       const std::optional<std::string>& current, const Vault& vault) {
    const json::Object* old = recorded.if_object();
    json::Object out = old ? *old : json::Object();
    json::Object added;
    if (!old && plan.created) added.insert_or_assign(std::string(kCreatedPriorKey), json::Value(true));
    // The whole file before the first write, for a way back byte for byte (in
    // the vault: other providers' tokens may be in it); null: there was none.
    if (!old) {
        json::Value original;
        if (current) {
            std::string handle = original_text_handle(*current);
            TRY(vault_put(vault, handle, *current));
            original = json::Value(json::Object{{std::string(kVaultRefMember), json::Value(handle)}});
        }
        out.insert_or_assign(std::string(kConfigOriginalMember), std::move(original));
    }
    // Recorded before the file changes: a kill before the digests are saved
    // still leaves the file recognised as ours.
    out.insert_or_assign(std::string(kWrittenPriorMember), json::Value(sha256_hex(plan.after)));
    if (const json::Object* planned = plan.prior_values.if_object()) {
        for (const auto& [key, value] : *planned) {
            if (key.view() == kLocalProfilePriorKey) {
                if (auto slot = local_profile_slot(out, value)) added.insert_or_assign(*slot, value);
            } else if (json::Value* receipt = key.view() == kMultiAgentReceiptKey ? out.find(key) : nullptr) {
                *receipt = merge_receipts(*receipt, value);
            } else if (!out.contains(key)) {
                // The legacy repair's alias of the provider, met by a later
                // write only, came with the connection: it goes with it.
                added.insert_or_assign(key, old && key.view() == kCustomPriorKey ? json::Value() : value);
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
    record.prior_values = TRY(merge_prior_values(recorded, plan, current, vault));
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
// when it had none.
void restore_provider_entries(toml::Table& root, const json::Value& prior, std::string_view provider_id) {
    toml::Item* mp_item = root.get("model_providers");
    if (!mp_item || !mp_item->is_table()) return;
    toml::Table& providers = *mp_item->as_table();
    if (const toml::Item* custom = providers.get("custom"); custom && repair::is_legacy_route_for(*custom, provider_id)) {
        const json::Value* value = prior.get(kCustomPriorKey);
        if (!value || value->is_null()) {
            // The legacy repair added it to the connected file, with the site's key.
            providers.remove("custom");
        } else if (auto item = restore_item_from_prior(*value); item && !holds_prior(custom, *item)) {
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
        } else {
            providers.remove(id);
        }
    }
    if (providers.empty()) root.remove("model_providers");
}

// config.toml with the managed keys put back to their recorded prior values
// (what the user changed since stays); none: the file is to go.
Result<std::optional<std::string>> reverted_keys(std::string_view current, const json::Value& prior,
                                                 std::string_view provider_id) {
    auto parsed = toml::parse_document(current);
    if (!parsed) return fail(ambiguous_error(parsed.error().message()));
    toml::Document doc = std::move(*parsed);
    toml::Table& root = doc.root();
    restore_local_profiles(root, prior);
    TRY(undo_codex_multi_agent(doc, prior.get(kMultiAgentReceiptKey)));
    for (std::string_view key : kManagedTopLevelKeys) {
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
    restore_provider_entries(root, prior, provider_id);
    std::optional<std::string> restored = doc.render();
    const json::Value* created = prior.get(kCreatedPriorKey);
    if (created && created->if_bool() && *created->if_bool() && trim_unicode_space(*restored).empty())
        restored.reset();
    return restored;
}

// The file before the first write as the record keeps it: its text, none when
// there was no file, or nothing known (an older record, a lost vault entry).
std::optional<std::optional<std::string>> recorded_original(const json::Value& stored, const json::Value& loaded) {
    const json::Value* ref = stored.get(kConfigOriginalMember);
    if (!ref) return std::nullopt;
    if (ref->is_null()) return std::optional<std::string>();
    const json::Value* text = loaded.get(kConfigOriginalMember);
    if (!text || !text->is_string()) return std::nullopt;
    return std::optional<std::string>(*text->if_string());
}

// A planned change of config.toml, none when it already holds `after`.
Result<std::optional<ConfigChange>> config_change(std::optional<std::string> current, std::optional<std::string> after) {
    if (after == current) return std::optional<ConfigChange>();
    return std::optional<ConfigChange>(ConfigChange{binding::tool_target_labels("codex").first, codex_config_path(),
                                                    std::move(current), std::move(after)});
}

// The text without the legacy repair's alias of the provider, which the
// repair adds to a connected Codex's config.toml; none when it has none.
std::optional<std::string> without_legacy_route(std::string_view text, std::string_view provider_id) {
    auto doc = toml::parse_document(text);
    if (!doc) return std::nullopt;
    toml::Table* providers = doc->root().get_table_like("model_providers");
    const toml::Item* custom = providers ? providers->get("custom") : nullptr;
    if (!custom || !repair::is_legacy_route_for(*custom, provider_id)) return std::nullopt;
    providers->remove("custom");
    return doc->render();
}

// config.toml's way back on a disconnect: the bytes from before the first
// write while it holds what a write put there (the legacy repair's alias
// aside), else the managed keys back to their prior values. No file: nothing
// to do, and the record stays. The record's prior values are read from the
// vault once for the whole way back (`loaded`, when the caller has them):
// each entry may be a round trip to the keychain.
struct ConfigBack {
    std::optional<ConfigChange> change;
    bool keep_record = false;
    json::Value loaded;  // the prior values with their secrets, once read
};

Result<ConfigBack> config_disconnect(std::string_view provider_id, const clients::ManagedFile& record,
                                     const Vault& vault, const json::Value* loaded = nullptr) {
    const std::filesystem::path path = codex_config_path();
    TRY(check_regular(path, "config.toml path exists but is not a regular file"));
    const auto current = TRY(binding::read_client_config_file(path));
    if (!current) return ConfigBack{std::nullopt, true, {}};
    json::Value read = loaded ? *loaded : TRY(load_prior_secrets(record.prior_values, vault));
    ConfigBack back{std::nullopt, false, std::move(read)};
    static const json::Value kNone = json::Value::object();
    const json::Value& prior = back.loaded.is_object() ? back.loaded : kNone;
    const json::Value* pending = prior.get(kWrittenPriorMember);
    auto written = [&](std::string_view text) {
        const std::string digest = sha256_hex(text);
        return digest == record.written_sha256 || (pending && pending->is_string() && digest == *pending->if_string());
    };
    const auto unrouted = without_legacy_route(*current, provider_id);
    const bool ours = written(*current) || (unrouted && written(*unrouted));
    if (auto original = recorded_original(record.prior_values, prior); original && ours)
        back.change = TRY(config_change(current, *original));
    else
        back.change = TRY(config_change(current, TRY(reverted_keys(*current, prior, provider_id))));
    return back;
}

// The copy of a file from before the first connection: the pinned backup
// the program made beside it, else the one the record keeps; none when
// neither is there.
Result<std::optional<std::optional<std::string>>> copy_before_connecting(
    const clients::ManagedFile& record, const std::optional<std::optional<std::string>>& recorded) {
    if (const auto& pinned = record.pinned_original)
        return std::optional<std::optional<std::string>>(TRY(read_pinned_copy(*pinned, codex_config_path())));
    return recorded;
}

// The key a provider entry carries, none when it carries none.
std::optional<std::string> provider_entry_key(const toml::Item* entry) {
    const toml::Table* table = entry ? entry->as_table_like() : nullptr;
    const toml::Value* token = table ? table->get_value("experimental_bearer_token") : nullptr;
    const std::string* text = token ? token->as_string() : nullptr;
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

// Whether a copy of config.toml is of a version the program wrote: one of
// the entries it set holds a key that is not the user's own there.
bool holds_written_key(std::string_view copy, const OwnProviderKeys& own) {
    auto doc = toml::parse_document(copy);
    const toml::Table* providers = doc ? doc->root().get_table_like("model_providers") : nullptr;
    if (!providers) return false;
    return std::any_of(own.begin(), own.end(), [&](const auto& entry) {
        auto key = provider_entry_key(providers->get(entry.first));
        return key && key != entry.second;
    });
}

// The key each provider entry a write set held before the first write, by
// the entry's id (none: no entry, or one without a key). Entries whose text
// the vault lost are left out: who wrote a key there cannot be told.
OwnProviderKeys own_provider_keys(const json::Value& stored, const json::Value& loaded) {
    OwnProviderKeys out;
    for (const auto& [key, value] : *loaded.if_object()) {
        if (!key.starts_with(kProviderPriorPrefix)) continue;
        const json::Value* kept = stored.get(key.view());
        if (value.is_null() && kept && !kept->is_null()) continue;
        auto entry = value.is_null() ? std::nullopt : restore_item_from_prior(value);
        out.emplace(std::string(key.view().substr(kProviderPriorPrefix.size())),
                    entry ? provider_entry_key(&*entry) : std::nullopt);
    }
    return out;
}

// Takes config.toml's record out of the plan's manifest: its vault entries
// go once the way back is done, and so do the copies of the file that hold a
// key its writes put there (`loaded`: its prior values as the vault gave them).
void release_config_record(CodexTakeBack& plan, const std::string& scope, const clients::ManagedFile& record,
                           const json::Value& loaded) {
    if (loaded.is_object()) plan.own_keys = own_provider_keys(record.prior_values, loaded);
    plan.released.push_back(record.prior_values);
    plan.manifest.files.erase(scope);
}

// No record to go back by: restored already, or lost with a records file
// that could not be read (kept aside when it was found so); the message
// says which, and where that file went.
KavexError no_original_record() {
    if (auto damaged = latest_damaged_copy(manifest_path()))
        return new_error(
            ErrorCode::CONFIG_RESTORE_FAILED,
            "本应用的接入记录文件 manifest.json 已损坏，已另存为 " + utf8_lossy(damaged->native()) +
                "，其中 Codex 接入前配置的记录无法使用，未更改任何文件。请保留这个文件；接入前的 config.toml "
                "可从同一文件夹中的 config.toml.kavex-backup-* 副本手动恢复。");
    return new_error(ErrorCode::CONFIG_RESTORE_FAILED,
                     "没有 Codex 接入前配置的记录（可能已经恢复过），未更改任何文件。");
}

}  // namespace

Result<CodexTakeBack> plan_codex_disconnect(std::string_view provider_id, const clients::Manifest& manifest,
                                            const Vault& vault) {
    CodexTakeBack plan;
    plan.manifest = manifest;
    if (auto it = manifest.files.find(std::string(kCodexConfigScope)); it != manifest.files.end()) {
        ConfigBack back = TRY(config_disconnect(provider_id, it->second, vault));
        if (back.change) plan.changes.push_back(std::move(*back.change));
        if (!back.keep_record) release_config_record(plan, it->first, it->second, back.loaded);
    }
    if (auto it = manifest.files.find(std::string(kCodexAuthScope)); it != manifest.files.end()) {
        if (auto change = TRY(auth_json_disconnect_change(it->second, vault))) plan.changes.push_back(std::move(*change));
        plan.released.push_back(it->second.prior_values);
        plan.manifest.files.erase(it->first);
    }
    return plan;
}

Result<CodexTakeBack> plan_codex_restore(std::string_view provider_id, const clients::Manifest& manifest,
                                         const Vault& vault) {
    const auto config = manifest.files.find(std::string(kCodexConfigScope));
    const auto auth = manifest.files.find(std::string(kCodexAuthScope));
    if (config == manifest.files.end() && auth == manifest.files.end()) return fail(no_original_record());
    CodexTakeBack plan;
    plan.manifest = manifest;
    // A record without any copy from before (an older one, or one of a
    // connection made without backups) is taken back as a disconnect does.
    if (config != manifest.files.end()) {
        const json::Value loaded = TRY(load_prior_secrets(config->second.prior_values, vault));
        auto copy = TRY(copy_before_connecting(config->second, recorded_original(config->second.prior_values, loaded)));
        ConfigBack back{std::nullopt, false, loaded};
        if (copy) back.change = TRY(config_change(TRY(binding::read_client_config_file(codex_config_path())), std::move(*copy)));
        else back = TRY(config_disconnect(provider_id, config->second, vault, &loaded));
        if (back.change) plan.changes.push_back(std::move(*back.change));
        if (!back.keep_record) release_config_record(plan, config->first, config->second, back.loaded);
    }
    if (auth != manifest.files.end()) {
        auto copy = TRY(auth_json_restore_change(auth->second, vault));
        auto change = copy ? std::move(*copy) : TRY(auth_json_disconnect_change(auth->second, vault));
        if (change) plan.changes.push_back(std::move(*change));
        plan.released.push_back(auth->second.prior_values);
        plan.manifest.files.erase(auth->first);
    }
    return plan;
}

Status run_codex_take_back(const CodexTakeBack& plan, clients::Manifest& manifest, const Vault& vault,
                           std::string_view settings_text) {
    if (plan.manifest == manifest && plan.changes.empty()) return {};
    // An ordinary copy of what each file holds now, whatever way back was chosen.
    for (const auto& change : plan.changes)
        if (change.before) TRY(create_backup(change.path, false));
    // The journal holds text: bytes from before that are not (an auth.json
    // Codex could not read either) go back once the rest is done.
    std::vector<ConfigChange> changes;
    std::vector<ConfigChange> late;
    for (const auto& change : plan.changes)
        (!change.after || json::valid_utf8(*change.after) ? changes : late).push_back(change);
    const std::vector<ConfigChange> files = changes;
    changes.push_back(TRY(binding::manifest_change(TRY(clients::manifest_json_text(plan.manifest)))));
    OpenConfigTransaction journal = TRY(OpenConfigTransaction::begin(settings_path(), changes));
    for (const auto& change : files) TRY(binding::replace_client_config_file(change.path, change.before, change.after));
    TRY(clients::save_manifest(plan.manifest));
    TRY(journal.commit(settings_text));
    manifest = plan.manifest;
    for (const auto& change : late) TRY(binding::replace_client_config_file(change.path, change.before, change.after));
    for (const auto& prior : plan.released) drop_prior_secrets(prior, json::Value(), vault);
    // The copies made before each write and before this way back keep the
    // file as the program wrote it, with the site's key: once the way back
    // is done they go, where other copies wait to be pruned. Those of the
    // user's own versions stay.
    if (plan.own_keys)
        remove_backups_holding(codex_config_path(),
                               [&](std::string_view copy) { return holds_written_key(copy, *plan.own_keys); });
    return {};
}

Result<CodexConfigPlan> write_codex_config_toml(const binding::ClientWriteInput& input, clients::Manifest& manifest,
                                                const Vault& vault, bool keep_backups,
                                                const std::optional<std::string>& base_url,
                                                const AfterWriteHook& after_write) {
    return clients::keeping_manifest_on_failure(manifest, [&](clients::Manifest& on_disk) {
        return write_config(input, manifest, vault, keep_backups, base_url, after_write, on_disk);
    });
}

Result<bool> record_codex_config_original(clients::Manifest& manifest, const std::optional<std::string>& current,
                                          const std::optional<std::string>& original, std::string_view after,
                                          const Vault& vault) {
    const std::string scope(kCodexConfigScope);
    if (manifest.files.contains(scope)) return false;
    const std::filesystem::path path = codex_config_path();
    // The managed keys as they were, for a disconnect that finds the file changed since.
    json::Object keys;
    if (original) {
        auto parsed = toml::parse_document(*original);
        if (!parsed) return fail(ambiguous_error(parsed.error().message()));
        for (std::string_view key : kManagedTopLevelKeys) {
            const toml::Item* item = parsed->root().get(key);
            keys.insert_or_assign(std::string(key), item ? toml_item_to_prior_value(*item) : json::Value());
        }
    }
    CodexConfigPlan plan;
    plan.path = path.string();
    plan.after = std::string(after);
    plan.prior_values = json::Value(std::move(keys));
    plan.created = !original;
    clients::ManagedFile record;
    record.path = plan.path;
    if (original == current) record.pinned_original = TRY(create_backup(path, true));
    record.prior_values = TRY(merge_prior_values(json::Value(), plan, original, vault));
    record.strategy = std::string(kCodexConfigStrategy);
    record.written_sha256 = sha256_hex(after);
    record.connection_sha256 = codex_config_identity(after);
    manifest.files.insert_or_assign(scope, std::move(record));
    return true;
}

bool original_existed(const clients::ManagedFile& record) {
    if (record.pinned_original) return record.pinned_original->original_exists;
    if (const json::Value* kept = record.prior_values.get(kConfigOriginalMember)) return !kept->is_null();
    const json::Value* created = record.prior_values.get(kCreatedPriorKey);
    return !(created && created->if_bool() && *created->if_bool());
}

Status disconnect_codex_config(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
                               std::string_view settings_text) {
    return run_codex_take_back(TRY(plan_codex_disconnect(provider_id, manifest, vault)), manifest, vault, settings_text);
}

Status restore_codex_originals(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
                               std::string_view settings_text) {
    Status restored = [&]() -> Status {
        return run_codex_take_back(TRY(plan_codex_restore(provider_id, manifest, vault)), manifest, vault, settings_text);
    }();
    if (!restored && restored.error().code() != ErrorCode::CONFIG_RESTORE_FAILED)
        return fail(new_error(ErrorCode::CONFIG_RESTORE_FAILED, restored.error().message()));
    return restored;
}

}  // namespace kavex::codex
