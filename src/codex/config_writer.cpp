#include "codex/config_writer.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "binding/client_config_files.hpp"
#include "codex/connection_identity.hpp"
#include "codex/multi_agent.hpp"
#include "codex/recorded_write.hpp"
#include "codex/way_back.hpp"
#include "core/backup.hpp"
#include "core/digest.hpp"
#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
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

// Every vault reference in the prior values, at any depth: the record of a
// room's write keeps the parts from before it.
void collect_vault_refs(const json::Value& value, std::set<std::string>& out) {
    if (const json::Value* ref = value.get(kVaultRefMember); ref && ref->is_string()) out.insert(*ref->if_string());
    if (const json::Object* o = value.if_object())
        for (const auto& [key, member] : *o) collect_vault_refs(member, out);
    if (const json::Array* a = value.if_array())
        for (const json::Value& element : *a) collect_vault_refs(element, out);
}

std::set<std::string> vault_refs(const json::Value& prior) {
    std::set<std::string> out;
    collect_vault_refs(prior, out);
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

// The file's texts through one write, as its caller holds them.
using Texts = std::vector<std::optional<std::string_view>>;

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

std::string keys_entry_name(std::string_view text) {
    return "manifest." + std::string(kCodexConfigScope) + ".keys." + sha256_hex(text).substr(0, 16);
}

std::vector<std::string> keys_of_text(std::string_view text) {
    std::vector<std::string> out;
    auto parsed = json::parse_json_value(text);
    if (const json::Array* keys = parsed ? parsed->if_array() : nullptr)
        for (const json::Value& key : *keys)
            if (const auto* s = key.if_string()) out.emplace_back(s->view());
    return out;
}

// The text of the record's entry for `keys`: a JSON array, in byte order.
std::string keys_text(const std::set<std::string>& keys) {
    json::Array list;
    for (const std::string& key : keys) list.emplace_back(key);
    return json::compact_text(json::Value(std::move(list)));
}

// The record learns the keys a write put in the file: they stay known through
// every later write, for the copies made before it.
Status note_written_keys(json::Object& prior, const std::set<std::string>& keys, const Vault& vault) {
    if (keys.empty()) return {};
    const json::Value* member = prior.find(kWrittenKeysMember);
    const json::Value* ref = member ? member->get(kVaultRefMember) : nullptr;
    const bool named = ref && ref->is_string();
    // The entry is named after its text: one named after these keys holds
    // them all already, and is not read for them.
    if (named && *ref->if_string() == keys_entry_name(keys_text(keys))) return {};
    std::set<std::string> all = keys;
    if (named)
        if (auto text = TRY(vault_get(vault, *ref->if_string())))
            for (std::string& key : keys_of_text(text->view())) all.insert(std::move(key));
    const std::string text = keys_text(all);
    const std::string handle = keys_entry_name(text);
    if (named && *ref->if_string() == handle) return {};
    TRY(vault_put(vault, handle, text));
    prior.insert_or_assign(std::string(kWrittenKeysMember),
                           json::Value(json::Object{{std::string(kVaultRefMember), json::Value(handle)}}));
    return {};
}

// One more write of the program in a record's prior values: the parts it set
// as the file went through `texts` (from what the program found before its
// first unrecorded change to what it writes now), added to `recorded` (none:
// the record keeps no parts; of a record made before, the parts are partial),
// and the keys each step left in provider entries, with `more_keys`.
// `earlier`: the parts of the first step of `texts`, recorded by the writer
// that made it (a connection mode). `reads`: the texts as other steps of the
// write read them.
Status record_parts(json::Object& prior, const std::optional<WrittenParts>& recorded, bool fresh,
                    const Texts& texts, const Vault& vault,
                    const WrittenParts* earlier = nullptr, ConfigReads* reads = nullptr,
                    const std::vector<std::string>& more_keys = {}) {
    ConfigReads own_reads;
    ConfigReads& read = reads ? *reads : own_reads;
    WrittenParts parts = recorded ? *recorded : WrittenParts();
    std::set<std::string> keys(more_keys.begin(), more_keys.end());
    const auto note_keys = [&keys](const WrittenParts& step) {
        for (std::string& key : provider_keys_set(step)) keys.insert(std::move(key));
    };
    note_keys(parts);
    std::size_t i = 0;
    if (earlier && texts.size() > 2) {
        parts = parts_after_writes(std::move(parts), *earlier);
        note_keys(*earlier);
        i = 1;
    }
    for (; i + 1 < texts.size(); ++i) {
        parts = parts_after_write(std::move(parts), texts[i], texts[i + 1], read);
        note_keys(parts);
    }
    TRY(note_written_keys(prior, keys, vault));
    if (recorded && parts == *recorded) return {};
    if (!recorded && !fresh) prior.insert_or_assign(std::string(kPartsPartialMember), json::Value(true));
    auto value = json::to_value(parts);
    if (!value) return fail(internal_error(value.error().display()));
    const std::string text = json::compact_text(*value);
    const std::string handle = parts_entry_name(kCodexConfigScope, text);
    TRY(vault_put(vault, handle, text));
    prior.insert_or_assign(std::string(kPartsMember),
                           json::Value(json::Object{{std::string(kVaultRefMember), json::Value(handle)}}));
    return {};
}

// The record's prior values after one more write: what the record holds
// describes the file before its first write and stays; a value the record
// lacks comes from this write's plan (its secrets into the vault). `texts`:
// the file as the program found it before its first change that the record
// does not hold yet, through the plan's text; `found_ours`: the file held the
// record's last text when this write read it; `mode`: the connection mode's
// writes that took the file from the first of `texts` to the second.
Result<json::Value> merge_prior_values(const json::Value& recorded, const CodexConfigPlan& plan,
                                       const Texts& texts, bool found_ours,
                                       const Vault& vault, const WrittenParts* earlier = nullptr,
                                       const ModeWrites* mode = nullptr, ConfigReads* reads = nullptr,
                                       const std::vector<std::string>& more_keys = {}) {
    const json::Object* old = recorded.if_object();
    const std::optional<std::string_view> current = texts.front();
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
            // The permissions the file had then: a mode's, from before it made the file the owner's alone.
            std::optional<unsigned> bits;
            if (mode && mode->file_mode) bits = *mode->file_mode;
            else if (auto info = platform::stat_nofollow(codex_config_path())) bits = info->mode;
            if (bits) out.insert_or_assign(std::string(kFileModeMember), json::Value(std::uint64_t{*bits & kPermissionBits}));
        }
        out.insert_or_assign(std::string(kConfigOriginalMember), std::move(original));
    }
    std::optional<WrittenParts> parts;
    if (old) parts = TRY(stored_parts_as<WrittenParts>(recorded, vault));
    TRY(record_parts(out, parts, !old, texts, vault, earlier, reads, more_keys));
    if (!found_ours) out.insert_or_assign(std::string(kChangedSinceMember), json::Value(true));
    // Recorded before the file changes: a kill before the digests are saved
    // still leaves the file recognised as ours.
    out.insert_or_assign(std::string(kWrittenPriorMember),
                         json::Value(reads ? reads->digest_of(plan.after) : sha256_hex(plan.after)));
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
    toml::Document rendered;
    CodexConfigPlan plan = TRY(plan_codex_config(current, input, base_url, &rendered));
    // The record's steps read the plan's text again: as the plan read it.
    ConfigReads reads;
    reads.adopt(plan.after, std::move(rendered));
    if (plan.after.size() > binding::kClientConfigCap)
        return fail(refusal_error("config.toml would grow past the 1 MiB a client file may hold; nothing was changed", RefusalReason::too_large));

    const std::string scope(kCodexConfigScope);
    if (current && plan.after == *current) {
        if (auto it = manifest.files.find(scope); it != manifest.files.end()) {
            // Nothing to write, yet the digest now names this text: when it is
            // not the program's last one, the record keeps that it was changed.
            const std::string& digest = reads.digest_of(plan.after);
            if (json::Object* prior = it->second.prior_values.if_object(); prior && !holds_written_digest(it->second, digest))
                prior->insert_or_assign(std::string(kChangedSinceMember), json::Value(true));
            it->second.written_sha256 = digest;
            it->second.connection_sha256 = codex_config_identity(plan.after, *reads.of(plan.after));
            TRY(clients::save_manifest(manifest));
        }
        return plan;
    }

    const auto found = manifest.files.find(scope);
    const bool found_ours = found == manifest.files.end() ||
                            (current && holds_written_digest(found->second, reads.digest_of(*current)));
    // A connection an older release made, with no record of it: the file from
    // before connecting is the one its disconnect gives back, never this one,
    // and the key it holds is one the program wrote.
    // What the entries held before it is what they held in that file.
    Texts texts{current, plan.after};
    std::optional<std::string> older_text;
    std::vector<std::string> older_keys;
    CodexConfigPlan recorded_plan = plan;
    if (found == manifest.files.end() && current && !input.site_relays.empty())
        if (auto older = TRY(unrecorded_site_connection(*current, input.provider_id, input.site_relays))) {
            recorded_plan.prior_values = TRY(plan_codex_config(older->without, input, base_url)).prior_values;
            older_text = std::move(older->without);
            texts.insert(texts.begin(), *older_text);
            if (older->key) older_keys.push_back(std::move(*older->key));
        }
    TRY(binding::refuse_read_only_client_config(path));
    clients::ManagedFile& record = clients::upsert_managed_file(manifest, scope, plan.path);
    if (keep_backups) {
        if (!record.pinned_original && (!older_text || older_text == current))
            record.pinned_original = TRY(create_backup(path, true));
        if (current) record.last_backup = TRY(create_backup(path, false));
    }
    const json::Value recorded = record.prior_values;
    record.prior_values =
        TRY(merge_prior_values(recorded, recorded_plan, texts, found_ours, vault, nullptr, nullptr, &reads, older_keys));
    record.strategy = std::string(kCodexConfigStrategy);
    const json::Value merged = record.prior_values;

    // The text read back must be the plan's byte for byte, which the plan's
    // checks have read: nothing is left to check in it.
    RecordedWrite write{path, "config.toml", current, plan.after, new_error(ErrorCode::IO, "verify after write failed"),
                        {}, after_write, [&] { drop_prior_secrets(merged, recorded, vault); }};
    TRY(write_with_record(write, manifest, on_disk));

    clients::ManagedFile& written = manifest.files.at(scope);
    written.written_sha256 = reads.digest_of(plan.after);
    written.connection_sha256 = codex_config_identity(plan.after, *reads.of(plan.after));
    TRY(clients::save_manifest(manifest));
    on_disk = manifest;
    // The parts recorded before this write are no longer referred to.
    drop_prior_secrets(recorded, merged, vault);
    return plan;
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

Result<bool> record_codex_config_write(clients::Manifest& manifest, const std::optional<std::string>& current,
                                       const std::optional<std::string>& original, std::string_view after,
                                       const Vault& vault, const std::optional<ModeWrites>& mode,
                                       ConfigReads* reads) {
    const std::string scope(kCodexConfigScope);
    // The mode's own parts stand for its writes from `original` to `current`:
    // what someone else changed between them is not the program's.
    // Most callers pass one text as both.
    const bool from_current = &original == &current || original == current;
    const WrittenParts* earlier = mode && !from_current ? &mode->parts : nullptr;
    const bool changed_in_mode = mode && mode->changed_since;
    // The file's texts from the one the program found before its first change
    // the record does not hold (a connection mode's, when it wrote the file)
    // to the one written now.
    Texts texts;
    if (!from_current) texts.push_back(original);
    texts.push_back(current);
    texts.push_back(after);
    ConfigReads own_reads;
    ConfigReads& read = reads ? *reads : own_reads;
    if (auto it = manifest.files.find(scope); it != manifest.files.end()) {
        clients::ManagedFile& record = it->second;
        bool changed = false;
        if (json::Object* prior = record.prior_values.if_object()) {
            json::Object next = *prior;
            TRY(record_parts(next, TRY(stored_parts_as<WrittenParts>(record.prior_values, vault)), false, texts, vault,
                             earlier, &read));
            // Changed by someone else since the program's last write: the
            // text written now holds that change, which every way back keeps.
            if (!original || !holds_written_digest(record, read.digest_of(*original)) || changed_in_mode)
                next.insert_or_assign(std::string(kChangedSinceMember), json::Value(true));
            if (next != *prior) {
                *prior = std::move(next);
                changed = true;
            }
        }
        // The file holds a version the program wrote: while no one else's
        // change is in it, a disconnect gives it back its bytes from before
        // the first write, not just the parts the program set.
        const std::string& digest = read.digest_of(after);
        if (record.written_sha256 == digest) return changed;
        record.written_sha256 = digest;
        if (json::Object* prior = record.prior_values.if_object())
            prior->insert_or_assign(std::string(kWrittenPriorMember), json::Value(digest));
        return true;
    }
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
    if (from_current) record.pinned_original = TRY(create_backup(path, true));
    record.prior_values = TRY(merge_prior_values(json::Value(), plan, texts, !changed_in_mode, vault, earlier,
                                                 mode ? &*mode : nullptr, &read));
    record.strategy = std::string(kCodexConfigStrategy);
    record.written_sha256 = sha256_hex(after);
    record.connection_sha256 = codex_config_identity(after);
    manifest.files.insert_or_assign(scope, std::move(record));
    return true;
}

std::optional<std::string> parts_entry(const json::Value& prior_values) {
    const json::Value* member = prior_values.get(kPartsMember);
    const json::Value* ref = member ? member->get(kVaultRefMember) : nullptr;
    if (!ref || !ref->is_string()) return std::nullopt;
    return std::string(*ref->if_string());
}

std::string parts_entry_name(std::string_view scope, std::string_view text) {
    return "manifest." + std::string(scope) + ".parts." + sha256_hex(text).substr(0, 16);
}

std::optional<unsigned> recorded_file_mode(const json::Value& prior_values) {
    const json::Value* mode = prior_values.get(kFileModeMember);
    const auto bits = mode ? mode->as_u64() : std::nullopt;
    if (!bits || (*bits & ~std::uint64_t{kPermissionBits}) != 0) return std::nullopt;
    return static_cast<unsigned>(*bits);
}

bool prior_flag(const json::Value& prior_values, std::string_view member) {
    const json::Value* flag = prior_values.get(member);
    return flag && flag->if_bool() && *flag->if_bool();
}

bool holds_written_digest(const clients::ManagedFile& record, const std::string& digest) {
    const json::Value* pending = record.prior_values.get(kWrittenPriorMember);
    return digest == record.written_sha256 || (pending && pending->is_string() && digest == *pending->if_string());
}

bool holds_last_write(const clients::ManagedFile& record, const std::optional<std::string>& text) {
    return text && holds_written_digest(record, sha256_hex(*text));
}

std::vector<std::string> loaded_written_keys(const json::Value& loaded) {
    const json::Value* text = loaded.get(kWrittenKeysMember);
    if (!text || !text->is_string()) return {};
    return keys_of_text(*text->if_string());
}

std::optional<WrittenParts> loaded_parts(const json::Value& loaded) {
    const json::Value* text = loaded.get(kPartsMember);
    if (!text || !text->is_string()) return std::nullopt;
    auto parts = json::parse_text<WrittenParts>(*text->if_string());
    if (!parts) return std::nullopt;
    return std::move(*parts);
}

bool note_codex_mode_backup(clients::Manifest& manifest, std::string_view backup_id) {
    auto it = manifest.files.find(std::string(kCodexConfigScope));
    json::Object* prior = it != manifest.files.end() ? it->second.prior_values.if_object() : nullptr;
    if (!prior) return false;
    json::Value* ids = prior->find(kModeBackupsPriorMember);
    if (!ids || !ids->is_array()) ids = &prior->insert_or_assign(std::string(kModeBackupsPriorMember), json::Value::array());
    json::Array& list = *ids->if_array();
    const json::Value id{std::string(backup_id)};
    if (std::find(list.begin(), list.end(), id) != list.end()) return false;
    list.push_back(id);
    return true;
}

bool original_existed(const clients::ManagedFile& record) {
    if (record.pinned_original) return record.pinned_original->original_exists;
    if (const json::Value* kept = record.prior_values.get(kConfigOriginalMember)) return !kept->is_null();
    const json::Value* created = record.prior_values.get(kCreatedPriorKey);
    return !(created && created->if_bool() && *created->if_bool());
}

}  // namespace kavex::codex
