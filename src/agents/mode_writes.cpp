/*
 * Keeps a manifest record for the client files a connection mode writes, and uses it to work out
 * what such a file becomes when the mode is taken back. A record holds the digest of the text last
 * written, the earlier permissions and a handle to the parts the mode set, which live in the
 * vault. Nothing here writes the manifest or a client file: the functions return changes, texts
 * and vault handles for the caller to commit or drop. Way-back texts must be worked out before the
 * records leave the manifest and before their vault entries are deleted.
 */
#include "agents/mode_writes.hpp"

#include <string>

#include "agents/claude_code.hpp"
#include "binding/tool_files.hpp"
#include "codex/auth_json.hpp"
#include "codex/written_parts.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "platform/file.hpp"

namespace kavex::agents {

namespace {

namespace fs = std::filesystem;

// The client files a mode writes, by their target names in its commit.
bool mode_file_of(std::string_view label, std::string_view client) {
    const auto [primary, aux] = binding::tool_target_labels(client);
    return label == primary || label == aux;
}

// The key of a file's record: label codex_primary is kept under connection_mode_codex_primary.
// Recording, taking out and looking up all build the key here, so a change to the prefix loses
// sight of records already saved.
std::string mode_scope_of(std::string_view label) { return "connection_mode_" + std::string(label); }

// Whether someone else changed the file between two writes of the mode: the
// text it last wrote then holds that change, and no longer stands for a file
// whose way back is its copy from before the mode.
bool changed_since_written(const clients::ManagedFile& record) {
    return codex::prior_flag(record.prior_values, codex::kChangedSinceMember);
}

// The file holds what the mode last wrote, with no one else's change in it.
bool as_the_mode_wrote(const clients::ManagedFile& record, const std::optional<std::string>& text) {
    // The digest alone is not enough: after a user's edit, the mode's next write makes the digest
    // match again while the edit is still in the text. A missing file never counts as written by
    // the mode.
    return text && sha256_hex(*text) == record.written_sha256 && !changed_since_written(record);
}

// config.toml's parts as TOML parts; Claude Code's files member by member;
// auth.json's way back needs no parts (the mode only takes its global key out).
bool mode_toml_parts(std::string_view label) { return label == "codex_primary"; }
bool mode_json_members(std::string_view label) { return label.starts_with("claude_"); }

// The parts after one more write, as JSON text; none for a file without parts.
template <class Parts, class After>
Result<std::optional<std::string>> next_mode_parts(const clients::ManagedFile* recorded, const ConfigChange& change,
                                                   const Vault& vault, After after_write) {
    Parts parts;
    // Parts add up over the mode's writes. With no earlier record, or when its parts are no longer
    // found, they start empty and cover this write only.
    if (recorded) parts = TRY(codex::stored_parts_as<Parts>(recorded->prior_values, vault)).value_or(Parts());
    parts = after_write(std::move(parts), change.before, change.after);
    auto value = json::to_value(parts);
    if (!value) return fail(internal_error(value.error().display()));
    return std::optional<std::string>(json::compact_text(*value));
}

Status record_mode_files(std::string_view client, bool first, const std::vector<ConfigChange>& changes,
                         const Vault& vault, ModeRecordChange& out) {
    clients::Manifest manifest = TRY(clients::load_manifest());
    const clients::Manifest found = manifest;
    for (const ConfigChange& change : changes) {
        // Other targets in the same commit, such as the proxy configuration, get no record. A file
        // this commit removes gets no new one either, and a record it already has stays as it was.
        if (!mode_file_of(change.client, client) || !change.after) continue;
        const std::string scope = mode_scope_of(change.client);
        auto it = manifest.files.find(scope);
        // A mode a release without these records applied is taken back whole.
        if (!first && it == manifest.files.end()) continue;
        // On the mode's first write a leftover record is not built upon: its parts, permissions
        // and change flag belong to an earlier run.
        const clients::ManagedFile* recorded = first || it == manifest.files.end() ? nullptr : &it->second;
        std::optional<std::string> text;
        if (mode_toml_parts(change.client))
            text = TRY(next_mode_parts<codex::WrittenParts>(
                recorded, change, vault, [](codex::WrittenParts parts, const auto& from, const auto& to) {
                    return codex::parts_after_write(std::move(parts), from, to);
                }));
        else if (mode_json_members(change.client))
            text = TRY(next_mode_parts<WrittenMembers>(recorded, change, vault, members_after_write));
        // Read from the manifest entry and not from the record built upon, so that a leftover
        // record replaced on a first write also has its vault entry released.
        const std::optional<std::string> old_handle =
            it != manifest.files.end() ? codex::parts_entry(it->second.prior_values) : std::nullopt;
        clients::ManagedFile record;
        record.path = change.path.string();
        record.written_sha256 = sha256_hex(*change.after);
        record.strategy = "connection mode";
        json::Object prior;
        // The file's permissions from before the mode, which its way back gives back.
        if (const json::Value* kept = recorded ? recorded->prior_values.get(codex::kFileModeMember) : nullptr) {
            prior.insert_or_assign(std::string(codex::kFileModeMember), *kept);
        } else if (first && change.before) {
            // Read from disk, so the records have to be made before the files are committed. A
            // later write with no kept value does not look again, as the permissions may by then
            // no longer be those from before the mode.
            if (auto info = platform::stat_nofollow(change.path))
                prior.insert_or_assign(std::string(codex::kFileModeMember),
                                       json::Value(std::uint64_t{info->mode & codex::kPermissionBits}));
        }
        // Once set, the flag is carried into every later record. Example: the mode writes A, the
        // user changes it to B, the mode then writes C; the text before the write is B, its digest
        // is not A's, and the flag is set although the file will match C's digest.
        if (recorded && (changed_since_written(*recorded) || !change.before ||
                         sha256_hex(*change.before) != recorded->written_sha256))
            prior.insert_or_assign(std::string(codex::kChangedSinceMember), json::Value(true));
        if (text) {
            const std::string handle = codex::parts_entry_name(scope, *text);
            // With an unchanged handle nothing is put or listed as made, so undoing a failed
            // recording cannot delete an entry the saved manifest still points to.
            if (handle != old_handle) {
                TRY(vault_put(vault, handle, *text));
                out.made.push_back(handle);
            }
            prior.insert_or_assign(std::string(codex::kPartsMember),
                                   json::Value(json::Object{{std::string(codex::kVaultRefMember), json::Value(handle)}}));
        }
        if (!prior.empty()) record.prior_values = json::Value(std::move(prior));
        // Only listed, not deleted: until the new manifest is committed, the saved one still
        // refers to the old entry.
        if (old_handle && old_handle != codex::parts_entry(record.prior_values)) out.released.push_back(*old_handle);
        manifest.files.insert_or_assign(scope, std::move(record));
    }
    if (manifest != found)
        out.manifest = TRY(manifest_change_to(manifest));
    return {};
}

}  // namespace

Result<ModeRecordChange> record_mode_writes(std::string_view client, bool first,
                                            const std::vector<ConfigChange>& changes, const Vault& vault) {
    // Passed by reference into the recording, so that a failure halfway still leaves the handles
    // made up to then.
    ModeRecordChange out;
    // Entries made for a record that is not saved go again.
    if (auto recorded = record_mode_files(client, first, changes, vault, out); !recorded) {
        drop_mode_record_entries(out.made, vault);
        return fail(std::move(recorded).error());
    }
    return out;
}

// Changes only the manifest in memory. The caller saves it, and deletes the released entries after
// that, since the saved records need them until then.
ModeRecordsOut take_out_mode_records(clients::Manifest& manifest, std::string_view client) {
    ModeRecordsOut out;
    const auto [primary, aux] = binding::tool_target_labels(client);
    for (const std::string& label : {primary, aux}) {
        auto it = manifest.files.find(mode_scope_of(label));
        if (it == manifest.files.end()) continue;
        if (auto handle = codex::parts_entry(it->second.prior_values)) out.released.push_back(std::move(*handle));
        if (const auto mode = codex::recorded_file_mode(it->second.prior_values))
            out.file_modes.emplace_back(it->second.path, *mode);
        manifest.files.erase(it);
    }
    return out;
}

Result<std::optional<std::string>> mode_file_after_way_back(const clients::Manifest& manifest, std::string_view label,
                                                            const std::optional<std::string>& current,
                                                            const std::optional<std::string>& copy,
                                                            const Vault& vault) {
    const auto it = manifest.files.find(mode_scope_of(label));
    // An empty copy means the file did not exist before the mode, so returning it removes the
    // file.
    if (it == manifest.files.end() || !current || as_the_mode_wrote(it->second, current)) return copy;
    const clients::ManagedFile& record = it->second;
    const std::string name = fs::path(record.path).filename().string();
    const std::string unreadable_text = name + " 无法解析，请修正后重试。";
    const auto unreadable = [&] { return fail(ErrorCode::CONFIG_AMBIGUOUS, unreadable_text); };
    if (label == "codex_aux") return codex::auth_json_with_key_back(current, copy);
    if (mode_toml_parts(label)) {
        const auto parts = TRY(codex::stored_parts_as<codex::WrittenParts>(record.prior_values, vault));
        if (!parts) return copy;  // the vault lost what the mode set: its copy is all that is known
        auto doc = toml::parse_document(*current);
        if (!doc) return unreadable();
        codex::take_back_parts(doc->root(), *parts);
        std::string text = doc->render();
        // A file the mode made goes again when nothing else was put in it.
        if (!copy && trim_unicode_space(text).empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(text));
    }
    const auto members = TRY(codex::stored_parts_as<WrittenMembers>(record.prior_values, vault));
    if (!members) return copy;
    json::Object root = TRY(binding::read_json_file_root(current, unreadable_text, unreadable_text));
    // With nothing taken back, the text stays byte for byte as it is instead of being laid out
    // anew by the JSON writer.
    if (!take_back_members(root, *members)) return current;
    // An object left empty in a file the mode made means the file goes as well.
    if (!copy && root.empty()) return std::optional<std::string>();
    return std::optional<std::string>(json::pretty_text(json::Value(std::move(root))) + "\n");
}

Result<std::optional<codex::ModeWrites>> mode_config_writes(const clients::Manifest& manifest,
                                                            const std::optional<std::string>& current,
                                                            const Vault& vault) {
    const auto it = manifest.files.find(mode_scope_of("codex_primary"));
    if (it == manifest.files.end()) return std::optional<codex::ModeWrites>();
    auto parts = TRY(codex::stored_parts_as<codex::WrittenParts>(it->second.prior_values, vault));
    if (!parts) return std::optional<codex::ModeWrites>();
    // The second value is true when the file is missing, differs from the last written text, or
    // took in someone else's change between two writes.
    return std::optional<codex::ModeWrites>(codex::ModeWrites{std::move(*parts), !as_the_mode_wrote(it->second, current),
                                                              codex::recorded_file_mode(it->second.prior_values)});
}

Result<ConfigChange> manifest_change_to(const clients::Manifest& after) {
    return binding::manifest_change(std::optional<std::string>(TRY(clients::manifest_json_text(after))));
}

void drop_mode_record_entries(const std::vector<std::string>& handles, const Vault& vault) {
    // A failed delete is passed over, so one entry does not keep the rest from being dropped or
    // hide the error the caller is returning.
    for (const std::string& handle : handles) (void)vault_delete(vault, handle);
}

}  // namespace kavex::agents
