#include "codex/way_back.hpp"

#include <algorithm>

#include "binding/client_config_files.hpp"
#include "binding/tool_files.hpp"
#include "clients/key_leftovers.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_plan.hpp"
#include "codex/config_writer.hpp"
#include "codex/multi_agent.hpp"
#include "core/backup.hpp"
#include "core/damaged_file.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "migrate/thread_origins.hpp"
#include "platform/file.hpp"
#include "repair/legacy_config.hpp"
#include "repair/legacy_repair.hpp"

namespace kavex::codex {

namespace {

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
    const auto current = TRY(binding::read_client_config_file(codex_config_path()));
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

// Whether a copy of config.toml is of a version the program wrote: one of
// the entries it set holds a key that is not the user's own there (without a
// record, the site's entry at one of its lines holds one).
bool holds_written_key(std::string_view copy, const WrittenKeys& written) {
    auto doc = toml::parse_document(copy);
    const toml::Table* providers = doc ? doc->root().get_table_like("model_providers") : nullptr;
    if (!providers) return false;
    return std::any_of(written.own.begin(), written.own.end(), [&](const auto& entry) {
        const toml::Item* item = providers->get(entry.first);
        auto key = provider_entry_key(item);
        return key && key != entry.second && (written.site_relays.empty() || at_site_line(item, written.site_relays));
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
    if (loaded.is_object()) plan.written_keys = WrittenKeys{own_provider_keys(record.prior_values, loaded), {}};
    plan.released.push_back(record.prior_values);
    plan.manifest.files.erase(scope);
}

// config.toml without the site's connection that a release which kept no
// record of it wrote there: the site's provider entry at one of its lines,
// model_provider where it names that entry, and the legacy repair's alias of
// it. None when the file holds no such entry.
Result<std::optional<ConfigChange>> unrecorded_route_change(std::string_view provider_id,
                                                            const std::vector<std::string>& site_relays) {
    if (site_relays.empty()) return std::optional<ConfigChange>();
    const auto current = TRY(binding::read_client_config_file(codex_config_path()));
    if (!current) return std::optional<ConfigChange>();
    auto parsed = toml::parse_document(*current);
    if (!parsed) return fail(ambiguous_error(parsed.error().message()));
    toml::Table& root = parsed->root();
    toml::Table* providers = root.get_table_like("model_providers");
    if (!providers || !at_site_line(providers->get(provider_id), site_relays)) return std::optional<ConfigChange>();
    if (const toml::Item* custom = providers->get("custom"); custom && repair::is_legacy_route_for(*custom, provider_id))
        providers->remove("custom");
    providers->remove(provider_id);
    if (providers->empty()) root.remove("model_providers");
    if (const toml::Value* active = root.get_value("model_provider");
        active && active->as_string() && *active->as_string() == provider_id)
        root.remove("model_provider");
    return config_change(current, parsed->render());
}

}  // namespace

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
                                            const Vault& vault, const std::vector<std::string>& site_relays) {
    CodexTakeBack plan;
    plan.manifest = manifest;
    if (auto it = manifest.files.find(std::string(kCodexConfigScope)); it != manifest.files.end()) {
        ConfigBack back = TRY(config_disconnect(provider_id, it->second, vault));
        if (back.change) plan.changes.push_back(std::move(*back.change));
        if (!back.keep_record) release_config_record(plan, it->first, it->second, back.loaded);
    } else if (auto change = TRY(unrecorded_route_change(provider_id, site_relays))) {
        plan.changes.push_back(std::move(*change));
        plan.written_keys = WrittenKeys{{{std::string(provider_id), std::nullopt}}, site_relays};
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
    if (plan.manifest == manifest && plan.changes.empty()) {
        // A retry after a kill: what the way back left to clear goes now.
        (void)finish_way_back_leftovers(manifest);
        return {};
    }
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
    if (!restored && restored.error().code() != ErrorCode::CONFIG_RESTORE_FAILED)
        return fail(new_error(ErrorCode::CONFIG_RESTORE_FAILED, restored.error().message()));
    return restored;
}

Status finish_way_back_leftovers(clients::Manifest& manifest) {
    return clients::finish_key_leftovers(manifest, repair::forget_site_key_in_legacy_backups);
}

Status finish_interrupted_way_backs() {
    clients::Manifest manifest = TRY(clients::load_manifest());
    return finish_way_back_leftovers(manifest);
}

Result<std::optional<std::filesystem::path>> set_aside_damaged_origins(const std::filesystem::path& home) {
    auto origins = migrate::read_thread_origins(home);
    if (origins) return std::optional<std::filesystem::path>();
    if (origins.error().message() != migrate::kThreadOriginsUnreadable) return fail(std::move(origins).error());
    return std::optional<std::filesystem::path>(TRY(move_damaged_aside(home / migrate::kThreadOriginsName)));
}

}  // namespace kavex::codex
