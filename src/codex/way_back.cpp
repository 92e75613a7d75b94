#include "codex/way_back.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "binding/client_config_files.hpp"
#include "binding/connection_mode_files.hpp"
#include "binding/journals.hpp"
#include "binding/tool_files.hpp"
#include "clients/key_leftovers.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_plan.hpp"
#include "codex/config_writer.hpp"
#include "codex/multi_agent.hpp"
#include "codex/recorded_write.hpp"
#include "codex/written_parts.hpp"
#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/client_files.hpp"
#include "core/damaged_file.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "core/url.hpp"
#include "migrate/thread_origins.hpp"
#include "platform/file.hpp"
#include "repair/legacy_config.hpp"
#include "repair/legacy_repair.hpp"
#include "settings/settings_records.hpp"

namespace kavex::codex {

namespace {

// config.toml does not parse: nothing of the way back can be planned on it.
// The parser's own words go last, for the details.
KavexError config_unparsable_error(const KavexError& parsed) {
    return ambiguous_error("Codex 的配置文件 " + utf8_lossy(codex_config_path().native()) +
                           " 无法解析，未做修改。请修正这个文件（或从同一文件夹中它的副本恢复）后重试。（" +
                           parsed.message() + "）");
}

// A refusal of the restore of the originals comes as CONFIG_RESTORE_FAILED, with what it said.
KavexError restore_failed(KavexError refused) {
    if (refused.code() == ErrorCode::CONFIG_RESTORE_FAILED) return refused;
    KavexError out(ErrorCode::CONFIG_RESTORE_FAILED, refused.message());
    out.params_mut() = refused.params();
    return out;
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

// The legacy repair's alias of the provider, with the site's key, that the
// record does not hold as the user's from before connecting: a record from
// before the repair recorded its write does not name it, and one a later
// write met names it as having come with the connection.
void drop_unrecorded_alias(toml::Table& providers, const json::Value& prior, std::string_view provider_id) {
    const toml::Item* custom = providers.get("custom");
    const json::Value* recorded = prior.get(kCustomPriorKey);
    if (!custom || (recorded && !recorded->is_null()) || !repair::is_legacy_route_for(*custom, provider_id)) return;
    providers.remove("custom");
}

// Every provider entry a write set (the legacy repair's alias of the
// provider among them, which the repair's record names): back to its
// recorded text, or removed when it had none.
void restore_provider_entries(toml::Table& root, const json::Value& prior, std::string_view provider_id) {
    toml::Item* mp_item = root.get("model_providers");
    if (!mp_item || !mp_item->is_table()) return;
    toml::Table& providers = *mp_item->as_table();
    drop_unrecorded_alias(providers, prior, provider_id);
    for (const auto& [key, entry_prior] : *prior.if_object()) {
        if (!key.starts_with(kProviderPriorPrefix)) continue;
        const std::string id(key.view().substr(kProviderPriorPrefix.size()));
        std::optional<toml::Item> restored;
        if (!entry_prior.is_null()) restored = restore_item_from_prior(entry_prior);
        const toml::Item* now = providers.get(id);
        if (restored) {
            if (now && (entry_prior.is_string() ? now->render() == *entry_prior.if_string() : holds_prior(now, *restored)))
                continue;
            if (const toml::Table* table = now ? now->as_table() : nullptr; table && !table->is_inline() && restored->is_table())
                restored->as_table()->take_header_decor(*table);
            providers.insert(id, std::move(*restored));
        } else {
            providers.remove(id);
        }
    }
    if (providers.empty()) root.remove("model_providers");
}

// The fields the multi-agent receipt takes back, as paths from the top level.
std::vector<std::vector<std::string>> receipt_paths(const json::Value* receipt) {
    std::vector<std::vector<std::string>> out;
    if (!receipt) return out;
    auto read = json::from_value<Receipt>(*receipt);
    if (!read) return out;
    for (const ScopeReceipt& scope : read->scopes)
        for (const FieldReceipt& field : scope.fields) {
            std::vector<std::string> path;
            if (scope.profile) path = {"profiles", *scope.profile};
            path.push_back(field.table);
            path.push_back(field.key);
            out.push_back(std::move(path));
        }
    return out;
}

bool starts_with_path(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The managed keys of a record from before the parts: back to their values
// from before the first write, whatever they hold now.
void revert_managed_keys(toml::Table& root, const json::Value& prior, std::string_view provider_id) {
    restore_local_profiles(root, prior);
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
}

// config.toml with what the program's writes set taken back where it still
// holds what they set (what the user changed since stays, and so does
// everything the program did not set); none: the file is to go. A record
// from before the parts puts the managed keys back whatever they hold.
Result<std::optional<std::string>> reverted_keys(std::string_view current, const json::Value& prior,
                                                 std::string_view provider_id) {
    auto parsed = toml::parse_document(current);
    if (!parsed) return fail(config_unparsable_error(parsed.error()));
    toml::Document doc = std::move(*parsed);
    toml::Table& root = doc.root();
    const json::Value* receipt = prior.get(kMultiAgentReceiptKey);
    TRY(undo_codex_multi_agent(doc, receipt));
    const std::optional<WrittenParts> parts = loaded_parts(prior);
    if (parts) {
        const auto covered = receipt_paths(receipt);
        take_back_parts(root, *parts, [&](const std::vector<std::string>& path) {
            return std::any_of(covered.begin(), covered.end(), [&](const auto& field) {
                return starts_with_path(field, path) || starts_with_path(path, field);
            });
        });
    }
    if (!parts || prior_flag(prior, kPartsPartialMember)) {
        revert_managed_keys(root, prior, provider_id);
    } else if (toml::Table* providers = root.get_table_like("model_providers")) {
        drop_unrecorded_alias(*providers, prior, provider_id);
        if (providers->empty()) root.remove("model_providers");
    }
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

// config.toml's way back on a disconnect: the bytes from before the first
// write while it holds what a write put there (the connection's, the switch's,
// a move's or the legacy repair's), else the managed keys back to their prior
// values. No file: nothing to do, and the record stays. The record's prior values are read from the
// vault once for the whole way back (`loaded`, when the caller has them):
// each entry may be a round trip to the keychain.
struct ConfigBack {
    std::optional<ConfigChange> change;
    bool keep_record = false;
    json::Value loaded;  // the prior values with their secrets, once read
};


Result<ConfigBack> config_disconnect(std::string_view provider_id, const clients::ManagedFile& record,
                                     const Vault& vault, const binding::PlannedFiles& ahead,
                                     const json::Value* loaded = nullptr) {
    const auto current = TRY(ahead.read(codex_config_path()));
    if (!current) return ConfigBack{std::nullopt, true, {}};
    json::Value read = loaded ? *loaded : TRY(load_prior_secrets(record.prior_values, vault));
    ConfigBack back{std::nullopt, false, std::move(read)};
    static const json::Value kNone = json::Value::object();
    const json::Value& prior = back.loaded.is_object() ? back.loaded : kNone;
    // Only a file that holds the program's last text, with no one else's
    // change in it, gets back its whole text from before the first write.
    if (auto original = recorded_original(record.prior_values, prior);
        original && holds_last_write(record, current) && !prior_flag(prior, kChangedSinceMember))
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

// Whether a provider entry's base URL is one of the site's lines.
bool at_site_line(const toml::Item* entry, const std::vector<std::string>& site_relays) {
    const toml::Table* table = entry ? entry->as_table_like() : nullptr;
    const toml::Value* base = table ? table->get_value("base_url") : nullptr;
    const std::string* base_url = base ? base->as_string() : nullptr;
    if (!base_url) return false;
    const std::string_view root = url::without_api_version(*base_url);
    return std::any_of(site_relays.begin(), site_relays.end(),
                       [&](const std::string& relay) { return url::without_api_version(relay) == root; });
}

// Whether a copy of config.toml is of a version the program wrote: it holds
// one of the keys the program wrote there, as text (a copy that no longer
// parses included).
bool holds_written_key(std::string_view copy, const WrittenKeys& written) {
    return std::any_of(written.keys.begin(), written.keys.end(),
                       [&](const std::string& key) { return copy.find(key) != std::string_view::npos; });
}

// The key each provider entry the writes set held before the first of them,
// by the entry's id (none: no entry there, or one without a key).
using OwnProviderKeys = std::map<std::string, std::optional<std::string>>;

// A key shorter than this is not looked for in copies: it would be found in
// texts that never held it.
constexpr std::size_t kShortestKnownKey = 8;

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
    // The entries only a write's parts know of (a connection mode's, with the
    // key of the user's saved provider, that the official switch took over).
    if (const auto parts = loaded_parts(loaded))
        for (auto& [id, key] : provider_keys_before(*parts)) out.emplace(id, std::move(key));
    return out;
}

// The keys the record knows the program wrote in config.toml: those it
// learned with each write, those its parts leave, and (for a record from
// before it learned them) the key that an entry its writes set holds in
// `current` where it is not the user's own; without the user's own keys (what
// those entries held before, or the file held then).
std::vector<std::string> keys_written(const clients::ManagedFile& record, const json::Value& loaded,
                                      const std::optional<std::string>& current) {
    std::set<std::string> keys;
    for (std::string& key : loaded_written_keys(loaded)) keys.insert(std::move(key));
    const auto parts = loaded_parts(loaded);
    if (parts)
        for (std::string& key : provider_keys_set(*parts)) keys.insert(std::move(key));
    const OwnProviderKeys own = own_provider_keys(record.prior_values, loaded);
    if (current)
        if (auto doc = toml::parse_document(*current))
            if (const toml::Table* providers = doc->root().get_table_like("model_providers"))
                for (const auto& [id, before] : own)
                    if (auto key = provider_entry_key(providers->get(id)); key && key != before) keys.insert(*key);
    const auto original = recorded_original(record.prior_values, loaded);
    std::vector<std::string> out;
    for (const std::string& key : keys) {
        const bool users = std::any_of(own.begin(), own.end(), [&](const auto& entry) { return entry.second == key; }) ||
                           (original && *original && (*original)->find(key) != std::string::npos);
        if (!users && key.size() >= kShortestKnownKey) out.push_back(key);
    }
    return out;
}

// Takes config.toml's record out of the plan's manifest: its vault entries
// go once the way back is done, and so do the copies of the file that hold a
// key its writes put there (`loaded`: its prior values as the vault gave them).
void release_config_record(CodexTakeBack& plan, const std::string& scope, const clients::ManagedFile& record,
                           const json::Value& loaded) {
    if (loaded.is_object()) {
        auto current = binding::read_client_config_bytes(codex_config_path());
        plan.written_keys = WrittenKeys{keys_written(record, loaded, current ? *current : std::nullopt)};
    }
    plan.config_mode = recorded_file_mode(record.prior_values);
    if (const json::Value* ids = record.prior_values.get(kModeBackupsPriorMember); ids && ids->is_array())
        for (const json::Value& id : *ids->if_array())
            if (id.is_string()) plan.mode_backups.emplace_back(*id.if_string());
    plan.released.push_back(record.prior_values);
    plan.manifest.files.erase(scope);
}

// unrecorded_site_connection on a document already parsed.
std::optional<UnrecordedConnection> site_connection_taken_out(toml::Document doc, std::string_view provider_id,
                                                              const std::vector<std::string>& site_relays) {
    toml::Table& root = doc.root();
    toml::Table* providers = root.get_table_like("model_providers");
    const toml::Item* entry = providers ? providers->get(provider_id) : nullptr;
    if (!entry || !at_site_line(entry, site_relays)) return std::nullopt;
    UnrecordedConnection out{{}, provider_entry_key(entry)};
    if (const toml::Item* custom = providers->get("custom"); custom && repair::is_legacy_route_for(*custom, provider_id))
        providers->remove("custom");
    providers->remove(provider_id);
    if (providers->empty()) root.remove("model_providers");
    if (const toml::Value* active = root.get_value("model_provider");
        active && active->as_string() && *active->as_string() == provider_id)
        root.remove("model_provider");
    out.without = doc.render();
    return out;
}

// config.toml without the site's connection that a release which kept no
// record of it wrote there: the site's provider entry at one of its lines,
// model_provider where it names that entry, and the legacy repair's alias of
// it. None when the file holds no such entry.
// The same as the change of config.toml that takes it out, with that key.
Result<std::optional<std::pair<ConfigChange, std::optional<std::string>>>> unrecorded_route_change(
    std::string_view provider_id, const std::vector<std::string>& site_relays, const binding::PlannedFiles& ahead) {
    using Out = std::optional<std::pair<ConfigChange, std::optional<std::string>>>;
    if (site_relays.empty()) return Out();
    const auto current = TRY(ahead.read(codex_config_path()));
    if (!current) return Out();
    auto parsed = toml::parse_document(*current);
    if (!parsed) return fail(config_unparsable_error(parsed.error()));
    auto found = site_connection_taken_out(std::move(*parsed), provider_id, site_relays);
    if (!found) return Out();
    auto change = TRY(config_change(current, std::move(found->without)));
    if (!change) return Out();
    return Out(std::pair(std::move(*change), std::move(found->key)));
}

// What config.toml's record keeps of each write of another room, by the
// digest of the text it wrote: the digests the record held of the program's
// versions before it, and the provider entries it learned from that write.
// The latest few are kept: a put-back follows its write within the room's
// run, or comes with its undo.
constexpr std::string_view kRoomWritesMember = "room_writes";
constexpr std::string_view kRoomPendingMember = "pending";
constexpr std::string_view kRoomLearnedMember = "learned";
// The digest of the text the write found (null: there was no file): a file
// that still holds it after a kill did not take the write, or had it put back.
constexpr std::string_view kRoomFoundMember = "found";
// The members of the prior values the write changed, as they were before it.
constexpr std::string_view kRoomKeptMember = "kept";
constexpr std::array<std::string_view, 3> kRoomKeptMembers{kPartsMember, kPartsPartialMember, kChangedSinceMember};
constexpr std::size_t kRoomWritesKept = 8;

void note_room_write(json::Value& prior_values, const std::string& digest, json::Value replaced) {
    json::Object* prior = prior_values.if_object();
    if (!prior) return;
    json::Value* writes = prior->find(kRoomWritesMember);
    if (!writes || !writes->is_object())
        writes = &prior->insert_or_assign(std::string(kRoomWritesMember), json::Value::object());
    json::Object& by_digest = *writes->if_object();
    by_digest.shift_remove(digest);
    while (by_digest.size() >= kRoomWritesKept) by_digest.shift_remove(std::string(by_digest.at_index(0).first.view()));
    by_digest.insert_or_assign(digest, std::move(replaced));
}

std::optional<json::Value> take_room_write(json::Value& prior_values, const std::string& digest) {
    json::Object* prior = prior_values.if_object();
    json::Value* writes = prior ? prior->find(kRoomWritesMember) : nullptr;
    json::Object* by_digest = writes ? writes->if_object() : nullptr;
    const json::Value* entry = by_digest ? by_digest->find(digest) : nullptr;
    if (!entry || !entry->is_object()) return std::nullopt;
    json::Value out = *entry;
    by_digest->shift_remove(digest);
    if (by_digest->empty()) prior->shift_remove(kRoomWritesMember);
    return out;
}

// The prior values with the text before the write of each provider entry the
// write adds or changes that they hold nothing of (none: there was no entry),
// its key in the vault; `learned` names them.
Result<json::Value> learn_provider_priors(const json::Value& prior_values, const std::optional<std::string>& before,
                                          std::string_view after, const Vault& vault, json::Array& learned,
                                          ConfigReads& reads) {
    const json::Object* prior = prior_values.if_object();
    const std::optional<toml::Document>& written = reads.of(after);
    if (!prior || !written) return prior_values;
    const std::optional<toml::Document>& found = reads.of(before);
    const toml::Table* was = found ? found->root().get_table_like("model_providers") : nullptr;
    const toml::Table* now = written->root().get_table_like("model_providers");
    if (!now) return prior_values;
    json::Object added;
    for (std::size_t i = 0; i < now->size(); ++i) {
        const std::string& id = now->key_at(i);
        const toml::Item& entry = now->item_at(i);
        const std::string key = std::string(kProviderPriorPrefix) + id;
        const toml::Item* old = was ? was->get(id) : nullptr;
        if (prior->contains(key) || (old && old->render() == entry.render())) continue;
        added.insert_or_assign(key, old ? json::Value(old->render()) : json::Value());
        learned.push_back(json::Value(key));
    }
    if (added.empty()) return prior_values;
    json::Value stored = TRY(store_prior_secrets(json::Value(std::move(added)), vault));
    json::Object out = *prior;
    for (auto& [key, value] : *stored.if_object()) out.insert_or_assign(key, std::move(value));
    return json::Value(std::move(out));
}

// The official switch's connection-mode backup and its copy of config.toml,
// as the backup's ledger records them: only a backup of the program's own
// naming, and a copy inside its folder, the ledger's digest checked.
struct SwitchBackup {
    binding::OperationBackup ledger;
    BackupRecord config;
};

// A name the connection modes' backups are made under (digits and dashes).
bool mode_backup_id(std::string_view id) {
    return !id.empty() && id.size() <= 100 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<SwitchBackup> switch_backup(const std::string& id) {
    if (!mode_backup_id(id)) return std::nullopt;
    const std::filesystem::path folder = binding::mode_backups_dir() / id;
    auto text = read_optional_file(folder / "ledger.json");
    if (!text || !*text) return std::nullopt;
    auto ledger = binding::parse_operation_backup_json(**text);
    if (!ledger || ledger->id != id) return std::nullopt;
    for (const BackupRecord& copy : ledger->files) {
        if (!paths_equal(copy.original, codex_config_path()) || copy.backup.parent_path() != folder) continue;
        auto bytes = read_restore_target_bytes(copy.backup);
        if (bytes && *bytes && sha256_hex(**bytes) == copy.sha256) return SwitchBackup{std::move(*ledger), copy};
    }
    return std::nullopt;
}

// Drops the switch's backup once the way back is done, as drop_mode_backup
// does; one whose copy is no longer the one recorded stays.
Status drop_switch_backup(const std::string& id, const std::string& copy_sha256) {
    const auto backup = switch_backup(id);
    if (!backup || backup->config.sha256 != copy_sha256) return {};
    return drop_mode_backup(id);
}

}  // namespace

Result<std::optional<UnrecordedConnection>> unrecorded_site_connection(std::string_view text,
                                                                       std::string_view provider_id,
                                                                       const std::vector<std::string>& site_relays) {
    auto parsed = toml::parse_document(text);
    if (!parsed) return fail(ambiguous_error(parsed.error().message()));
    return site_connection_taken_out(std::move(*parsed), provider_id, site_relays);
}

// No record to go back by: none was made, or the way back already ran, or it
// was lost with a records file that could not be read (kept aside when it was
// found so). The text says which, where that file went, and what is left to do.
std::string nothing_to_restore_reason() {
    const std::filesystem::path config = codex_config_path();
    const std::filesystem::path pinned = pinned_copy_path(config);
    const bool pinned_kept = platform::stat_nofollow(pinned).has_value();
    if (auto damaged = latest_damaged_copy(manifest_path())) {
        std::string reason = "本应用的接入记录文件 manifest.json 已损坏，已另存为 " + utf8_lossy(damaged->native()) +
                             "（请保留这个文件），其中 Codex 接入前配置的记录无法使用，无法自动恢复原始配置。";
        reason += pinned_kept ? "接入前的 config.toml 副本仍在 " + utf8_lossy(pinned.native()) + "，可用它手动恢复；"
                              : "接入前的 config.toml 可从同一文件夹中的 config.toml.kavex-backup-* 副本手动恢复；";
        return reason + "如 Codex 仍连接本站，“断开接入”会移除本站的服务商和密钥。";
    }
    if (pinned_kept || !timestamped_copies_of(config).empty())
        return "本应用对 Codex 配置文件的修改已经撤销，没有需要恢复的原始配置。";
    return "本应用没有修改过 Codex 配置文件的记录，没有可恢复的原始配置。";
}

Result<CodexTakeBack> plan_codex_disconnect(std::string_view provider_id, const clients::Manifest& manifest,
                                            const Vault& vault, const std::vector<std::string>& site_relays,
                                            const binding::PlannedFiles& ahead) {
    CodexTakeBack plan;
    plan.manifest = manifest;
    if (auto it = manifest.files.find(std::string(kCodexConfigScope)); it != manifest.files.end()) {
        ConfigBack back = TRY(config_disconnect(provider_id, it->second, vault, ahead));
        if (back.change) plan.changes.push_back(std::move(*back.change));
        if (!back.keep_record) release_config_record(plan, it->first, it->second, back.loaded);
    } else if (auto change = TRY(unrecorded_route_change(provider_id, site_relays, ahead))) {
        plan.changes.push_back(std::move(change->first));
        plan.written_keys = WrittenKeys{};
        if (change->second && change->second->size() >= kShortestKnownKey) plan.written_keys->keys.push_back(*change->second);
    }
    if (auto it = manifest.files.find(std::string(kCodexAuthScope)); it != manifest.files.end()) {
        if (auto change = TRY(auth_json_disconnect_change(it->second, vault, ahead)))
            plan.changes.push_back(std::move(*change));
        plan.released.push_back(it->second.prior_values);
        plan.manifest.files.erase(it->first);
    }
    return plan;
}

Result<CodexTakeBack> plan_codex_restore(std::string_view provider_id, const clients::Manifest& manifest,
                                         const Vault& vault, const binding::PlannedFiles& ahead) {
    const auto config = manifest.files.find(std::string(kCodexConfigScope));
    const auto auth = manifest.files.find(std::string(kCodexAuthScope));
    if (config == manifest.files.end() && auth == manifest.files.end())
        return fail(ErrorCode::CONFIG_RESTORE_FAILED, nothing_to_restore_reason() + "未更改任何文件。");
    CodexTakeBack plan;
    plan.manifest = manifest;
    // A record without any copy from before (an older one, or one of a
    // connection made without backups) is taken back as a disconnect does.
    if (config != manifest.files.end()) {
        const json::Value loaded = TRY(load_prior_secrets(config->second.prior_values, vault));
        auto copy = TRY(copy_before_connecting(config->second, recorded_original(config->second.prior_values, loaded)));
        ConfigBack back{std::nullopt, false, loaded};
        if (copy) back.change = TRY(config_change(TRY(ahead.read(codex_config_path())), std::move(*copy)));
        else back = TRY(config_disconnect(provider_id, config->second, vault, ahead, &loaded));
        if (back.change) plan.changes.push_back(std::move(*back.change));
        if (!back.keep_record) release_config_record(plan, config->first, config->second, back.loaded);
    }
    if (auth != manifest.files.end()) {
        auto copy = TRY(auth_json_restore_change(auth->second, vault, ahead));
        auto change = copy ? std::move(*copy) : TRY(auth_json_disconnect_change(auth->second, vault, ahead));
        if (change) plan.changes.push_back(std::move(*change));
        plan.released.push_back(auth->second.prior_values);
        plan.manifest.files.erase(auth->first);
    }
    return plan;
}

Status check_codex_take_back(const CodexTakeBack& plan, const binding::PlannedFiles& ahead) {
    for (const ConfigChange& change : plan.changes) TRY(ahead.check_write(change.path, change.after));
    return {};
}

Status check_codex_disconnect(std::string_view provider_id, const clients::Manifest& manifest, const Vault& vault,
                              const std::vector<std::string>& site_relays, const binding::PlannedFiles& ahead) {
    return check_codex_take_back(TRY(plan_codex_disconnect(provider_id, manifest, vault, site_relays, ahead)), ahead);
}

Status check_codex_restore(std::string_view provider_id, const clients::Manifest& manifest, const Vault& vault,
                           const binding::PlannedFiles& ahead) {
    Status checked = [&]() -> Status {
        return check_codex_take_back(TRY(plan_codex_restore(provider_id, manifest, vault, ahead)), ahead);
    }();
    if (!checked) return fail(restore_failed(std::move(checked).error()));
    return checked;
}

Status check_codex_uninstall_revert(std::string_view provider_id, const clients::Manifest& manifest,
                                    const Vault& vault, const std::vector<std::string>& site_relays,
                                    const binding::PlannedFiles& ahead) {
    if (manifest.files.contains(std::string(kCodexConfigScope)) || manifest.files.contains(std::string(kCodexAuthScope)))
        return check_codex_restore(provider_id, manifest, vault, ahead);
    return check_codex_disconnect(provider_id, manifest, vault, site_relays, ahead);
}

void give_back_file_mode(const std::filesystem::path& path, unsigned mode) {
    if ((mode & ~kPermissionBits) != 0) return;
    auto info = platform::stat_nofollow(path);
    if (!info || info->kind != platform::FileKind::regular || (info->mode & 07777u) == mode) return;
    // Set on the file opened without following a link, so a link put in its
    // place meanwhile changes nothing it points to.
    auto file = platform::open_read(path, true);
    if (!file) return;
    auto opened = platform::stat_open(*file);
    if (!opened || opened->kind != platform::FileKind::regular || opened->inode != info->inode) return;
    (void)platform::set_mode(*file, mode);
}

Status run_codex_take_back(const CodexTakeBack& plan, clients::Manifest& manifest, const Vault& vault,
                           std::string_view settings_text) {
    if (plan.manifest == manifest && plan.changes.empty()) {
        // A retry after a kill: what the way back left to clear goes now.
        (void)finish_way_back_leftovers(manifest);
        return {};
    }
    // A file it could not write is refused before any copy of it is made.
    TRY(check_codex_take_back(plan));
    // An ordinary copy of what each file holds now, whatever way back was chosen.
    for (const auto& change : plan.changes)
        if (change.before) TRY(create_backup(change.path, false));
    // The copies made before each write and before this way back keep the
    // file as the program wrote it, with the site's key, and so do the legacy
    // repair's backups: once the way back is committed they go (the copies)
    // or lose the key (the backups), where other copies wait to be pruned.
    // The manifest the way back commits says so, for a kill after the commit.
    clients::Manifest next = plan.manifest;
    if (plan.written_keys) {
        clients::note_key_copies(next, codex_config_path(),
                                 [&](std::string_view copy) { return holds_written_key(copy, *plan.written_keys); });
        clients::note_legacy_backups(next, codex_home());
    }
    for (const std::string& id : plan.mode_backups)
        if (const auto backup = switch_backup(id)) clients::note_mode_backup(next, id, backup->config.sha256);
    // The journal holds text: bytes from before that are not (an auth.json
    // Codex could not read either) go back once the rest is done.
    std::vector<ConfigChange> changes;
    std::vector<ConfigChange> late;
    for (const auto& change : plan.changes)
        (!change.after || json::valid_utf8(*change.after) ? changes : late).push_back(change);
    const std::vector<ConfigChange> files = changes;
    changes.push_back(TRY(binding::manifest_change(TRY(clients::manifest_json_text(next)))));
    OpenConfigTransaction journal = TRY(OpenConfigTransaction::begin(settings_path(), changes));
    for (const auto& change : files) TRY(binding::replace_client_config_file(change.path, change.before, change.after));
    TRY(clients::save_manifest(next));
    TRY(journal.commit(settings_text));
    manifest = std::move(next);
    for (const auto& change : late) TRY(binding::replace_client_config_file(change.path, change.before, change.after));
    if (plan.config_mode) give_back_file_mode(codex_config_path(), *plan.config_mode);
    for (const auto& prior : plan.released) drop_prior_secrets(prior, json::Value(), vault);
    // The way back is done; what is left to clear stays recorded when it
    // cannot be cleared now, for the next start.
    (void)finish_way_back_leftovers(manifest);
    return {};
}

Status disconnect_codex_config(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
                               std::string_view settings_text, const std::vector<std::string>& site_relays) {
    return run_codex_take_back(TRY(plan_codex_disconnect(provider_id, manifest, vault, site_relays)), manifest, vault,
                               settings_text);
}

Status restore_codex_originals(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
                               std::string_view settings_text) {
    Status restored = [&]() -> Status {
        return run_codex_take_back(TRY(plan_codex_restore(provider_id, manifest, vault)), manifest, vault, settings_text);
    }();
    if (!restored) return fail(restore_failed(std::move(restored).error()));
    return restored;
}

Result<std::optional<std::string>> revert_codex_for_uninstall(std::string_view provider_id,
                                                              clients::Manifest& manifest, const Vault& vault,
                                                              std::string_view settings_text,
                                                              const std::vector<std::string>& site_relays) {
    if (manifest.files.contains(std::string(kCodexConfigScope)) || manifest.files.contains(std::string(kCodexAuthScope))) {
        TRY(restore_codex_originals(provider_id, manifest, vault, settings_text));
        return std::optional<std::string>("codex config/auth restored to pre-connect originals");
    }
    const CodexTakeBack unrecorded = TRY(plan_codex_disconnect(provider_id, manifest, vault, site_relays));
    if (unrecorded.changes.empty()) return std::optional<std::string>();
    TRY(run_codex_take_back(unrecorded, manifest, vault, settings_text));
    return std::optional<std::string>("codex site provider removed from config.toml");
}

namespace {

// config.toml's record as it was before the room's write of `digest` (what
// its put-back gives the record back); false when the record keeps no such write.
bool record_before_room_write(clients::ManagedFile& record, const std::string& digest) {
    auto replaced = take_room_write(record.prior_values, digest);
    if (!replaced) return false;
    const json::Value* written = replaced->get(kWrittenPriorMember);
    record.written_sha256 =
        written && written->is_string() ? std::optional<std::string>(*written->if_string()) : std::nullopt;
    json::Object& prior = *record.prior_values.if_object();
    const json::Value* pending = replaced->get(kRoomPendingMember);
    if (pending && !pending->is_null()) prior.insert_or_assign(std::string(kWrittenPriorMember), *pending);
    else prior.shift_remove(kWrittenPriorMember);
    if (const json::Value* learned = replaced->get(kRoomLearnedMember); learned && learned->is_array())
        for (const json::Value& key : *learned->if_array())
            if (key.is_string()) prior.shift_remove(std::string(*key.if_string()));
    const json::Value* kept_members = replaced->get(kRoomKeptMember);
    if (const json::Object* members = kept_members ? kept_members->if_object() : nullptr)
        for (const auto& [member, value] : *members) {
            if (value.is_null()) prior.shift_remove(member.view());
            else prior.insert_or_assign(std::string(member.view()), value);
        }
    return true;
}

// Whether the text of `digest` (none: no file) is what the room's write
// `entry` found in the file. A write an older release recorded kept no
// digest of it: the program's own version it found then was the one the
// record named.
bool found_by_room_write(const json::Value& entry, const std::optional<std::string>& digest) {
    const json::Value* found = entry.get(kRoomFoundMember);
    if (found) return found->is_null() ? !digest : digest && found->is_string() && *digest == *found->if_string();
    if (!digest) return false;
    for (std::string_view member : {kWrittenPriorMember, kRoomPendingMember})
        if (const json::Value* named = entry.get(member); named && named->is_string() && *named->if_string() == *digest)
            return true;
    return false;
}

}  // namespace

Result<bool> settle_codex_config_record(clients::Manifest& manifest, ConfigReads* reads) {
    const auto it = manifest.files.find(std::string(kCodexConfigScope));
    if (it == manifest.files.end() || !it->second.written_sha256 || !it->second.prior_values.is_object()) return false;
    clients::ManagedFile& record = it->second;
    const std::string digest = *record.written_sha256;
    const json::Value* writes = record.prior_values.get(kRoomWritesMember);
    const json::Value* entry = writes ? writes->get(digest) : nullptr;
    if (!entry || !entry->is_object()) return false;
    const auto current = TRY(binding::read_client_config_bytes(codex_config_path()));
    std::optional<std::string> now;
    if (current) now = reads ? reads->digest_if_known(*current) : std::nullopt;
    if (current && !now) now = sha256_hex(*current);
    if (now == digest || !found_by_room_write(*entry, now)) return false;
    return record_before_room_write(record, digest);
}

Status write_codex_config_recorded(const std::optional<std::string>& before, const std::string& after,
                                   const Vault& vault) {
    // Both texts are read and hashed once, for the parts, the providers and
    // the record's digests (the file as found is most often `before`).
    ConfigReads reads;
    if (before) (void)reads.digest_of(*before);
    clients::Manifest manifest = TRY(clients::load_manifest());
    // A write a kill stopped before its file changed is not this one's to build on.
    if (TRY(settle_codex_config_record(manifest, &reads))) TRY(clients::save_manifest(manifest));
    const std::string scope(kCodexConfigScope);
    const auto found = manifest.files.find(scope);
    // Without a record (a release that kept none connected Codex) there is no
    // file from before connecting to give back: the disconnect takes the
    // site's connection out of the file as it finds it.
    if (found == manifest.files.end())
        return binding::replace_client_config_file(codex_config_path(), before, after);
    const json::Value kept = found->second.prior_values;
    json::Object replaced;
    const json::Value* pending = kept.get(kWrittenPriorMember);
    replaced.insert_or_assign(std::string(kWrittenPriorMember), found->second.written_sha256
                                                                    ? json::Value(*found->second.written_sha256)
                                                                    : json::Value());
    replaced.insert_or_assign(std::string(kRoomPendingMember), pending ? *pending : json::Value());
    replaced.insert_or_assign(std::string(kRoomFoundMember),
                              before ? json::Value(reads.digest_of(*before)) : json::Value());
    // The parts and what the record knew of others' changes, as they were.
    json::Object members;
    for (std::string_view member : kRoomKeptMembers) {
        const json::Value* value = kept.get(member);
        members.insert_or_assign(std::string(member), value ? *value : json::Value());
    }
    replaced.insert_or_assign(std::string(kRoomKeptMember), json::Value(std::move(members)));
    return clients::keeping_manifest_on_failure(manifest, [&](clients::Manifest& on_disk) -> Status {
        (void)TRY(record_codex_config_write(manifest, before, before, after, vault, std::nullopt, &reads));
        clients::ManagedFile& record = manifest.files.at(scope);
        json::Array learned;
        record.prior_values = TRY(learn_provider_priors(record.prior_values, before, after, vault, learned, reads));
        replaced.insert_or_assign(std::string(kRoomLearnedMember), json::Value(std::move(learned)));
        note_room_write(record.prior_values, reads.digest_of(after), json::Value(std::move(replaced)));
        const json::Value made = record.prior_values;
        RecordedWrite write{codex_config_path(), "config.toml", before, after,
                            new_error(ErrorCode::IO, "verify after write failed"), {}, {},
                            [&] { drop_prior_secrets(made, kept, vault); }};
        TRY(write_with_record(write, manifest, on_disk));
        // What only the writes the record no longer keeps referred to.
        drop_prior_secrets(kept, made, vault);
        return {};
    });
}

Status put_back_codex_config(const std::string& written, const std::optional<std::string>& before,
                             const Vault& vault) {
    TRY(binding::replace_client_config_file(codex_config_path(), written, before));
    clients::Manifest manifest = TRY(clients::load_manifest());
    const auto it = manifest.files.find(std::string(kCodexConfigScope));
    if (it == manifest.files.end()) return {};
    const json::Value made = it->second.prior_values;
    clients::ManagedFile& record = it->second;
    // Not a write the record keeps: the file alone goes back.
    if (!record.prior_values.is_object() || !record_before_room_write(record, sha256_hex(written))) return {};
    TRY(clients::save_manifest(manifest));
    drop_prior_secrets(made, record.prior_values, vault);
    return {};
}

Result<std::optional<ConfigChange>> record_user_codex_config_write() {
    clients::Manifest manifest = TRY(clients::load_manifest());
    const auto found = manifest.files.find(std::string(kCodexConfigScope));
    json::Object* prior = found != manifest.files.end() ? found->second.prior_values.if_object() : nullptr;
    if (!prior || prior_flag(found->second.prior_values, kChangedSinceMember)) return std::optional<ConfigChange>();
    prior->insert_or_assign(std::string(kChangedSinceMember), json::Value(true));
    return std::optional<ConfigChange>(TRY(binding::manifest_change(TRY(clients::manifest_json_text(manifest)))));
}

Status finish_way_back_leftovers(clients::Manifest& manifest) {
    // The ways back note copies beside config.toml and Claude Code's
    // settings.json, and the legacy backups of this Codex home: a record that
    // names anything else touches nothing.
    clients::LeftoverClearing clearing;
    clearing.written_files = {codex_config_path(), claude_settings_path()};
    clearing.forget_key = [](const std::filesystem::path& home) -> Status {
        if (!paths_equal(home, codex_home())) return {};
        return repair::forget_site_key_in_legacy_backups(home);
    };
    clearing.drop_mode_backup = drop_switch_backup;
    return clients::finish_key_leftovers(manifest, clearing);
}

Status finish_interrupted_way_backs() {
    clients::Manifest manifest = TRY(clients::load_manifest());
    if (TRY(settle_codex_config_record(manifest))) TRY(clients::save_manifest(manifest));
    return finish_way_back_leftovers(manifest);
}

namespace {

// The reader refuses as damaged only a record it cannot read.
bool origins_damaged(const KavexError& refused) {
    return refused.reason() == refusal_reason_name(RefusalReason::record_damaged);
}

}  // namespace

bool thread_origins_unreadable(const std::filesystem::path& home) {
    auto origins = migrate::read_thread_origins(home);
    return !origins && origins_damaged(origins.error());
}

Result<std::optional<std::filesystem::path>> set_aside_damaged_origins(const std::filesystem::path& home) {
    auto origins = migrate::read_thread_origins(home);
    if (origins) return std::optional<std::filesystem::path>();
    if (!origins_damaged(origins.error())) return fail(std::move(origins).error());
    return std::optional<std::filesystem::path>(TRY(move_damaged_aside(home / migrate::kThreadOriginsName)));
}

// ---- the connection modes' backups

namespace {

// The backup each connection mode in settings.json was first applied with.
Result<std::set<std::string>> backups_of_modes() {
    std::set<std::string> out;
    if (const auto text = TRY(read_optional_file(settings_path()))) {
        auto settings = settings::parse_settings_json(*text);
        if (!settings) return fail(internal_error(settings.error().display()));
        for (const auto& [_, mode] : settings->connection_modes) out.insert(mode.backup_id);
    }
    return out;
}

// The backups something still reads or is to drop on its own: the modes',
// those config.toml's record names, and those a committed way back left to clear.
Result<std::set<std::string>> kept_mode_backups(const clients::Manifest& manifest) {
    std::set<std::string> out = TRY(backups_of_modes());
    if (auto it = manifest.files.find(std::string(kCodexConfigScope)); it != manifest.files.end())
        if (const json::Value* ids = it->second.prior_values.get(kModeBackupsPriorMember); ids && ids->is_array())
            for (const json::Value& id : *ids->if_array())
                if (id.is_string()) out.insert(*id.if_string());
    if (manifest.key_leftovers)
        for (const auto& [id, _] : manifest.key_leftovers->mode_backups) out.insert(id);
    return out;
}

// The copies <n>.backup a backup writes before its ledger.
bool numbered_copy(const std::string& name) {
    constexpr std::string_view kSuffix = ".backup";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return false;
    return std::all_of(name.begin(), name.end() - kSuffix.size(), [](char c) { return c >= '0' && c <= '9'; });
}

// Drops the backup in `folder`, which no connection mode keeps.
Status drop_backup_folder(const std::filesystem::path& folder) {
    const auto info = platform::stat_nofollow(folder);
    if (!info || info->kind != platform::FileKind::directory) return {};
    const auto text = TRY(read_optional_file(folder / "ledger.json"));
    if (!text) {
        // Killed before its ledger: the copies it had written.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const auto kind = platform::stat_nofollow(entry.path());
            if (kind && kind->kind == platform::FileKind::regular && numbered_copy(entry.path().filename().string()))
                TRY(remove_file_if_exists(entry.path()));
        }
    } else {
        auto ledger = binding::parse_operation_backup_json(*text);
        if (!ledger) return {};
        // A copy whose bytes are not the ones recorded is no longer ours alone: it and the ledger stay.
        bool whole = true;
        for (const BackupRecord& file : ledger->files) {
            if (file.backup.parent_path() != folder) continue;
            auto bytes = TRY(read_restore_target_bytes(file.backup));
            if (bytes && sha256_hex(*bytes) != file.sha256) whole = false;
            else TRY(remove_file_if_exists(file.backup));
        }
        if (!whole) return {};
        TRY(remove_file_if_exists(folder / "ledger.json"));
    }
    // A killed copy's temporary may hold a key too; a folder that still
    // holds anything else stays.
    (void)remove_stale_temporaries(folder);
    std::error_code ec;
    std::filesystem::remove(folder, ec);
    return {};
}

}  // namespace

Status drop_mode_backup(const std::string& id) {
    if (!mode_backup_id(id) || TRY(backups_of_modes()).contains(id)) return {};
    return drop_backup_folder(binding::mode_backups_dir() / id);
}

Status clear_orphan_mode_backups() {
    const std::filesystem::path root = binding::mode_backups_dir();
    const auto info = platform::stat_nofollow(root);
    if (!info || info->kind != platform::FileKind::directory) return {};
    const clients::Manifest manifest = TRY(clients::load_manifest());
    const std::set<std::string> kept = TRY(kept_mode_backups(manifest));
    std::vector<std::string> orphans;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (mode_backup_id(name) && !kept.contains(name)) orphans.push_back(name);
    }
    if (ec) return fail(KavexError(io_failure_from_code(ec)));
    // The modes' own backups are among those kept: settings.json is read once.
    for (const std::string& id : orphans) TRY(drop_backup_folder(root / id));
    return {};
}

}  // namespace kavex::codex
